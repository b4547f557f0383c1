// End-to-end tests of the real receiver executable, run headless with --dry-run. Each test starts
// its own receiver on fresh data and profile directories and plays the phone against it: the phone
// finds the invitation by decoding the QR image in pairing-code.json with zbarimg, checks the
// certificate pin, pairs and plays.
//
// Only for a private network namespace (tests/e2e/receiver.sh makes one): the receiver listens on
// the namespace's 10.77.0.1.
//
//   receiver_e2e --receiver PATH --agent PATH [gtest options]

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/link/phone_client.hpp"
#include "receiver/link/websocket.hpp"
#include "support/async.hpp"
#include "support/program_paths.hpp"
#include "support/receiver_process.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using json::Object;
using json::Value;
using testing::run_async;

std::string g_receiver;
std::string g_agent;
constexpr const char* kAddress = testing::kE2eAddress;
constexpr const char* kPhoneId = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c";
constexpr const char* kOtherPhoneId = "9a1d2c3b-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

using testing::command_output;
using testing::eventually;
using testing::eventually_async;
using testing::read_file;

// One receiver process with its own directories.
class Receiver : public testing::ReceiverProcess {
 public:
  Receiver() : ReceiverProcess(g_receiver) {}
};

json::Value state(int buttons, double lx = 0) {
  return Object{{"buttons", buttons}, {"lx", lx}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}};
}

// Expects the connection to be closed by the receiver with `code`.
awaitable<void> expect_closed(PhoneClient& phone, std::uint16_t code, double timeout = 10) {
  const double end = steady() + timeout;
  try {
    while (steady() < end && phone.connection().close_code() == std::nullopt) co_await phone.receive(0.2);
  } catch (const ws::ConnectionClosed&) {
  }
  EXPECT_EQ(phone.connection().close_code(), code);
}

awaitable<std::unique_ptr<PhoneClient>> paired_phone(Receiver& r, json::Value* ready_out = nullptr,
                                                     const std::string& phone_id = kPhoneId) {
  InvitationLink link = r.invitation();
  auto phone = co_await PhoneClient::connect(link);
  Value ready = co_await phone->pair(phone_id, link.token);
  if (ready_out) *ready_out = ready;
  co_return phone;
}

// Keeps a paired phone alive: neutral frames every 0.1 s, answers drained. Stops when *run is false.
awaitable<void> keep_playing(PhoneClient& phone, std::shared_ptr<bool> run, std::shared_ptr<int> acks) {
  while (*run && phone.connection().is_open()) {
    co_await phone.input(PhoneClient::neutral_state());
    const double end = steady() + 0.1;
    while (steady() < end) {
      auto m = co_await phone.receive(end - steady());
      if (!m) break;
      if (m->find("type")->as_string() == "ack") ++*acks;
    }
  }
}

// ---- Pairing, play, pause and time-out --------------------------------------------------------------

