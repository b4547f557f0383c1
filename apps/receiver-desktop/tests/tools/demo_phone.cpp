// The simulated phone of `make demo`: finds the invitation in pairing-code.json (decoding its QR
// image with zbarimg, as a camera would), checks the pin, pairs, plays a few frames, selects a
// profile and disconnects, printing what it sends and receives. Given a reload command (one that
// writes a fresh ConsolePort snapshot into the receiver's game folder, as a /reload in the game
// does), it runs it after the selection and shows the character's layout arriving.
//
//   demo_phone PROFILE_DIR [RELOAD_COMMAND]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/json.hpp"
#include "receiver/link/phone_client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane::PhoneClient;
using corvane::json::Object;
using corvane::json::Value;

// A file that can't be opened gives an empty string, not an exception, so a caller sees a missing
// file only as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Tries up to 200 times with a 50 ms sleep after each failure, so it waits about 10 s plus the
// time spent decoding, then throws. An exception inside an attempt counts as "not ready yet" and
// leads to the next one.
std::string scan(const fs::path& profiles) {
  const fs::path code = profiles / "pairing-code.json";
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      Value file = corvane::json::parse_json(read_file(code));
      const fs::path png = fs::temp_directory_path() / "corvane-demo-code.png";
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // image before zbarimg opens it.
      std::ofstream(png, std::ios::binary) << corvane::base64_decode(file.find("png")->as_string());
      std::string link;
      // The exit status is not looked at: if zbarimg is absent, fails or finds no code, link
      // simply stays empty and the loop tries again. With --raw the output is the bare text, ended
      // by a newline that is trimmed below.
      if (FILE* pipe = popen(("zbarimg --raw -q " + png.string() + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) link.append(buffer, n);
        pclose(pipe);
      }
      fs::remove(png);
      while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
      if (!link.empty()) return link;
    } catch (const std::exception&) {
      // not written yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("no pairing code appeared");
}

// Flushes every line so that it shows at once even when stdout is a pipe.
void say(const std::string& line) {
  std::cout << "phone    | " << line << "\n" << std::flush;
}

// Sums up a message in one line: a layout with revision 7 and a profile named Aerith becomes:
// layout revision=7 profile="Aerith". The type must be present, as must the revision and profile
// of a layout, since they are read without a check.
std::string brief(const Value& m) {
  const std::string type = m.find("type")->as_string();
  std::string out = type;
  if (const Value* seq = m.find("seq")) out += " seq=" + std::to_string(seq->as_int());
  if (type == "ready") out += " (reconnect token received, kept private)";
  if (type == "layout")
    out += " revision=" + std::to_string(m.find("revision")->as_int()) + " profile=\"" +
           m.find("profile")->find("name")->as_string() + "\"";
  if (type == "profiles-result") {
    // The error is tested first because the catalog is read only from a result without one.
    if (const Value* e = m.find("error")) {
      out += " error=\"" + e->as_string() + "\"";
    } else {
      out += " profiles:";
      for (const Value& p : m.find("catalog")->find("profiles")->as_array())
        out += " " + p.find("id")->as_string();
      out += " activationRevision=" + std::to_string(m.find("catalog")->find("activationRevision")->as_int());
    }
  }
  return out;
}

// Receives until a message of `type`, printing everything but the periodic pauses after the first.
asio::awaitable<Value> await_type(PhoneClient& phone, const std::string& type) {
  bool paused_shown = false;
  for (;;) {
    // The 5 s limit applies to each receive, not to the whole wait, so other messages arriving in
    // between extend it.
    auto m = co_await phone.receive(5);
    if (!m) throw std::runtime_error("the receiver went quiet");
    const std::string t = m->find("type")->as_string();
    // Waiting for "ack" through paused, paused, ack prints the first paused and the ack. Messages
    // of other types are dropped after printing, so callers must await types in the order they
    // arrive.
    if (t != "paused" || !paused_shown || t == type) say("<- " + brief(*m));
    if (t == "paused") paused_shown = true;
    if (t == type) co_return *m;
  }
}

// The controls of a layout with their base labels and icons, as the phone would draw them.
std::string controls_of(const Value& layout) {
  // Each entry starts with a newline and 11 spaces, the width of the prefix say() prints, so the
  // list lines up under the message it is appended to.
  std::string out;
  for (const Value& c : layout.find("profile")->find("controls")->as_array()) {
    if (c.find("type")->as_string() == "stick") continue;
    out += "\n           " + c.find("id")->as_string() + ": " + c.find("label")->as_string();
    if (const Value* icon = c.find("icon")) out += " [" + icon->as_string() + "]";
    // Layers are optional, and so is the Shift layer within them. A control with both reads like:
    // b: Fireball, with Shift: Frost Nova.
    if (const Value* layers = c.find("layers")) {
      if (const Value* shifted = layers->find("SHIFT-")) out += ", with Shift: " + shifted->find("label")->as_string();
    }
  }
  return out;
}

// Runs the reload command, then keeps the session alive with neutral frames until the new layout
// arrives (the receiver looks at the game folder every 2 s).
asio::awaitable<Value> reload(PhoneClient& phone, const std::string& command) {
  say("(the player types /reload in the game, and it saves the ConsolePort snapshot)");
  // This blocks the only thread, so no frames go out while the command runs. The 8 s below start
  // after it has finished.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the reload command failed");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end) {
    co_await phone.input(PhoneClient::neutral_state());
    for (;;) {
      // Takes in whatever has arrived until 0.5 s pass in silence, then the outer loop sends the
      // next neutral frame. Messages other than a layout are dropped unprinted.
      auto m = co_await phone.receive(0.5);
      if (!m) break;
      if (m->find("type")->as_string() == "layout") {
        say("<- " + brief(*m) + controls_of(*m));
        co_return *m;
      }
    }
  }
  throw std::runtime_error("no layout after the reload");
}

