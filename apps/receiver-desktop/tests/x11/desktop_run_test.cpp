// The window with real receiver runs on its network thread, and a test phone playing against them
// from a thread of its own. Qt's offscreen platform; only for a private network namespace with
// 10.77.0.1 and 10.77.0.2 on its loopback (tests/x11/desktop.sh makes one).
//
// The Suspend tests need a private system bus (DBUS_SYSTEM_BUS_ADDRESS) and CORVANE_FAKE_LOGIN1,
// the stand-in login manager; the others run with no reachable bus, which the window must not mind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/lock.hpp"
#include "receiver/cloud/cloud_pairing.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/desktop/gui.hpp"
#include "receiver/desktop/power.hpp"
#include "receiver/desktop/runtime.hpp"
#include "receiver/desktop/window.hpp"
#include "receiver/link/phone_client.hpp"
#include "receiver/link/websocket.hpp"
#include "receiver/output/output.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/async.hpp"
#include "support/qt_events.hpp"
#include "support/scratch_files.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using json::Object;
using json::Value;
using testing::ScratchDir;

constexpr const char* kPhoneId = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c";

QString utf8(const char* s) { return QString::fromUtf8(s); }

bool eventually(const std::function<bool()>& ready, double seconds = 10) {
  return testing::eventually_qt(ready, seconds);
}

Value state(int buttons) {
  return Object{{"buttons", buttons}, {"lx", 0}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}};
}

// The test phone: pairs with a link, then plays (neutral first, then with `buttons` held) every
// 50 ms until the receiver closes the connection. Runs on its own thread and event loop.
class Phone {
 public:
  explicit Phone(std::string link, int buttons = 0) {
    thread_ = std::thread([this, link = std::move(link), buttons] {
      try {
        testing::run_async([&](asio::io_context&) { return play(link, buttons); });
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
      done_ = true;
    });
  }
  ~Phone() { thread_.join(); }

  bool paired() const { return paired_; }
  bool done() const { return done_; }
  std::optional<std::uint16_t> close_code() const {
    const int code = close_code_;
    return code < 0 ? std::nullopt : std::optional<std::uint16_t>(code);
  }
  std::string failure() const { return done_ ? failure_ : std::string(); }
  std::string reconnect_token() const { return paired_ ? token_ : std::string(); }

 private:
  awaitable<void> play(std::string link, int buttons) {
    InvitationLink parsed = parse_invitation(link);
    auto phone = co_await PhoneClient::connect(parsed);
    Value ready = co_await phone->pair(kPhoneId, parsed.token);
    token_ = ready.find("reconnectToken")->as_string();
    paired_ = true;
    bool resumed = false;
    try {
      while (phone->connection().is_open()) {
        Value frame = resumed ? state(buttons) : PhoneClient::neutral_state();
        co_await phone->input(frame);
        resumed = true;
        const double end = steady() + 0.05;
        while (steady() < end) {
          if (!co_await phone->receive(end - steady())) break;
        }
      }
    } catch (const ws::ConnectionClosed&) {
    } catch (const std::system_error&) {  // the send raced the close
    }
    close_code_ = phone->connection().close_code().value_or(0);
  }

  std::thread thread_;
  std::atomic<bool> paired_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> close_code_{-1};
  std::string token_;
  std::string failure_;
};

// Whether the receiver accepts a reconnection with `token` (its own thread and loop).
bool reconnect_accepted(const std::string& link, const std::string& token) {
  bool accepted = false;
  std::thread([&] {
    testing::run_async([&](asio::io_context&) -> awaitable<void> {
      InvitationLink parsed = parse_invitation(link);
      auto phone = co_await PhoneClient::connect(parsed);
      try {
        co_await phone->reconnect(kPhoneId, token);
        accepted = true;
        co_await phone->close();
      } catch (const ws::ConnectionClosed&) {
      } catch (const ValueError&) {
      }
    });
  }).join();
  return accepted;
}

// A window with a real Runtime on fresh data, listening on 10.77.0.1.
struct RunFixture : ::testing::Test {
  ScratchDir scratch{"corvane-desktop-run"};
  Args args;
  json::Object settings;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Window> window;
  std::vector<QString> questions;

  RunFixture() {
    args.data_dir = scratch / "data";
    args.address = "10.77.0.1";
    args.dry_run = true;
  }
  ~RunFixture() override {
    window.reset();
    runtime.reset();
  }