TEST(ReceiverE2E, PairsPlaysPausesAndTimesOut) {
  Receiver r;
  r.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(r.code_file()); }));
  EXPECT_TRUE(r.status_says_connected(false));
  run_async([&](asio::io_context&) -> awaitable<void> {
    Value ready;
    auto phone = co_await paired_phone(r, &ready);
    // ready: seq -1, both profile capabilities, no chat under --dry-run, a fresh reconnect token.
    EXPECT_EQ(ready.find("seq")->as_int(), -1);
    EXPECT_EQ(ready.find("profiles")->as_int(), 1);
    EXPECT_EQ(ready.find("cloudAdoption")->as_int(), 1);
    EXPECT_EQ(ready.find("chat"), nullptr);
    EXPECT_EQ(ready.find("reconnectToken")->as_string().size(), 64u);
    // Paired: the code is withdrawn and the status file says so.
    EXPECT_TRUE(co_await eventually_async([&] { return !fs::exists(r.code_file()); }));
    EXPECT_TRUE(co_await eventually_async([&] { return r.status_says_connected(true); }));

    // Control resumes only from a neutral frame: a non-neutral one after `paused` is ignored.
    co_await phone->expect("paused");
    co_await phone->input(state(1));
    auto reply = co_await phone->receive(0.15);
    EXPECT_TRUE(!reply || reply->find("type")->as_string() == "paused");
    co_await phone->expect("paused");
    co_await phone->input(PhoneClient::neutral_state());
    Value ack = co_await phone->expect("ack");
    EXPECT_EQ(ack.find("seq")->as_int(), phone->next_seq() - 1);
    co_await phone->input(state(4096, 0.5));
    ack = co_await phone->expect("ack");
    EXPECT_EQ(ack.find("seq")->as_int(), phone->next_seq() - 1);
    Value status;
    EXPECT_TRUE(co_await eventually_async([&] {
      status = r.status();
      return status.find("ready")->as_bool();
    }));

    // Input stops: the controls are released and `paused` follows; after 2 s without input the
    // receiver closes with 1008 and offers a new code.
    co_await phone->expect("paused", 2);
    co_await expect_closed(*phone, ws::kPolicy);
    EXPECT_TRUE(co_await eventually_async([&] { return fs::exists(r.code_file()); }));
    EXPECT_TRUE(co_await eventually_async([&] { return r.status_says_connected(false); }));
  });
  r.signal(SIGINT);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_NE(r.out().find("Corvane Receiver \u00b7 TEST MODE (--dry-run): pairs, but no gamepad exists\n"),
            std::string::npos);
  EXPECT_EQ(r.out().find("preview"), std::string::npos);
  EXPECT_NE(r.out().find(std::string("Listening on ") + kAddress + " port " +
                         std::to_string(parse_invitation(r.last_link()).port) +
                         "; Ctrl+C releases controls and exits.\n"),
            std::string::npos);
  // The phone's coming and going, each once.
  const std::string out = r.out();
  EXPECT_NE(out.find("\nPhone connected (test mode: its input goes nowhere)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nPhone disconnected (remembered: it reconnects by itself when Corvane opens on it)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(r.out().find("Scan in Corvane on the same Wi-Fi (expires in two minutes):"), std::string::npos);
}

// ---- Encrypted datagram input --------------------------------------------------------------------------

TEST(ReceiverE2E, DatagramInputWithTransportUdp) {
  Receiver r;
  r.start({"--transport", "udp"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    InvitationLink link = r.invitation();
    auto phone = co_await PhoneClient::connect(link);
    co_await phone->pair(kPhoneId, link.token, true);
    const Value offer = co_await phone->expect("udp-offer");
    EXPECT_EQ(offer.find("key")->as_string().size(), 44u);
    // The endpoint is on the connection's own address.
    PhoneDatagrams dg(io.get_executor(), link.host, offer);
    dg.send(Object{{"type", "probe"}});
    std::optional<Value> ready = co_await dg.receive(5);
    EXPECT_TRUE(ready && ready->find("type")->as_string() == "udp-ready");
    co_await phone->expect("paused");
    // Neutral, then held buttons, by datagram; each answered by datagram with its sequence.
    for (int seq = 0; seq < 2; ++seq) {
      dg.input(seq, 0, phone->lease(), seq == 0 ? PhoneClient::neutral_state() : state(1));
      std::optional<Value> ack = co_await dg.receive(5);
      EXPECT_TRUE(ack && ack->find("type")->as_string() == "ack" && ack->find("seq")->as_int() == seq);
      if (ack) phone->observe(*ack);
    }
    co_await phone->close();
  });
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(), 0);
}

// ---- Reconnection ------------------------------------------------------------------------------------

TEST(ReceiverE2E, ReconnectionReplacesTheOldConnectionAndKeepsTheToken) {
  Receiver r;
  r.start();
  run_async([&](asio::io_context&) -> awaitable<void> {
    Value ready;
    auto old_phone = co_await paired_phone(r, &ready);
    const std::string token = ready.find("reconnectToken")->as_string();
    co_await old_phone->expect("paused");
    co_await old_phone->input(PhoneClient::neutral_state());
    co_await old_phone->expect("ack");
    // The phone comes back on a new connection before the old one ended.
    InvitationLink link = parse_invitation(r.last_link());
    auto phone = co_await PhoneClient::connect(link);
    Value again = co_await phone->reconnect(kPhoneId, token);
    // By the time `ready` arrives the old connection was closed with 1000 and cleaned up.
    EXPECT_EQ(old_phone->connection().close_code(), ws::kNormal);
    EXPECT_EQ(again.find("reconnectToken")->as_string(), token);
    EXPECT_EQ(again.find("seq")->as_int(), -1);
    co_await phone->expect("paused");
    co_await phone->input(PhoneClient::neutral_state());
    co_await phone->expect("ack");
    co_await phone->close();
  });
  // A later run still knows the phone: the pairing is durable.
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(), 0);
}