// The parameters are taken by value so that they live in the coroutine's frame: main passes
// temporaries, which are gone before io.run() does the work.
asio::awaitable<void> play(fs::path profiles, std::string reload_command) {
  const std::string link = scan(profiles);
  // Only a prefix is printed, because the full link carries the one-time token.
  say("scanned the QR code: " + link.substr(0, 32) + "...");
  corvane::InvitationLink invitation = corvane::parse_invitation(link);
  say("connecting to " + invitation.url + ", pin " + invitation.pin.substr(0, 12) + "...");
  auto phone = co_await PhoneClient::connect(invitation);
  say("certificate matches the pin");
  say("-> hello v=3 with the one-time token");
  co_await phone->pair("0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c", invitation.token);
  say("<- ready");
  co_await await_type(*phone, "paused");
  const Value frames[] = {
      PhoneClient::neutral_state(),
      Object{{"buttons", 4096}, {"lx", 0}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}},
      Object{{"buttons", 4096}, {"lx", 0.5}, {"ly", -0.25}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 1}},
      PhoneClient::neutral_state(),
  };
  // One frame is in flight at a time: the next is sent after an ack arrives. The sequence ends
  // neutral, so nothing is still pressed when the profile is selected.
  for (const Value& state : frames) {
    say("-> input seq=" + std::to_string(phone->next_seq()) + " state=" + corvane::json::compact_utf8(state));
    co_await phone->input(state);
    co_await await_type(*phone, "ack");
  }
  say("-> profiles-list");
  Value list = Object{{"type", "profiles-list"}, {"id", "list-1"}};
  co_await phone->send(list);
  Value catalog = co_await await_type(*phone, "profiles-result");
  // The selection below sends this number back as expectedActivationRevision, so the list has to
  // be fetched first.
  const std::int64_t activation = catalog.find("catalog")->find("activationRevision")->as_int();
  say("-> profile-select consoleport-standard");
  Value select = Object{{"type", "profile-select"}, {"id", "select-1"},
                        {"lease", phone->lease()},  {"profileId", "consoleport-standard"},
                        {"profileRevision", 1},     {"expectedActivationRevision", activation}};
  co_await phone->send(select);
  // The layout is awaited before the result. The other way round, await_type would discard the
  // layout while looking for the result, then wait for one that had already passed.
  Value layout = co_await await_type(*phone, "layout");
  co_await await_type(*phone, "profiles-result");
  say("-> layout-ready revision=" + std::to_string(layout.find("revision")->as_int()));
  Value ready = Object{{"type", "layout-ready"}, {"revision", layout.find("revision")->as_int()}};
  co_await phone->send(ready);
  co_await await_type(*phone, "paused");
  say("-> input seq=" + std::to_string(phone->next_seq()) + " (neutral)");
  co_await phone->input(PhoneClient::neutral_state());
  co_await await_type(*phone, "ack");
  if (!reload_command.empty()) {
    const Value synced = co_await reload(*phone, reload_command);
    const std::int64_t revision = synced.find("revision")->as_int();
    say("-> layout-ready revision=" + std::to_string(revision));
    Value synced_ready = Object{{"type", "layout-ready"}, {"revision", revision}};
    co_await phone->send(synced_ready);
    co_await await_type(*phone, "paused");
  }
  say("disconnecting");
  co_await phone->close();
  // Prints 0 when the connection has no close code.
  say("closed with code " + std::to_string(phone->connection().close_code().value_or(0)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: demo_phone PROFILE_DIR [RELOAD_COMMAND]\n";
    return 2;
  }
  asio::io_context io;
  std::exception_ptr failure;
  // The handler keeps the coroutine's exception for main to report. It runs inside io.run() on
  // this same thread, so failure can be read afterwards without a lock.
  asio::co_spawn(io, play(argv[1], argc == 3 ? argv[2] : ""), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      say(std::string("failed: ") + e.what());
      return 1;
    }
  }
  return 0;
}