  // True once the first invitation is shown.
  bool start() {
    runtime = std::make_unique<Runtime>(args);
    DesktopServices services = default_services();
    services.set_autostart = [](bool, bool) {};
    services.confirm = [this](QWidget*, const QString& question, const QString&) {
      questions.push_back(question);
      return true;
    };
    window = std::make_unique<Window>(*runtime, args, settings, services);
    runtime->start();
    const bool offered = eventually([&] { return !window->invitation().empty(); });
    if (!offered) ADD_FAILURE() << status().toStdString();
    return offered;
  }
  template <class W>
  W* child(const char* name) {
    return window->findChild<W*>(QString::fromLatin1(name));
  }
  QString status() { return child<QLabel>("status")->text(); }
  bool output_neutral() {
    bool neutral = false;
    runtime->with_output([&](GuardedOutput& output) {
      neutral = output.with_backend(
          [](Backend& b) { return static_cast<MemoryOutput&>(b).state == kNeutralState; });
    });
    return neutral;
  }
};

TEST_F(RunFixture, DisconnectAndPairAgainResetsThePairingOnTheNetworkThread) {
  ASSERT_TRUE(start());
  const std::string first = window->invitation();
  Phone phone(first);
  ASSERT_TRUE(eventually([&] { return phone.paired() && status().startsWith(utf8("Phone connected")); }))
      << phone.failure();
  EXPECT_EQ(child<QLabel>("qr")->text(), utf8(kCodeCleared));
  EXPECT_FALSE(child<QPushButton>("copy")->isEnabled());
  // The connected view: which phone, since when.
  EXPECT_EQ(child<QStackedWidget>("stage")->currentWidget(), child<QWidget>("connected_view"));
  EXPECT_TRUE(child<QLabel>("connected_phone")->text().startsWith(utf8("Phone ")));
  EXPECT_TRUE(child<QLabel>("connected_since")->text().startsWith(utf8("Since ")));
  EXPECT_TRUE(child<QPushButton>("disconnect")->isEnabled());
  const std::string token = phone.reconnect_token();

  // The tray's share items reach the run's publisher: with a phone paired there is no code to share.
  QList<QAction*> menu = window->tray_menu()->actions();
  menu[1]->trigger();  // "Pair through ChatGPT…"
  EXPECT_TRUE(eventually([&] { return child<QLabel>("cloud_status")->text() == utf8(kCloudUnavailable); }));
  menu[2]->trigger();  // "Stop ChatGPT sharing"
  EXPECT_TRUE(eventually([&] { return child<QLabel>("cloud_status")->text() == utf8(kCloudStopped); }));

  child<QPushButton>("disconnect")->click();
  EXPECT_EQ(questions.size(), 1u);  // asked before forgetting
  ASSERT_TRUE(eventually([&] { return phone.done(); }));
  EXPECT_EQ(phone.close_code(), ws::kNormal);
  ASSERT_TRUE(eventually([&] { return !window->invitation().empty() && window->invitation() != first; }));
  EXPECT_TRUE(child<QPushButton>("copy")->isEnabled());
  // The phone was forgotten: its reconnect token no longer opens the receiver.
  EXPECT_FALSE(reconnect_accepted(window->invitation(), token));
  EXPECT_TRUE(eventually([&] { return status().contains(utf8("ready to pair"), Qt::CaseInsensitive); }));
}

TEST_F(RunFixture, RestartHereMovesTheRunAndRefusesAPublicAddress) {
  ASSERT_TRUE(start());
  const std::string first = window->invitation();
  child<QComboBox>("address")->setEditText(utf8("8.8.8.8"));
  child<QPushButton>("restart")->click();
  EXPECT_EQ(status(), utf8(kChoosePrivateAddress));
  eventually([] { return false; }, 0.5);
  EXPECT_TRUE(runtime->alive());
  EXPECT_EQ(window->invitation(), first);
  EXPECT_EQ(args.address, "10.77.0.1");

  child<QComboBox>("address")->setEditText(utf8("10.77.0.2"));
  child<QPushButton>("restart")->click();
  EXPECT_EQ(status(), utf8(kRestarting));
  ASSERT_TRUE(eventually([&] {
    const std::string& link = window->invitation();
    return !link.empty() && parse_invitation(link).host == "10.77.0.2";
  }));
  EXPECT_TRUE(runtime->alive());
  EXPECT_FALSE(window->restarting());
  // The same identity and the saved port survive the restart.
  EXPECT_EQ(parse_invitation(window->invitation()).pin, parse_invitation(first).pin);
  EXPECT_EQ(parse_invitation(window->invitation()).port, parse_invitation(first).port);
  EXPECT_TRUE(eventually([&] { return status().contains(utf8("ready to pair"), Qt::CaseInsensitive); }));
}

TEST_F(RunFixture, SyncSwitchReachesTheRunningServer) {
  args.wow_dirs = {scratch / "wow"};
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return child<QLabel>("sync_label")->text() == utf8("ConsolePort: waiting for /reload"); }));
  child<QCheckBox>("sync_enabled")->setChecked(false);
  EXPECT_TRUE(eventually([&] { return child<QLabel>("sync_label")->text() == utf8("ConsolePort sync off"); }));
  child<QCheckBox>("sync_enabled")->setChecked(true);
  EXPECT_TRUE(eventually([&] { return child<QLabel>("sync_label")->text() == utf8("ConsolePort: waiting for /reload"); }));
}