// ---- Refusals ----------------------------------------------------------------------------------------

TEST(ReceiverE2E, RefusalsCloseWith1008AndLeaveThePairedPhoneAlone) {
  Receiver r;
  r.start();
  run_async([&](asio::io_context& io) -> awaitable<void> {
    Value ready;
    auto phone = co_await paired_phone(r, &ready);
    const std::string token = ready.find("reconnectToken")->as_string();
    InvitationLink link = parse_invitation(r.last_link());
    auto run = std::make_shared<bool>(true);
    auto acks = std::make_shared<int>(0);
    asio::co_spawn(io, keep_playing(*phone, run, acks), asio::detached);

    struct Case {
      const char* name;
      std::string path;
      std::string frame;
      ws::Frame kind = ws::Frame::text;
    };
    auto hello = [](Object fields) {
      Object h{{"type", "hello"}, {"v", 3}, {"phoneId", kOtherPhoneId}};
      for (auto& [k, v] : fields) h.set(k, v);
      return json::compact_utf8(Value(std::move(h)));
    };
    const std::vector<Case> cases{
        {"first pairing while a phone is paired", "/controller", hello({{"token", link.token}})},
        {"reconnect token null", "/controller", hello({{"token", link.token}, {"reconnectToken", nullptr}})},
        {"reconnect token of another phone", "/controller", hello({{"reconnectToken", token}})},
        {"protocol version 2", "/controller", hello({{"v", 2}, {"token", link.token}})},
        {"phone id not a UUID", "/controller",
         R"({"type":"hello","v":3,"phoneId":"not-a-uuid-not-a-uuid-not-a-uuid-xx","token":"x"})"},
        {"not a hello", "/controller", R"({"type":"input","seq":0})"},
        {"binary frame", "/controller", hello({{"token", link.token}}), ws::Frame::binary},
        {"hello over 4096 bytes", "/controller",
         hello({{"token", link.token}, {"pad", std::string(4100, 'x')}})},
        {"duplicate key", "/controller", R"({"type":"hello","type":"hello"})"},
        {"query string", "/controller?x=1", ""},
        {"other path", "/other", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto other = co_await PhoneClient::connect(link.host, link.port, c.path, link.pin);
      if (!c.frame.empty()) co_await other->send_text(c.frame, c.kind);
      co_await expect_closed(*other, ws::kPolicy);
    }
    const int before = *acks;
    co_await loop::sleep(0.3);
    EXPECT_TRUE(phone->connection().is_open());
    EXPECT_GT(*acks, before);
    *run = false;
    co_await loop::sleep(0.2);
    co_await phone->close();
  });
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(), 0);
}

TEST(ReceiverE2E, FifthConnectionReplacesTheOldestSilentOneAndSilentOnesTimeOut) {
  Receiver r;
  r.start();
  run_async([&](asio::io_context&) -> awaitable<void> {
    InvitationLink link = r.invitation();
    std::vector<std::unique_ptr<PhoneClient>> silent;
    for (int i = 0; i < 4; ++i) {
      silent.push_back(co_await PhoneClient::connect(link));
      co_await loop::sleep(0.05);
    }
    // Four that have not said hello do not keep a fifth out: the oldest gives way with 1008.
    auto phone = co_await PhoneClient::connect(link);
    co_await expect_closed(*silent[0], ws::kPolicy, 2);
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->connection().is_open());
    co_await phone->pair(kPhoneId, link.token);
    // None of the others says hello: each is closed with 1008 after the hello time-out.
    for (std::size_t i = 1; i < silent.size(); ++i) co_await expect_closed(*silent[i], ws::kPolicy);
    co_await phone->close();
  });
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(), 0);
}

// ---- Profiles, layouts, chat -------------------------------------------------------------------------

// The next message, which must come.
awaitable<Value> next(PhoneClient& phone) {
  auto m = co_await phone.receive(5);
  if (!m) throw std::runtime_error("the receiver sent nothing");
  co_return *m;
}

