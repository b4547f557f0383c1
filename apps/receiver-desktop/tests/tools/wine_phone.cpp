// The test phone against the Windows receiver running under Wine (tests/windows/receiver.sh): finds
// the invitation in pairing-code.json, pairs over TLS, plays a table of frames and checks that each
// one reached the stand-in ViGEmBus driver as its exact report bytes (the driver's calls are lines
// of REPORT_LOG), that a held state is released to neutral at the input deadline and not before,
// and that a profile request is answered. Prints one line per step; exit status 1 on the first
// failure.
//
//   wine_phone PROFILE_DIR REPORT_LOG

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/link/phone_client.hpp"
#include "support/receiver_process.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane::PhoneClient;
using corvane::steady;
using corvane::json::Object;
using corvane::json::Value;

constexpr const char* kNeutral = "000000000000000000000000";
// The input deadline: a state not renewed within it is released.
constexpr double kDeadline = 0.3;

struct Frame {
  const char* name;
  Value state;
  const char* report;  // buttons, triggers, four sticks, little-endian
};

Value state(int buttons, double lx, double ly, double rx, double ry, double lt, double rt) {
  return Object{{"buttons", buttons}, {"lx", lx}, {"ly", ly}, {"rx", rx}, {"ry", ry}, {"lt", lt}, {"rt", rt}};
}

// Phone bits: A 0, X 2, Y 3, d-pad up 10, down 11, left 12.
std::vector<Frame> frames() {
  return {
      {"held A, sticks and triggers", state(1, -0.25, 0.5, 0.75, -1, 0.25, 0.75), "001040bf00e00040ff5f0080"},
      {"d-pad up and left", state(1 << 10 | 1 << 12, 0, 0, 0, 0, 0, 0), "050000000000000000000000"},
      {"d-pad up and down cancel", state(1 << 10 | 1 << 11, 0, 0, 0, 0, 0, 0), kNeutral},
      {"X", state(1 << 2, 0, 0, 0, 0, 0, 0), "004000000000000000000000"},
      {"Y", state(1 << 3, 0, 0, 0, 0, 0, 0), "008000000000000000000000"},
      {"full sticks and triggers", state(0, 1, -1, -1, 1, 1, 1), "0000ffffff7f00800080ff7f"},
  };
}

void say(const std::string& line) {
  std::cout << "wine phone | " << line << "\n" << std::flush;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The report bytes of every update the driver took so far, in order. A line still being written
// (no line end yet) is left for the next look.
std::vector<std::string> updates(const fs::path& log) {
  std::string text = corvane::testing::read_file(log);
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream lines(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("update ", 0) == 0) out.push_back(line.substr(7));
  }
  return out;
}

std::string joined(const std::vector<std::string>& reports) {
  std::string out;
  for (const std::string& r : reports) out += (out.empty() ? "" : " ") + r;
  return out;
}

asio::awaitable<Value> await_type(PhoneClient& phone, const std::string& type, double timeout = 10) {
  const double end = steady() + timeout;
  while (steady() < end) {
    auto m = co_await phone.receive(end - steady());
    if (!m) break;
    if (m->find("type")->as_string() == type) co_return *m;
  }
  throw std::runtime_error("no " + type + " within " + std::to_string(timeout) + " s");
}

asio::awaitable<void> play(fs::path profiles, fs::path log) {
  const std::string link = corvane::testing::scan_invitation(
      profiles / "pairing-code.json", fs::temp_directory_path() / "corvane-wine-phone.png", "", 60);
  check(!link.empty(), "no pairing code appeared");
  corvane::InvitationLink invitation = corvane::parse_invitation(link);
  auto phone = co_await PhoneClient::connect(invitation);
  say("connected over TLS to " + invitation.url + ", the certificate matches the pin");
  Value ready = co_await phone->pair("0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c", invitation.token);
  check(ready.find("seq") && ready.find("seq")->as_int() == -1, "ready without seq -1");
  check(ready.find("reconnectToken") && ready.find("reconnectToken")->as_string().size() == 64,
        "ready without a reconnect token");
  say("hello answered with ready");
  co_await await_type(*phone, "paused");
  // Control starts from neutral.
  co_await phone->input(PhoneClient::neutral_state());
  Value ack = co_await await_type(*phone, "ack");
  check(ack.find("seq")->as_int() == phone->next_seq() - 1, "the first ack names another frame");

  std::vector<std::string> expected = updates(log);
  check(!expected.empty() && expected.back() == kNeutral, "the pad did not start neutral");
  for (const Frame& frame : frames()) {
    co_await phone->input(frame.state);
    ack = co_await await_type(*phone, "ack");
    check(ack.find("seq")->as_int() == phone->next_seq() - 1,
          std::string("the ack of ") + frame.name + " names another frame");
    expected.push_back(frame.report);
    const bool arrived = corvane::testing::eventually([&] { return updates(log) == expected; }, 5);
    check(arrived, std::string(frame.name) + ": the driver's reports differ from the frames sent");
    say(std::string("acked and reported byte for byte: ") + frame.name + " = " + frame.report);
  }

  // Held, then silence: neutral at the deadline, never before it (and neutral again as the receiver
  // pauses the phone, which changes nothing on the pad).
  co_await phone->input(frames().front().state);
  const double sent = steady();
  co_await await_type(*phone, "ack");
  expected.push_back(frames().front().report);
  bool released = false;
  while (!released && steady() < sent + 10) {
    const std::vector<std::string> now = updates(log);
    const double looked = steady();
    if (now.size() > expected.size()) {
      check(looked >= sent + kDeadline, "the held state was released before the deadline");
      check(now[expected.size()] == kNeutral, "the release is not a neutral report: " + joined(now));
      released = true;
    }
    co_await corvane::loop::sleep(0.01);
  }
  check(released, "the held state was never released");
  say("held state released to neutral at the deadline");
  co_await await_type(*phone, "paused");
  const std::vector<std::string> after = updates(log);
  for (std::size_t i = expected.size(); i < after.size(); ++i) {
    check(after[i] == kNeutral, "after the release the pad took more than neutral: " + joined(after));
  }
  expected = after;

  Value list = Object{{"type", "profiles-list"}, {"id", "list-1"}};
  co_await phone->send(list);
  Value result = co_await await_type(*phone, "profiles-result");
  const Value* catalog = result.find("catalog");
  check(catalog && catalog->find("profiles") && !catalog->find("profiles")->as_array().empty(),
        "the profile request was not answered with a catalog");
  say("profile request answered with " + std::to_string(catalog->find("profiles")->as_array().size()) +
      " profiles");
  co_await phone->close();
  // The phone leaving releases the pad once more, to neutral, whenever the receiver gets to it.
  const std::vector<std::string> last = updates(log);
  check(last.size() >= expected.size() && std::equal(expected.begin(), expected.end(), last.begin()),
        "the driver took reports no frame asked for: " + joined(last));
  for (std::size_t i = expected.size(); i < last.size(); ++i) {
    check(last[i] == kNeutral, "after the phone left the pad took more than neutral: " + joined(last));
  }
  say("PASS");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: wine_phone PROFILE_DIR REPORT_LOG\n";
    return 2;
  }
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, play(argv[1], argv[2]), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      say(std::string("FAIL: ") + e.what());
      return 1;
    }
  }
  return 0;
}