// The whole windowed mode as main runs it: the menu's Quit releases everything and ends the
// application, with the phone told that the receiver is going away.
TEST(WindowedMode, QuitFromTheTrayMenuReleasesAndEnds) {
  ScratchDir scratch("corvane-desktop-quit");
  Args args;
  args.data_dir = scratch / "data";
  args.address = "10.77.0.1";
  args.dry_run = true;
  json::Object settings;
  std::unique_ptr<Phone> phone;
  QString releasing;
  QTimer::singleShot(0, [&] {
    Window* window = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* w = qobject_cast<Window*>(top)) window = w;
    }
    if (!window) {
      ADD_FAILURE() << "no window";
      QApplication::quit();
      return;
    }
    if (eventually([&] { return !window->invitation().empty(); })) {
      phone = std::make_unique<Phone>(window->invitation(), 1);
      EXPECT_TRUE(eventually([&] { return phone->paired(); }));
    }
    window->tray_menu()->actions().back()->trigger();  // "Quit Corvane Receiver"
    releasing = window->findChild<QLabel*>(QStringLiteral("status"))->text();
  });
  EXPECT_EQ(run_gui(args, settings), 0);
  EXPECT_EQ(releasing, utf8(kReleasing));
  ASSERT_TRUE(phone);
  ASSERT_TRUE(eventually([&] { return phone->done(); }));
  EXPECT_EQ(phone->close_code(), ws::kGoingAway);
  EXPECT_FALSE(fs::exists(args.data_dir / "profiles" / "pairing-code.json"));
  EXPECT_NO_THROW(DirectoryLock{args.data_dir});  // released
}

TEST(NoSystemBus, TheMonitorStaysSilent) {
  ASSERT_FALSE(QDBusConnection::systemBus().isConnected());
  int releases = 0;
  QWidget parent;
  PowerMonitor monitor([&] { ++releases; }, &parent);
  eventually([] { return false; }, 0.2);
  EXPECT_EQ(releases, 0);
}

// ---- Suspend through a private system bus ---------------------------------------------------------

// The stand-in login manager, started for one test and stopped by its process id.
class FakeLogin {
 public:
  FakeLogin() {
    const char* script = std::getenv("CORVANE_FAKE_LOGIN1");
    if (!script) throw std::runtime_error("CORVANE_FAKE_LOGIN1 is not set");
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char python[] = "/usr/bin/python3";
    std::string path = script;
    char* argv[] = {python, path.data(), nullptr};
    if (posix_spawn(&pid_, python, &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (line() != "ready") throw std::runtime_error("the fake login manager did not start");
  }
  ~FakeLogin() {
    std::fclose(to_);
    std::fclose(from_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Emits PrepareForSleep(sleeping) and waits until it has left.
  void prepare_for_sleep(bool sleeping) {
    std::fputs(sleeping ? "true\n" : "false\n", to_);
    std::fflush(to_);
    EXPECT_EQ(line(), "sent");
  }

 private:
  std::string line() {
    char buffer[64] = {};
    if (!std::fgets(buffer, sizeof buffer, from_)) return {};
    std::string text = buffer;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

TEST(Suspend, PrepareForSleepTrueThenFalseEachReleaseOnce) {
  ASSERT_TRUE(QDBusConnection::systemBus().isConnected());
  FakeLogin login;
  int releases = 0;
  QWidget parent;
  PowerMonitor monitor([&] { ++releases; }, &parent);
  login.prepare_for_sleep(true);
  EXPECT_TRUE(eventually([&] { return releases == 1; }));
  login.prepare_for_sleep(false);
  EXPECT_TRUE(eventually([&] { return releases == 2; }));
  eventually([] { return false; }, 0.2);
  EXPECT_EQ(releases, 2);
}

TEST_F(RunFixture, SuspendDisconnectsThePhoneAndReleasesThePad) {
  ASSERT_TRUE(QDBusConnection::systemBus().isConnected());
  FakeLogin login;
  ASSERT_TRUE(start());
  const std::string first = window->invitation();
  Phone phone(first, 4096);
  ASSERT_TRUE(eventually([&] { return phone.paired() && !output_neutral(); })) << phone.failure();

  login.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return phone.done(); }));
  EXPECT_EQ(phone.close_code(), ws::kNormal);
  EXPECT_TRUE(output_neutral());
  ASSERT_TRUE(eventually([&] { return !window->invitation().empty(); }));
  // Not forgotten: the phone may come back with its token after the resume.
  const std::string offered = window->invitation();
  login.prepare_for_sleep(false);  // no phone now: a fresh invitation
  EXPECT_TRUE(eventually([&] { return window->invitation() != offered && !window->invitation().empty(); }));
  EXPECT_TRUE(reconnect_accepted(window->invitation(), phone.reconnect_token()));
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The packaged profiles lie in bin/, beside the receiver, not beside this test.
  corvane::set_builtin_profiles_path(std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                     "bin" / "BuiltInProfiles.json");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