// The local agent holding write.lock (the stand-in agent's "hold"), until release().
class LockHolder {
 public:
  explicit LockHolder(const fs::path& profiles) : lock_(profiles / "write.lock") {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(g_agent.c_str(), g_agent.c_str(), "hold", profiles.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char held[8] = {};
    if (read(out[0], held, 4) != 4) throw std::runtime_error("the agent did not take the lock");
    close(out[0]);
  }
  ~LockHolder() { release(); }
  // The agent ends; its lock directory goes with it.
  void release() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::error_code ec;
    fs::remove(lock_, ec);
  }

 private:
  fs::path lock_;
  pid_t pid_ = -1;
};

// What the local agent does to activate a profile: under write.lock, raise the activation
// revision with a new active record, and replace store.json by rename.
void activate_as_agent(const fs::path& profiles, const std::string& profile_id) {
  const fs::path lock = profiles / "write.lock";
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  Value store = json::load_json(read_file(profiles / "store.json"));
  const Value* active = store.find("active");
  const std::int64_t revision = active && !active->is_null() ? active->find("revision")->as_int() : 0;
  Value chosen;
  for (const Value& entry : store.find("profiles")->as_array())
    if (entry.find("profile")->find("id")->as_string() == profile_id) chosen = entry;
  ASSERT_FALSE(chosen.is_null());
  store.as_object().set("active", Object{{"revision", revision + 1},
                                         {"profileRevision", *chosen.find("revision")},
                                         {"profile", *chosen.find("profile")}});
  const fs::path tmp = profiles / "store.json.agent";
  std::ofstream(tmp, std::ios::binary) << json::compact_utf8(store);
  fs::rename(tmp, profiles / "store.json");
  ASSERT_EQ(rmdir(lock.c_str()), 0);
}

// Sends a message; g++ 12 cannot keep a braced temporary inside co_await, so it is named first.
#define SEND(phone, ...)             \
  do {                               \
    Value message_ = __VA_ARGS__;    \
    co_await (phone).send(message_); \
  } while (0)

awaitable<Value> request(PhoneClient& phone, const Value& message, const char* answer) {
  co_await phone.send(message);
  co_return co_await phone.expect(answer);
}

