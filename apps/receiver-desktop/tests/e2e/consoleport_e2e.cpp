// ConsolePort sync end to end: the real receiver, headless with --dry-run and --wow-dir, a phone
// paired with it, and scripts/fake-reload writing the bridge addon's file as a /reload in the game
// does. The phone must receive the character's layout from a reload, and the catalogue must say
// what the sync did.
//
// Only for a private network namespace (tests/e2e/consoleport.sh makes one). Icon lookups go to
// an origin where nothing listens.
//
//   consoleport_e2e --receiver PATH --fake-reload PATH --addon FOLDER [gtest options]
// FOLDER is apps/wow-addon: its tests/reload.lua runs the real bridge addon on a stand-in of the
// game's API (lua5.1).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/link/phone_client.hpp"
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
using testing::eventually;
using testing::ReceiverProcess;
using testing::run_async;

std::string g_receiver;
std::string g_fake_reload;
std::string g_addon;
constexpr const char* kPhoneId = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c";

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a /reload in the game does to the bridge addon's file.
void reload(const fs::path& game, const std::string& character, const std::string& options = "") {
  const std::string command = shell_quoted(g_fake_reload) + " " + options + " " + shell_quoted(game.string()) + " " +
                              shell_quoted(character) + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A /reload with the real bridge addon: the character's file written as the game saves it.
void addon_reload(const fs::path& character_folder, const std::string& character, const std::string& set = "") {
  fs::create_directories(character_folder / "SavedVariables");
  const fs::path addon(g_addon);
  const std::string command = "lua5.1 " + shell_quoted((addon / "tests/reload.lua").string()) + " " +
                              shell_quoted((addon / "CorvaneBridge").string()) + " " +
                              shell_quoted((character_folder / "SavedVariables/CorvaneBridge.lua").string()) + " " +
                              shell_quoted(character) + " " + set;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The name server /etc/resolv.conf names under tests/support/silent_dns: it reads every query and
// answers none, as a network whose DNS server has gone quiet. Counts the queries for `name`.
class SilentDns {
 public:
  explicit SilentDns(std::string name) : name_(std::move(name)), fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.53", &address.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("the silent name server cannot listen on 127.0.0.53:53");
    timeval tick{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] {
      char packet[512];
      while (!stop_) {
        const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
        // The query's name, label by label after the 12-byte header, holds the host's first label.
        if (n > 12 && std::string(packet + 12, static_cast<std::size_t>(n - 12)).find(name_) != std::string::npos)
          ++queries_;
      }
    });
  }
  ~SilentDns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int queries() const { return queries_.load(); }

 private:
  std::string name_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

awaitable<std::unique_ptr<PhoneClient>> paired_phone(ReceiverProcess& r) {
  InvitationLink link = r.invitation();
  auto phone = co_await PhoneClient::connect(link);
  co_await phone->pair(kPhoneId, link.token);
  co_await phone->expect("paused");
  co_return phone;
}

// Keeps the phone connected (a neutral frame every 0.25 s) until a message of `type` arrives or
// `seconds` pass.
awaitable<std::optional<Value>> while_playing(PhoneClient& phone, const char* type, double seconds) {
  const double end = steady() + seconds;
  while (steady() < end) {
    co_await phone.input(PhoneClient::neutral_state());
    const double pass_end = std::min(end, steady() + 0.25);
    while (steady() < pass_end) {
      auto m = co_await phone.receive(pass_end - steady());
      if (!m) break;
      if (m->find("type")->as_string() == type) co_return m;
    }
  }
  co_return std::nullopt;
}

// Keeps the phone playing, as while_playing does, until `done()` holds; false after `seconds`.
awaitable<bool> play_until(PhoneClient& phone, const std::function<bool()>& done, double seconds) {
  const double end = steady() + seconds;
  while (!done()) {
    if (steady() > end) co_return false;
    co_await phone.input(PhoneClient::neutral_state());
    const double pass_end = std::min(end, steady() + 0.25);
    while (!done() && steady() < pass_end) co_await phone.receive(std::min(0.02, pass_end - steady()));
  }
  co_return true;
}

awaitable<Value> catalog(PhoneClient& phone) {
  const Value request = Object{{"type", "profiles-list"}, {"id", "list"}};
  co_await phone.send(request);
  auto result = co_await while_playing(phone, "profiles-result", 5);
  if (!result) throw std::runtime_error("no profiles-result");
  co_return *result->find("catalog");
}

// Runs the phone's side; a failure is reported with what the receiver printed.
void as_phone(ReceiverProcess& r, const std::function<awaitable<void>()>& body) {
  try {
    run_async([&](asio::io_context&) { return body(); });
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\nreceiver output:\n" << r.out() << r.err();
  }
}

const Value* control(const Value& profile, const std::string& id) {
  for (const Value& c : profile.find("controls")->as_array()) {
    if (c.find("id")->as_string() == id) return &c;
  }
  return nullptr;
}

TEST(ConsolePortE2E, ReloadBecomesThePhonesLayout) {
  setenv("CORVANE_TOOLTIP_ORIGIN", "https://127.0.0.1:9", 1);
  ReceiverProcess r(g_receiver);
  const fs::path install = r.root() / "World of Warcraft";
  reload(install / "_retail_", "Aerith");  // saved in an earlier session, before the receiver starts
  r.start({"--wow-dir", install.string()});
  as_phone(r, [&]() -> awaitable<void> {
    auto phone = co_await paired_phone(r);
    Value bridge = *(co_await catalog(*phone)).find("consolePortBridge");
    EXPECT_EQ(bridge, Value(Object{{"enabled", true}, {"detail", "ConsolePort: waiting for /reload"}}));

    // The snapshot on disk at start is not applied, not even after a few polls.
    const std::optional<Value> early = co_await while_playing(*phone, "layout", 4.5);
    EXPECT_FALSE(early.has_value());
    EXPECT_FALSE(fs::exists(r.profiles() / "store.json"));

    // The player reloads: the character's layout reaches the phone within a poll or two.
    reload(install / "_retail_", "Aerith");
    const double reloaded = steady();
    const std::optional<Value> layout = co_await while_playing(*phone, "layout", 6);
    if (!layout) throw std::runtime_error("no layout after the reload");
    std::printf("layout %.2f s after the reload\n", steady() - reloaded);
    const Value& profile = *layout->find("profile");
    EXPECT_EQ(profile.find("name")->as_string(), "Aerith \u00b7 ConsolePort");
    EXPECT_EQ(*control(profile, "a")->find("label"), Value("Jump"));
    EXPECT_EQ(*control(profile, "a")->find("icon"), Value("cp_jump"));
    EXPECT_EQ(*control(profile, "b")->find("label"), Value("Fireball"));
    EXPECT_EQ(control(profile, "b")->find("icon"), nullptr);  // the tooltip service did not answer
    EXPECT_EQ(*control(profile, "b")->find("layers")->find("SHIFT-")->find("label"), Value("Frost Nova"));
    EXPECT_EQ(*control(profile, "y")->find("icon"), Value("ability_meleedamage"));
    EXPECT_EQ(*profile.find("modifiers"), Value(Object{{"shift", "lt"}, {"ctrl", "rt"}, {"alt", "none"}}));
    const Value ready = Object{{"type", "layout-ready"}, {"revision", layout->find("revision")->as_int()}};
    co_await phone->send(ready);

    // store.json holds the generated profile, active, and where it came from.
    const Value store = json::load_json(testing::read_file(r.profiles() / "store.json"));
    EXPECT_EQ(*store.find("active")->find("profile"), profile);
    const Value& provenance = *store.find("consolePortSync");
    const fs::path file = fs::canonical(install / "_retail_/WTF/Account/DEMO/Demo Realm/Aerith/SavedVariables/CorvaneBridge.lua");
    EXPECT_EQ(*provenance.find("sourcePath"), Value(file.string()));
    EXPECT_EQ(*provenance.find("profileId"), *profile.find("id"));
    EXPECT_EQ(*provenance.find("character")->find("name"), Value("Aerith"));
    EXPECT_EQ(*provenance.find("buttonCount"), Value(10));

    Value listed = co_await catalog(*phone);
    EXPECT_EQ(*listed.find("consolePortBridge")->find("detail"), Value("ConsolePort: Aerith synced after reload"));
    EXPECT_EQ(*listed.find("consolePortSync")->find("characterName"), Value("Aerith"));
    EXPECT_TRUE(listed.find("consolePortSync")->find("following")->as_bool());

    // A stale snapshot is refused, and the catalogue says why.
    reload(install / "_retail_", "Aerith", "--age 400");
    std::string detail;
    const double end = steady() + 6;
    while (steady() < end && detail != "ConsolePort: Reload WoW to save a fresh ConsolePort snapshot.") {
      co_await loop::sleep(0.25);  // each list also plays a frame: no faster than a phone would
      detail = (co_await catalog(*phone)).find("consolePortBridge")->find("detail")->as_string();
    }
    EXPECT_EQ(detail, "ConsolePort: Reload WoW to save a fresh ConsolePort snapshot.");
    EXPECT_EQ(json::load_json(testing::read_file(r.profiles() / "store.json")).find("active")->find("revision")->as_int(),
              store.find("active")->find("revision")->as_int());
    co_await phone->close();
  });
  r.signal(SIGINT);
  EXPECT_EQ(r.wait(), 0);
  unsetenv("CORVANE_TOOLTIP_ORIGIN");
}

// The whole path a player takes: the addon saves on /reload inside a Wine prefix, the receiver
// is given the prefix itself, and the phone gets the layout.
TEST(ConsolePortE2E, TheBridgeAddonsSaveInAWinePrefixReachesThePhone) {
  setenv("CORVANE_TOOLTIP_ORIGIN", "https://127.0.0.1:9", 1);
  ReceiverProcess r(g_receiver);
  const fs::path prefix = r.root() / "wine";
  const fs::path install = prefix / "drive_c/Program Files (x86)/World of Warcraft";
  const fs::path character = install / "_retail_/WTF/Account/12345#1/Silvermoon/Aerith";
  fs::create_directories(character);
  r.start({"--wow-dir", prefix.string()});
  as_phone(r, [&]() -> awaitable<void> {
    auto phone = co_await paired_phone(r);
    co_await catalog(*phone);  // the baseline poll has run: the file below is a change
    addon_reload(character, "Aerith");
    const std::optional<Value> layout = co_await while_playing(*phone, "layout", 6);
    if (!layout) throw std::runtime_error("no layout after the addon's save");
    const Value& profile = *layout->find("profile");
    EXPECT_EQ(profile.find("name")->as_string(), "Aerith \u00b7 ConsolePort");
    EXPECT_EQ(*control(profile, "a")->find("label"), Value("Jump"));
    EXPECT_EQ(*control(profile, "a")->find("icon"), Value("cp_jump"));
    EXPECT_EQ(*control(profile, "b")->find("label"), Value("Fireball"));
    EXPECT_EQ(*control(profile, "b")->find("layers")->find("SHIFT-")->find("label"), Value("Frost Nova"));
    EXPECT_EQ(*control(profile, "y")->find("icon"), Value("ability_meleedamage"));
    EXPECT_EQ(*control(profile, "rb")->find("icon"), Value("cp_target"));
    EXPECT_EQ(*control(profile, "lb")->find("label"), Value("Hearthstone"));
    EXPECT_EQ(*profile.find("modifiers"), Value(Object{{"shift", "lt"}, {"ctrl", "rt"}, {"alt", "none"}}));
    Value listed = co_await catalog(*phone);
    EXPECT_EQ(*listed.find("consolePortBridge")->find("detail"), Value("ConsolePort: Aerith synced after reload"));
    co_await phone->close();
  });
  r.signal(SIGINT);
  EXPECT_EQ(r.wait(), 0);
  // The terminal said what the folder held at start, and then what the sync did.
  const std::string out = r.out();
  EXPECT_NE(out.find("ConsolePort: No World of Warcraft character data found in " + prefix.string() +
                     ": the CorvaneBridge addon is not installed, or the game has not saved since it was"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nConsolePort: Aerith synced after reload\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Chat: unavailable in this run"), std::string::npos) << out;  // a dry run
  unsetenv("CORVANE_TOOLTIP_ORIGIN");
}

// Icon lookups where name resolution never answers (each lookup's resolver would wait 30 s): the
// sync still ends within its own budget, and while its lookups go on the phone's profile requests
// are answered and the status record is written.
TEST(ConsolePortE2E, ASilentNameServerHoldsUpNeitherTheSyncNorTheProfiles) {
  SilentDns dns("tooltips");
  setenv("CORVANE_TOOLTIP_ORIGIN", "https://tooltips.corvane.test", 1);
  ReceiverProcess r(g_receiver);
  const fs::path install = r.root() / "World of Warcraft";
  const fs::path character = install / "_retail_/WTF/Account/12345#1/Silvermoon/Aerith";
  fs::create_directories(character);
  r.start({"--wow-dir", install.string()});
  as_phone(r, [&]() -> awaitable<void> {
    auto phone = co_await paired_phone(r);
    co_await catalog(*phone);
    addon_reload(character, "Aerith", "many");  // seven spells and items: the budget's six are asked
    const double reloaded = steady();
    if (!co_await play_until(*phone, [&] { return dns.queries() > 0; }, 10))
      throw std::runtime_error("no icon lookup reached the name server");
    const std::string status_then = testing::read_file(r.profiles() / "receiver-status.json");
    const double asked = steady();
    // A profile request in the middle of the lookups is answered at once...
    co_await catalog(*phone);
    const int queries_at_answer = dns.queries();
    const double answered = steady();
    // ...and so is the status record rewritten.
    const auto status_rewritten = [&] { return testing::read_file(r.profiles() / "receiver-status.json") != status_then; };
    if (!co_await play_until(*phone, status_rewritten, 10)) throw std::runtime_error("the status record stood still");
    const int queries_at_status = dns.queries();
    const std::optional<Value> layout = co_await while_playing(*phone, "layout", 15);
    if (!layout) throw std::runtime_error("no layout: the sync waited for the name server");
    const double synced = steady();
    // Lookups went on after both: neither waited for them.
    EXPECT_GT(dns.queries(), queries_at_answer);
    EXPECT_GT(dns.queries(), queries_at_status);
    std::printf("silent resolver: %d queries; profiles answered %.3f s into the lookups; layout %.2f s after "
                "the reload (lookups began %.2f s after it)\n",
                dns.queries(), answered - asked, synced - reloaded, asked - reloaded);
    const Value& profile = *layout->find("profile");
    EXPECT_EQ(*control(profile, "b")->find("label"), Value("Fireball"));
    EXPECT_EQ(control(profile, "b")->find("icon"), nullptr);
    EXPECT_EQ(*control(profile, "a")->find("icon"), Value("cp_jump"));
    EXPECT_EQ(*(co_await catalog(*phone)).find("consolePortBridge")->find("detail"),
              Value("ConsolePort: Aerith synced after reload"));
    co_await phone->close();
  });
  const double stopping = steady();
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(), 0);
  std::printf("SIGTERM to exit: %.2f s\n", steady() - stopping);
  unsetenv("CORVANE_TOOLTIP_ORIGIN");
}

TEST(ConsolePortE2E, WithoutFoldersTheCatalogueSaysHowToSetThemUp) {
  const fs::path game = fs::temp_directory_path();
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--wow-dir", game.string(), "--no-consoleport-sync"}}) {
    ReceiverProcess r(g_receiver);
    r.start(options);
    as_phone(r, [&]() -> awaitable<void> {
      auto phone = co_await paired_phone(r);
      Value bridge = *(co_await catalog(*phone)).find("consolePortBridge");
      EXPECT_EQ(bridge,
                Value(Object{{"enabled", false}, {"detail", "ConsolePort: choose your WoW folder with --wow-dir"}}));
      co_await phone->close();
    });
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(), 0);
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  if (!corvane::testing::program_paths(argc, argv,
                                       {{"--receiver", &corvane::g_receiver},
                                        {"--fake-reload", &corvane::g_fake_reload},
                                        {"--addon", &corvane::g_addon}},
                                       "consoleport_e2e --receiver PATH --fake-reload PATH --addon FOLDER"))
    return 2;
  return RUN_ALL_TESTS();
}