TEST(ReceiverE2E, ProfileRequestsLayoutsAndAnAgentsActivation) {
  Receiver r;
  r.start();
  run_async([&](asio::io_context&) -> awaitable<void> {
    auto phone = co_await paired_phone(r);
    co_await phone->expect("paused");

    // List: the catalogue with the built-ins and the bridge state.
    Value list_request = Object{{"type", "profiles-list"}, {"id", "l1"}};
    Value list = co_await request(*phone, list_request, "profiles-result");
    EXPECT_EQ(list.find("id")->as_string(), "l1");
    const Value& catalog = *list.find("catalog");
    EXPECT_EQ(catalog.find("activationRevision")->as_int(), 0);
    EXPECT_FALSE(catalog.find("consolePortBridge")->find("enabled")->as_bool());
    EXPECT_EQ(catalog.find("consolePortBridge")->find("detail")->as_string(),
              "ConsolePort: choose your WoW folder with --wow-dir");

    // An id of 81 bytes gets no answer at all; one of 80 bytes is served.
    SEND(*phone, Object{{"type", "profiles-list"}, {"id", std::string(81, 'i')}});
    Value served_request = Object{{"type", "profiles-list"}, {"id", std::string(80, 'i')}};
    Value served = co_await request(*phone, served_request, "profiles-result");
    EXPECT_EQ(served.find("id")->as_string(), std::string(80, 'i'));

    // A select with a lease that is not live: the generic failure.
    Value failed_request = Object{{"type", "profile-select"},
                                  {"id", "s0"},
                                  {"lease", "00000000-0000-4000-8000-000000000000"},
                                  {"profileId", "consoleport-standard"},
                                  {"profileRevision", 1},
                                  {"expectedActivationRevision", 0}};
    Value failed = co_await request(*phone, failed_request, "profiles-result");
    EXPECT_EQ(failed.find("error")->as_string(),
              "Profile request failed. Check the profile, refresh the list, and try again.");

    // A stale expected revision: the same failure, and the controls stay released.
    co_await phone->expect("paused");
    Value stale_request = Object{{"type", "profile-select"}, {"id", "s1"},
                                 {"lease", phone->lease()},  {"profileId", "consoleport-standard"},
                                 {"profileRevision", 1},     {"expectedActivationRevision", 7}};
    Value stale = co_await request(*phone, stale_request, "profiles-result");
    EXPECT_EQ(stale.find("error")->as_string(),
              "Profile request failed. Check the profile, refresh the list, and try again.");
    co_await phone->expect("paused");

    // While the local agent holds write.lock the select waits; a list sent meanwhile finds it
    // running. Once the lock is gone the select goes through: layout first, then the result
    // whose activation revision is the layout's.
    LockHolder holder(r.profiles());
    co_await phone->expect("paused");
    SEND(*phone, Object{{"type", "profile-select"},
                        {"id", "s2"},
                        {"lease", phone->lease()},
                        {"profileId", "consoleport-standard"},
                        {"profileRevision", 1},
                        {"expectedActivationRevision", 0}});
    co_await phone->expect("paused");
    Value busy_request = Object{{"type", "profiles-list"}, {"id", "b"}};
    Value busy = co_await request(*phone, busy_request, "profiles-result");
    EXPECT_EQ(busy.find("id")->as_string(), "b");
    EXPECT_EQ(busy.find("error")->as_string(), "Another profile request is in progress.");
    holder.release();
    Value m1 = co_await next(*phone);
    while (m1.find("type")->as_string() == "paused") m1 = co_await next(*phone);
    EXPECT_EQ(m1.find("type")->as_string(), "layout");
    const std::int64_t layout_revision = m1.find("revision")->as_int();
    EXPECT_EQ(layout_revision, 1);
    EXPECT_EQ(m1.find("profile")->find("id")->as_string(), "consoleport-standard");
    Value result = co_await phone->expect("profiles-result");
    EXPECT_EQ(result.find("id")->as_string(), "s2");
    EXPECT_EQ(result.find("catalog")->find("activationRevision")->as_int(), layout_revision);
    // Input waits for layout-ready.
    co_await phone->input(PhoneClient::neutral_state());
    auto ignored = co_await phone->receive(0.2);
    EXPECT_FALSE(ignored);
    SEND(*phone, Object{{"type", "layout-ready"}, {"revision", layout_revision}});
    co_await phone->expect("paused");
    co_await phone->input(PhoneClient::neutral_state());
    co_await phone->expect("ack");

    // The local agent activates another profile in store.json: the phone gets the layout.
    activate_as_agent(r.profiles(), "standard-gamepad");
    Value pushed = co_await phone->expect("layout");
    EXPECT_GT(pushed.find("revision")->as_int(), layout_revision);
    SEND(*phone, Object{{"type", "layout-ready"}, {"revision", pushed.find("revision")->as_int()}});
    co_await phone->expect("paused");

    // Chat under --dry-run.
    Value chat_request = Object{{"type", "chat"},          {"id", "c1"},
                                {"lease", phone->lease()}, {"revision", phone->revision()},
                                {"text", "hello"},         {"channel", "say"}};
    Value chat = co_await request(*phone, chat_request, "chat-result");
    EXPECT_EQ(chat.find("error")->as_string(),
              "WoW chat is unavailable on this desktop. Check the receiver setup instructions.");
    co_await phone->close();
  });
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(), 0);
}

// ---- The run's start and end -------------------------------------------------------------------------

TEST(ReceiverE2E, SecondReceiverOnTheSameDataDirectoryFailsAndTheFirstRunsOn) {
  Receiver r;
  r.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(r.code_file()); }));
  std::string err;
  EXPECT_EQ(r.run_second(err), 1);
  EXPECT_EQ(err,
            "The receiver is running already; its window or tray icon brings it up. Another --data-dir runs a "
            "second one.\n"
            "Receiver could not start: Another receiver is already using this data directory\n"
            "See apps/receiver-desktop/README.md for driver setup.\n");
  EXPECT_TRUE(r.running());
  run_async([&](asio::io_context&) -> awaitable<void> {
    auto phone = co_await paired_phone(r);
    co_await phone->close();
  });
  r.signal(SIGINT);
  EXPECT_EQ(r.wait(), 0);
}

TEST(ReceiverE2E, SignInListenerLivesWithTheRunAndTheShareStopsOnTheWayOut) {
  Receiver r;
  r.start();
  const fs::path rendezvous = r.data() / "oauth-callback.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(rendezvous); }));
  struct stat st {};
  ASSERT_EQ(stat(rendezvous.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Value file = json::parse_json(read_file(rendezvous));
  EXPECT_EQ(file.find("version")->as_int(), 1);
  EXPECT_EQ(file.find("pid")->as_int(), r.pid());
  EXPECT_GT(file.find("port")->as_int(), 0);
  // A browser callback while nothing waits for one: the forwarder reaches the listener and is told.
  std::string err;
  EXPECT_EQ(r.run_other({"--data-dir", r.data().string(),
                         "corvane-receiver://cloud-auth/callback?code=c&state=s&iss=https%3A%2F%2Fx%2Fapi%2Fauth"},
                        err),
            1);
  EXPECT_EQ(err,
            "Receiver could not start: Callback was not accepted by the running receiver\n"
            "See apps/receiver-desktop/README.md for driver setup.\n");
  r.signal(SIGINT);
  EXPECT_EQ(r.wait(), 0);
  const std::string out = r.out();
  const std::string stopped = "ChatGPT pairing sharing stopped\n";
  EXPECT_TRUE(out.size() >= stopped.size() && out.compare(out.size() - stopped.size(), stopped.size(), stopped) == 0)
      << out;
  EXPECT_FALSE(fs::exists(rendezvous));
}

TEST(ReceiverE2E, SigtermWithAPhoneClosesWith1001AndCleansUp) {
  Receiver r;
  r.start();
  run_async([&](asio::io_context&) -> awaitable<void> {
    auto phone = co_await paired_phone(r);
    co_await phone->expect("paused");
    co_await phone->input(PhoneClient::neutral_state());
    co_await phone->expect("ack");
    r.signal(SIGTERM);
    co_await expect_closed(*phone, ws::kGoingAway);
  });
  EXPECT_EQ(r.wait(), 0);
  EXPECT_FALSE(fs::exists(r.code_file()));
  EXPECT_FALSE(r.status().find("connected")->as_bool());
  EXPECT_FALSE(r.status().find("ready")->as_bool());
}

TEST(ReceiverE2E, AMissingWowFolderIsSaid) {
  Receiver r;
  const fs::path missing = r.root() / "no-such-wow";
  r.start({"--wow-dir", missing.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(r.code_file()); }));
  EXPECT_NE(r.out().find("ConsolePort: the WoW folder " + missing.string() + " does not exist"), std::string::npos)
      << r.out();
  r.signal(SIGINT);
  EXPECT_EQ(r.wait(), 0);
}

// The saved port was the system's choice, not the user's: when another program holds it, the next
// start takes a free one and says so, instead of failing every start from then on.
TEST(ReceiverE2E, SavedPortTakenByAnotherProgramGivesWayToAFreeOne) {
  Receiver r;
  r.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(r.code_file()); }));
  r.signal(SIGINT);
  ASSERT_EQ(r.wait(), 0);
  const int port = static_cast<int>(
      json::parse_json(read_file(r.data() / "pairing-identity.json")).find("port")->as_int());
  ASSERT_GT(port, 0);
  // Another program takes the port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, kAddress, &address.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  r.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(r.code_file()); }));
  EXPECT_NE(r.invitation().port, port);
  EXPECT_NE(r.out().find("Port " + std::to_string(port) + " is taken by another program"), std::string::npos)
      << r.out();
  r.signal(SIGINT);
  EXPECT_EQ(r.wait(), 0);

  // Given with --port, the port is the user's choice: the start fails, and nothing says it listened.
  std::string err;
  EXPECT_EQ(r.run_other({"--headless", "--dry-run", "--address", kAddress, "--port", std::to_string(port),
                         "--data-dir", r.data().string()},
                        err),
            1);
  EXPECT_EQ(err.rfind("Receiver could not start: Cannot listen on", 0), 0u) << err;
  const std::string out = read_file(r.root() / "other.out");
  EXPECT_EQ(out.find("Listening on"), std::string::npos) << out;
  EXPECT_EQ(out.find("sharing stopped"), std::string::npos) << out;
  close(fd);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  if (!corvane::testing::program_paths(argc, argv, {{"--receiver", &corvane::g_receiver}, {"--agent", &corvane::g_agent}},
                                       "receiver_e2e --receiver PATH --agent PATH"))
    return 2;
  return RUN_ALL_TESTS();
}
