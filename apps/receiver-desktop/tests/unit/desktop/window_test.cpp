// The pairing window on Qt's offscreen platform: rows, texts and states, the QR code as a phone
// reads it from the rendered window, the status and sync lines, settings, folder choice, start at
// sign-in, restart and quit flows, and the network thread's failures as the window shows them.
// Runs that need a private network or a system bus are in tests/x11/.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/lock.hpp"
#include "receiver/desktop/addresses.hpp"
#include "receiver/desktop/desktop_platform.hpp"
#include "receiver/desktop/gui.hpp"
#include "receiver/install/install.hpp"
#include "receiver/desktop/runtime.hpp"
#include "receiver/desktop/window.hpp"
#include "receiver/pairing/pairing.hpp"
#include "support/command_output.hpp"
#include "support/qt_events.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Waits on this thread while Qt events are handled, so queued signals and timers can arrive. Given
// a condition that stays false, it serves as a plain pause, long enough for an unwanted event to
// show itself.
bool eventually(const std::function<bool()>& ready, double seconds = 10) {
  return testing::eventually_qt(ready, seconds);
}

QString utf8(const char* s) { return QString::fromUtf8(s); }

// Reads the file again from disk, so a test sees what was written and not what the window holds in
// memory.
json::Value read_json(const fs::path& file) { return json::parse_json(testing::read_bytes(file)); }

// A window on a never-started (or test-started) Runtime, with the desktop's services replaced.
struct WindowFixture : ::testing::Test {
  ScratchDir scratch{"corvane-window"};
  Args args;
  json::Object settings;
  std::vector<bool> autostart_calls;
  std::vector<bool> autostart_dry_runs;
  bool autostart_fails = false;
  std::exception_ptr autostart_failure;  // raised by set_autostart when set
  bool autostart_on = false;
  bool autostart_stable = true;
  QString folder_answer;
  std::vector<QString> questions;
  bool confirm_answer = false;
  std::vector<QUrl> opened;
  // Loopback, link-local and public addresses are mixed in on purpose; two private ones remain for
  // the address box.
  std::vector<std::string> addresses = {"127.0.0.1", "fe80::1", "192.168.1.20", "8.8.8.8", "10.0.0.5"};

  WindowFixture() {
    // The folder is named but not created, so its contents later show whether something was saved.
    args.data_dir = scratch / "data";
    args.dry_run = true;
  }

  DesktopServices services() {
    DesktopServices s;
    s.choose_folder = [this](QWidget*) { return folder_answer; };
    s.autostart_enabled = [this] { return autostart_on; };
    s.set_autostart = [this](bool enabled, bool dry_run) {
      autostart_calls.push_back(enabled);
      autostart_dry_runs.push_back(dry_run);
      if (autostart_fails) throw std::system_error(EACCES, std::generic_category(), "autostart");
      if (autostart_failure) std::rethrow_exception(autostart_failure);
    };
    s.open_url = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    s.interface_addresses = [this] { return addresses; };
    s.autostart_stable = [this] { return autostart_stable; };
    s.confirm = [this](QWidget*, const QString&, const QString& question) {
      questions.push_back(question);
      return confirm_answer;
    };
    const char* bin = std::getenv("CORVANE_BIN");
    s.package_dir = QString::fromUtf8(bin ? bin : ".");
    return s;
  }

  // Built from args, so it comes after it, and before the window, which refers to it and is
  // therefore destroyed first.
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(args);
  std::unique_ptr<Window> window;

  // A second call replaces the window, so widget pointers taken from child before it must not be
  // used afterwards.
  Window& make() {
    window = std::make_unique<Window>(*runtime, args, settings, services());
    return *window;
  }
  template <class W>
  W* child(const char* name) {
    // Finds a widget by object name and type. The names are thus an agreement with the window:
    // renaming an object there breaks tests when they run, not when they are compiled.
    W* w = window->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString status() { return child<QLabel>("status")->text(); }
};

// ---- Layout ---------------------------------------------------------------------------------------

// The texts of the central column's widgets, top to bottom, row by row.
std::vector<std::vector<std::string>> column_texts(QLayout* column) {
  std::vector<std::vector<std::string>> rows;
  auto describe = [](QWidget* w) -> std::string {
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
    if (qobject_cast<QComboBox*>(w)) return "[combo]";
    if (auto* stage = qobject_cast<QStackedWidget*>(w)) {
      auto* page = qobject_cast<QLabel*>(stage->currentWidget());
      return page ? "[stage] " + page->text().toStdString() : "[stage]";
    }
    if (w->objectName() == QStringLiteral("sync_row")) return "[sync row]";  // sync_row_test.cpp
    return "?";
  };
  for (int i = 0; i < column->count(); ++i) {
    QLayoutItem* item = column->itemAt(i);
    std::vector<std::string> row;
    if (item->widget()) {
      row.push_back(describe(item->widget()));
    } else if (QLayout* inner = item->layout()) {
      for (int j = 0; j < inner->count(); ++j) {
        if (inner->itemAt(j)->widget()) row.push_back(describe(inner->itemAt(j)->widget()));
      }
    }
    rows.push_back(row);
  }
  return rows;
}

TEST_F(WindowFixture, RowsTextsAndInitialStates) {
  autostart_on = true;
  Window& w = make();
  EXPECT_EQ(w.windowTitle(), utf8("Corvane Receiver"));
  // 520 x 720, or less on a screen too small for it (the offscreen screen here is 800 x 600).
  const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size() - QSize(0, kWindowFrame);
  EXPECT_EQ(w.size(), QSize(520, 720).boundedTo(room));
  EXPECT_FALSE(w.windowIcon().isNull());

  // The column scrolls where the screen is too small for it.
  ASSERT_NE(qobject_cast<QScrollArea*>(w.centralWidget()), nullptr);
  QLayout* column = child<QWidget>("column")->layout();
  EXPECT_EQ(column->contentsMargins(), QMargins(24, 24, 24, 24));
  EXPECT_EQ(column->spacing(), 12);
  const std::vector<std::vector<std::string>> expected = {
      {kTestModeBanner},
      {"Pair your phone"},
      {"Open Corvane on your phone and scan this code.\nKeep both devices on the same Wi-Fi."},
      {"Starting receiver…"},
      {""},
      {"Gamepad driver setup…"},
      {"[stage] Waiting for a local Wi-Fi connection"},
      {"Copy pairing link", "Forget phone and pair again…"},
      {"ChatGPT pairing is off"},
      {"Pair through ChatGPT…", "Stop sharing"},
      {"[sync row]"},
      {"Wi-Fi address", "[combo]", "Restart here"},
      {"Start when I sign in"},
  };
  EXPECT_EQ(column_texts(column), expected);

  auto* title = qobject_cast<QLabel*>(column->itemAt(1)->widget());
  EXPECT_EQ(title->font().pointSize(), 22);
  EXPECT_TRUE(title->font().bold());
  auto* qr = child<QLabel>("qr");
  EXPECT_EQ(qr->minimumSize(), QSize(300, 300));
  EXPECT_EQ(qr->alignment(), Qt::AlignCenter);
  EXPECT_FALSE(qr->accessibleName().isEmpty());
  EXPECT_EQ(static_cast<QBoxLayout*>(column)->stretch(6), 1);  // the QR row takes the spare height
  EXPECT_FALSE(child<QLabel>("notice")->isVisibleTo(&w));
  for (const char* name : {"status", "cloud_status", "sync_label"}) EXPECT_TRUE(child<QLabel>(name)->wordWrap());

  EXPECT_FALSE(child<QPushButton>("copy")->isEnabled());
  EXPECT_TRUE(child<QPushButton>("share")->isEnabled());
  EXPECT_FALSE(child<QPushButton>("disconnect")->isEnabled());  // no phone to forget
  EXPECT_TRUE(child<QCheckBox>("sync_enabled")->isChecked());
  EXPECT_TRUE(child<QCheckBox>("startup")->isChecked());
  EXPECT_TRUE(child<QComboBox>("address")->isEditable());

  EXPECT_EQ(w.tray()->toolTip(), utf8("Corvane Receiver\nTest mode: no controller"));
  std::vector<std::string> items;
  for (QAction* action : w.tray_menu()->actions()) {
    items.push_back(action->text().toStdString());
    EXPECT_TRUE(action->isEnabled());
  }
  EXPECT_EQ(items, (std::vector<std::string>{"Pair phone…", "Pair through ChatGPT…", "Stop ChatGPT sharing",
                                             "Forget phone and pair again…", "Quit Corvane Receiver"}));
  // Building the window switched nothing.
  EXPECT_TRUE(autostart_calls.empty());
  EXPECT_FALSE(fs::exists(args.data_dir / "settings.json"));
}

TEST_F(WindowFixture, SyncBoxFollowsTheNoSyncSwitch) {
  args.no_consoleport_sync = true;
  args.dry_run = false;
  make();
  EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("test_banner")), nullptr);  // only in test mode
  EXPECT_EQ(window->tray()->toolTip(), utf8("Corvane Receiver\nWaiting for a phone to pair"));
  EXPECT_FALSE(child<QCheckBox>("sync_enabled")->isChecked());
  EXPECT_FALSE(child<QCheckBox>("startup")->isChecked());
}

TEST(WifiAddresses, PrivateIpv4InSystemOrderOnce) {
  EXPECT_EQ(wifi_addresses({"127.0.0.1", "::1", "fe80::1%eth0", "192.168.1.20", "8.8.8.8", "10.0.0.5", "192.168.1.20",
                            "172.16.0.1", "172.32.0.1", "100.64.0.1", "not an address"}),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "172.16.0.1"}));
  EXPECT_TRUE(wifi_addresses({}).empty());
  // The machine's own list goes through the same filter (whatever it holds here).
  for (const std::string& address : wifi_addresses(interface_addresses())) EXPECT_NO_THROW(private_ipv4(address));
}

TEST_F(WindowFixture, AddressBoxShowsTheGivenAddressListedOrNot) {
  make();
  auto* box = child<QComboBox>("address");
  // Of the fixture's five addresses, the two private ones are left, in their original order.
  ASSERT_EQ(box->count(), 2);
  EXPECT_EQ(box->itemText(0), utf8("192.168.1.20"));
  EXPECT_EQ(box->itemText(1), utf8("10.0.0.5"));
  EXPECT_EQ(box->currentText(), utf8("192.168.1.20"));

  args.address = "172.20.0.9";  // saved or given, not among the interfaces
  make();
  EXPECT_EQ(child<QComboBox>("address")->currentText(), utf8("172.20.0.9"));

  // With no interface to offer and no address given, the box stays empty and does not make one up.
  addresses.clear();
  args.address.reset();
  make();
  EXPECT_EQ(child<QComboBox>("address")->currentText(), QString());
}

// ---- Invitation and status ----------------------------------------------------------------------

TEST_F(WindowFixture, InvitationQrDecodesFromTheRenderedWindowAndClears) {
  Window& w = make();
  w.show();
  const std::string link = Invitation("192.168.1.2", 8765, std::string(64, 'a')).renew();
  w.set_invitation(link);
  EXPECT_EQ(w.invitation(), link);
  EXPECT_TRUE(child<QPushButton>("copy")->isEnabled());
  EXPECT_TRUE(child<QPushButton>("share")->isEnabled());
  const QPixmap shown = child<QLabel>("qr")->pixmap();
  // The longer side is compared, so the code fills its intended size whatever the label's own
  // shape is.
  EXPECT_EQ(std::max(shown.width(), shown.height()), kQrSide);

  const fs::path shot = scratch / "window.png";
  // The whole window is rendered to a picture and scanned from there, so a code that is cut off,
  // too small or badly scaled fails here even when its data is right.
  ASSERT_TRUE(w.grab().save(QString::fromStdString(shot.string())));
  EXPECT_EQ(testing::scanned_text(shot), link);

  child<QPushButton>("copy")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);

  w.set_invitation("");
  EXPECT_TRUE(child<QLabel>("qr")->pixmap().isNull());
  EXPECT_EQ(child<QLabel>("qr")->text(), utf8("Pairing code cleared"));
  EXPECT_FALSE(child<QPushButton>("copy")->isEnabled());
  // Clearing the code also switches sharing off, unlike the state before a first invitation, where
  // it is enabled.
  EXPECT_FALSE(child<QPushButton>("share")->isEnabled());
  // The same file is written again; finding no code in it shows that the old one is no longer
  // painted.
  ASSERT_TRUE(w.grab().save(QString::fromStdString(shot.string())));
  EXPECT_EQ(testing::scanned_text(shot), "");
}

TEST_F(WindowFixture, StatusRecordsSetTheStatusAndSyncLines) {
  args.dry_run = false;
  args.wow_dirs = {"/games/WoW"};
  Window& w = make();
  struct Case {
    json::Value record;
    const char* status;
    const char* sync;
  };
  const Case cases[] = {
      {json::Object{{"connected", true}, {"ready", true}, {"sync", "ConsolePort: synced Thrall"}},
       "Phone connected · controller ready", "ConsolePort: synced Thrall"},
      {json::Object{{"connected", true}, {"ready", false}, {"sync", "ConsolePort: waiting for /reload"}},
       "Phone connected · controls paused", "ConsolePort: waiting for /reload"},
      // Without a text the line still agrees with the checked box and the folder set.
      {json::Object{{"connected", false}, {"ready", true}}, "Ready to pair · code expires in two minutes",
       "ConsolePort: waiting for /reload"},
      {json::Object{{"connected", false}, {"ready", false}, {"sync", 3}}, "Ready to pair · code expires in two minutes",
       "ConsolePort: waiting for /reload"},
  };
  for (const Case& c : cases) {
    w.show_status(utf8(kChoosePrivateAddress));  // a held line gives way when the state changes
    w.set_status(c.record);
    EXPECT_EQ(status(), utf8(c.status));
    EXPECT_EQ(child<QLabel>("sync_label")->text(), utf8(c.sync));
  }
}

TEST_F(WindowFixture, HeldLinesStayWhileOnlyTheTimeChanges) {
  Window& w = make();
  w.set_status(json::Object{{"connected", false}, {"ready", false}, {"updatedAt", 1.0}});
  w.show_status(utf8(kSettingsNotSaved));
  for (double at : {2.0, 3.0, 4.0}) {
    w.set_status(json::Object{{"connected", false}, {"ready", false}, {"updatedAt", at}});
    EXPECT_EQ(status(), utf8(kSettingsNotSaved));
  }
  w.set_status(json::Object{{"connected", true}, {"ready", true}, {"phone", "p1"}, {"updatedAt", 5.0}});
  EXPECT_EQ(status(), utf8("Phone connected · test mode: no controller exists"));
}

// Connected, away, forgotten: what the window, its buttons and the tray say, in test mode and not.
TEST_F(WindowFixture, ConnectedViewAwayPhoneAndForgetting) {
  for (bool test_mode : {false, true}) {
    SCOPED_TRACE(test_mode ? "test mode" : "real controller");
    args.dry_run = test_mode;
    questions.clear();
    Window& w = make();
    w.set_invitation(Invitation("192.168.1.2", 8765, std::string(64, 'a')).renew());
    w.set_status(json::Object{{"connected", false}, {"ready", false}, {"phone", ""}});
    EXPECT_EQ(child<QLabel>("title")->text(), utf8("Pair your phone"));
    EXPECT_EQ(child<QStackedWidget>("stage")->currentWidget(), child<QLabel>("qr"));
    EXPECT_FALSE(child<QPushButton>("disconnect")->isEnabled());

    w.set_status(json::Object{{"connected", true}, {"ready", true}, {"input", true}, {"phone", "phone-1234567890"}});
    EXPECT_EQ(child<QLabel>("title")->text(), utf8("Phone connected"));
    EXPECT_EQ(child<QStackedWidget>("stage")->currentWidget(), child<QWidget>("connected_view"));
    EXPECT_EQ(child<QLabel>("connected_phone")->text(), utf8("Phone phone-12… connected"));
    EXPECT_THAT(child<QLabel>("connected_since")->text().toStdString(), ::testing::StartsWith("Since "));
    EXPECT_THAT(child<QLabel>("connected_input")->text().toStdString(), ::testing::StartsWith("Input arriving"));
    EXPECT_EQ(status(), test_mode ? utf8("Phone connected · test mode: no controller exists")
                                  : utf8("Phone connected · controller ready"));
    EXPECT_EQ(w.tray()->toolTip(), test_mode ? utf8("Corvane Receiver\nPhone connected: test mode, no controller")
                                             : utf8("Corvane Receiver\nPhone connected"));
    w.set_status(json::Object{{"connected", true}, {"ready", true}, {"input", false}, {"phone", "phone-1234567890"}});
    EXPECT_THAT(child<QLabel>("connected_input")->text().toStdString(), ::testing::StartsWith("Connected, no input"));

    // Away: remembered, with the code still on offer for another phone.
    w.set_status(json::Object{{"connected", false}, {"ready", false}, {"phone", "phone-1234567890"}});
    EXPECT_EQ(child<QLabel>("title")->text(), utf8("Phone away"));
    EXPECT_THAT(child<QLabel>("instructions")->text().toStdString(), ::testing::HasSubstr("will reconnect"));
    EXPECT_EQ(child<QStackedWidget>("stage")->currentWidget(), child<QLabel>("qr"));
    EXPECT_TRUE(child<QPushButton>("disconnect")->isEnabled());

    // Forgetting asks first; a cancelled question changes nothing.
    confirm_answer = false;
    child<QPushButton>("disconnect")->click();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_THAT(questions[0].toStdString(), ::testing::HasSubstr("phone-12"));
  }
}

// Each failure: its reason and advice in the box, one action, and what needs a run disabled.
TEST_F(WindowFixture, FailuresShowTheirReasonAndOneAction) {
  struct Case {
    const char* failure;
    const char* action;
    const char* advice;  // a part of the advice
  };
  const Case cases[] = {
      {"Another receiver is already using this data directory", "Show the running receiver", "running already"},
      {"Choose an RFC1918 IPv4 address on the phone Wi-Fi network", "Restart here", "Wi-Fi address box"},
      {"Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux.",
       "Gamepad driver setup…", "Driver set-up"},
      {"Cannot listen on 192.168.1.2 port 9: Permission denied", "Try again", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    Window& w = make();
    w.set_invitation(Invitation("192.168.1.2", 8765, std::string(64, 'a')).renew());
    Q_EMIT runtime->events.error(utf8(c.failure));
    QCoreApplication::processEvents();
    EXPECT_EQ(child<QStackedWidget>("stage")->currentWidget(), child<QWidget>("failure_view"));
    EXPECT_THAT(child<QLabel>("failure_reason")->text().toStdString(),
                ::testing::AllOf(::testing::HasSubstr(c.failure), ::testing::HasSubstr(c.advice)));
    EXPECT_EQ(child<QPushButton>("failure_action")->text(), utf8(c.action));
    EXPECT_EQ(status(), utf8(kUnavailablePrefix) + utf8(c.failure));
    EXPECT_EQ(child<QLabel>("title")->text(), utf8("Receiver not running"));
    for (const char* name : {"copy", "share", "unshare", "disconnect"}) EXPECT_FALSE(child<QPushButton>(name)->isEnabled()) << name;
    EXPECT_THAT(w.tray()->toolTip().toStdString(), ::testing::HasSubstr(c.failure));
  }
}

// What the run chose or found for the user stays on its line while the run lasts.
TEST_F(WindowFixture, NoticesCollectForTheRun) {
  make();
  Q_EMIT runtime->events.notice(utf8("Port 4000 is taken by another program"));
  Q_EMIT runtime->events.notice(utf8("ConsolePort: the WoW folder /x does not exist"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(child<QLabel>("notice")->isVisibleTo(window.get()));
  EXPECT_EQ(child<QLabel>("notice")->text(),
            utf8("Port 4000 is taken by another program\nConsolePort: the WoW folder /x does not exist"));
  window->set_status(json::Object{{"connected", false}, {"ready", false}});
  EXPECT_TRUE(child<QLabel>("notice")->text().startsWith(utf8("Port 4000")));
}

// After an address failure the box holds a private address, so that Restart here is the fix.
TEST_F(WindowFixture, AnAddressFailurePutsAPrivateAddressInTheBox) {
  args.address = "8.8.8.8";
  make();
  ASSERT_EQ(child<QComboBox>("address")->currentText(), utf8("8.8.8.8"));
  Q_EMIT runtime->events.error(utf8("Choose an RFC1918 IPv4 address on the phone Wi-Fi network"));
  QCoreApplication::processEvents();
  EXPECT_EQ(child<QComboBox>("address")->currentText(), utf8("192.168.1.20"));
  EXPECT_THAT(child<QLabel>("failure_reason")->text().toStdString(),
              ::testing::AllOf(::testing::HasSubstr("8.8.8.8"), ::testing::HasSubstr("Restart here")));
}

// ---- Settings, sync and folders -----------------------------------------------------------------

TEST_F(WindowFixture, SavingKeepsUnknownKeysAndWritesAtomically) {
  settings = json::Object{{"theme", "dark"}, {"nested", json::Object{{"a", 1}}}, {"syncEnabled", true}};
  args.wow_dirs = {"/games/WoW"};
  args.address = "192.168.5.5";  // chosen by the user (--address, or saved before)
  Window& w = make();
  child<QComboBox>("address")->setEditText(utf8("not validated here"));
  w.save_settings();
  const fs::path file = args.data_dir / "settings.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(args.data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(args.data_dir / "settings.json.tmp"));
  const json::Value saved = read_json(file);
  EXPECT_EQ(saved, json::Value(json::Object{{"address", "not validated here"},
                                            {"nested", json::Object{{"a", 1}}},
                                            {"syncEnabled", true},
                                            {"theme", "dark"},
                                            {"wowDirs", json::Array{"/games/WoW"}}}));
  // The atomic writer's form: sorted keys with ", " and ": ".
  EXPECT_THAT(testing::read_bytes(file), ::testing::HasSubstr("\"address\": \"not validated here\", "));
  EXPECT_EQ(status(), utf8("Starting receiver…"));
}

// Settings saved for another reason keep a detected address out: on another network it would fail
// every start.
TEST_F(WindowFixture, OnlyAChosenAddressIsSaved) {
  Window& w = make();
  ASSERT_EQ(child<QComboBox>("address")->currentText(), utf8("192.168.1.20"));  // detected, shown
  child<QCheckBox>("sync_enabled")->setChecked(false);
  EXPECT_EQ(read_json(args.data_dir / "settings.json").find("address"), nullptr);
  w.restart();  // the user chose it
  EXPECT_EQ(read_json(args.data_dir / "settings.json").find("address")->as_string(), "192.168.1.20");
}

TEST_F(WindowFixture, UnwritableDataDirectoryShowsTheSettingsSentence) {
  struct Fault {
    const char* name;
    bool needs_permissions;
    std::function<fs::path()> make_dir;
  };
  const Fault faults[] = {
      {"read-only data directory", true,
       [&] {
         // Mode 0500 lets the owner list and enter the folder but not create files in it.
         fs::create_directories(scratch / "ro");
         ::chmod((scratch / "ro").c_str(), 0500);
         return scratch / "ro";
       }},
      {"data directory below a file", false,
       [&] {
         // A regular file stands where a parent folder is needed, so creating the data folder
         // fails for any user, root included.
         testing::write_bytes(scratch / "file", "x");
         return scratch / "file" / "data";
       }},
  };
  for (const Fault& fault : faults) {
    if (fault.needs_permissions && ::geteuid() == 0) continue;  // root writes anyway
    SCOPED_TRACE(fault.name);
    args.data_dir = fault.make_dir();
    make();
    child<QCheckBox>("sync_enabled")->setChecked(false);
    EXPECT_EQ(status(), utf8(kSettingsNotSaved));
    // The new values stay in memory.
    EXPECT_TRUE(args.no_consoleport_sync);
    EXPECT_EQ(settings.at("syncEnabled"), json::Value(false));
    EXPECT_FALSE(fs::exists(args.data_dir / "settings.json"));
  }
}

TEST_F(WindowFixture, SyncSwitchAndFolderChoice) {
  args.wow_dirs = {"/games/one", "/games/two"};  // two folders from the command line
  Window& w = make();
  child<QCheckBox>("sync_enabled")->setChecked(false);
  EXPECT_TRUE(args.no_consoleport_sync);
  EXPECT_EQ(read_json(args.data_dir / "settings.json").find("syncEnabled")->as_bool(), false);

  folder_answer = QString();  // cancelled
  w.choose_folder();
  EXPECT_EQ(args.wow_dirs.size(), 2u);

  // A chosen folder joins those of the command line.
  folder_answer = utf8("/games/World of Warcraft é");
  child<QPushButton>("choose_folder")->click();
  ASSERT_EQ(args.wow_dirs.size(), 3u);
  EXPECT_EQ(args.wow_dirs[2], fs::path(u8"/games/World of Warcraft é"));
  const json::Value saved = read_json(args.data_dir / "settings.json");
  EXPECT_EQ(*saved.find("wowDirs"),
            json::Value(json::Array{"/games/one", "/games/two", "/games/World of Warcraft \u00e9"}));

  child<QCheckBox>("sync_enabled")->setChecked(true);
  EXPECT_FALSE(args.no_consoleport_sync);
  EXPECT_EQ(read_json(args.data_dir / "settings.json").find("syncEnabled")->as_bool(), true);
}

TEST_F(WindowFixture, StartAtSignInSwitchAndItsFailure) {
  make();
  auto* box = child<QCheckBox>("startup");
  box->setChecked(true);
  EXPECT_EQ(autostart_calls, std::vector<bool>{true});
  EXPECT_EQ(autostart_dry_runs, std::vector<bool>{true});  // a dry run starts as a dry run at sign-in
  EXPECT_EQ(status(), utf8("Starting receiver…"));

  // From a folder of its own (a build, an unpacked archive) the window says what that means.
  autostart_stable = false;
  box->setChecked(false);
  EXPECT_EQ(status(), utf8("Starting receiver…"));  // switching off says nothing
  box->setChecked(true);
  EXPECT_EQ(status(), utf8(kStartupFromThisFolder));
  autostart_stable = true;
  box->setChecked(false);
  EXPECT_EQ(status(), utf8("Starting receiver…"));  // the note went with the entry

  autostart_fails = true;
  box->setChecked(true);
  box->setChecked(false);
  EXPECT_EQ(autostart_calls, (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(status(), utf8(kStartupNotChanged));
  EXPECT_FALSE(box->isChecked());  // the user's state stays
}

// A failure of any family in a window action is shown on the status line; none leaves the slot
// (which would end the receiver). The installation refuses a folder whose name holds a line feed.
TEST_F(WindowFixture, EveryFailureOfAWindowActionIsShownNeverFatal) {
  make();
  auto* box = child<QCheckBox>("startup");
  const std::pair<std::exception_ptr, std::string> failures[] = {
      {std::make_exception_ptr(ValueError(kInvalidEntryPath)), kInvalidEntryPath},
      {std::make_exception_ptr(RuntimeFailure("No home folder")), kStartupNotChanged},
  };
  for (const auto& [failure, shown] : failures) {
    SCOPED_TRACE(shown);
    autostart_failure = failure;
    EXPECT_NO_THROW(box->setChecked(!box->isChecked()));
    EXPECT_EQ(status(), utf8(shown.c_str()));
  }
  EXPECT_EQ(autostart_calls.size(), 2u);
}

// The box with the installation's own start at sign-in: the entry appears and goes again.
TEST_F(WindowFixture, StartAtSignInThroughTheInstallation) {
  testing::ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  const fs::path entry = scratch / "config" / "autostart" / "corvane-receiver.desktop";
  Window w(*runtime, args, settings, default_services());
  auto* box = w.findChild<QCheckBox*>(QStringLiteral("startup"));
  EXPECT_FALSE(box->isChecked());
  box->setChecked(true);
  EXPECT_TRUE(fs::exists(entry));
  // This test runs from its build folder, which has no stable command.
  EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("status"))->text(), utf8(kStartupFromThisFolder));
  EXPECT_TRUE(Window(*runtime, args, settings, default_services()).findChild<QCheckBox*>(QStringLiteral("startup"))->isChecked());
  box->setChecked(false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("status"))->text(), utf8("Starting receiver…"));
}

TEST_F(WindowFixture, DriverSetupShowsTheGuidesDriverSection) {
  make();
  child<QPushButton>("driver_setup")->click();
  EXPECT_TRUE(opened.empty());  // not the raw file in whatever handles Markdown
  auto* steps = child<QTextBrowser>("driver_steps");
  ASSERT_NE(steps, nullptr);
  const std::string shown = steps->toPlainText().toStdString();
  EXPECT_THAT(shown, ::testing::StartsWith("Driver set-up"));
  EXPECT_THAT(shown, ::testing::HasSubstr("sudo modprobe uinput"));
  EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("ConsolePort sync")));  // the next section
  EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("```")));
}

// ---- The network side as the window sees it ------------------------------------------------------

TEST_F(WindowFixture, CommandsBeforeARunAttachesAreDropped) {
  make();
  QSignalSpy errors(&runtime->events, &Signals::error);
  for (const char* name : {"disconnect", "share", "unshare"}) child<QPushButton>(name)->click();
  child<QPushButton>("disconnect_phone")->click();
  for (QAction* action : window->tray_menu()->actions()) {
    if (!action->text().startsWith(utf8("Quit")) && !action->text().startsWith(utf8("Pair phone"))) {
      action->trigger();
    }
  }
  runtime->pause_for_sleep();
  runtime->sync({"/games"});
  eventually([] { return false; }, 0.2);
  EXPECT_EQ(errors.count(), 0);
  EXPECT_EQ(status(), utf8("Starting receiver…"));
  EXPECT_EQ(child<QLabel>("cloud_status")->text(), utf8("ChatGPT pairing is off"));
}

TEST_F(WindowFixture, SecondReceiverShowsTheLockMessageAndRestartRetries) {
  DirectoryLock first(args.data_dir);  // another receiver holds this data directory
  args.address = "192.168.77.1";
  Window& w = make();
  // Counted on this thread: the run emits on its own.
  int finished = 0;
  QObject::connect(&runtime->events, &Signals::finished, &w, [&] { ++finished; }, Qt::QueuedConnection);
  runtime->start();
  ASSERT_TRUE(eventually([&] { return finished == 1; }));
  EXPECT_EQ(status(), utf8("Receiver unavailable: Another receiver is already using this data directory"));
  EXPECT_EQ(child<QPushButton>("failure_action")->text(), utf8("Show the running receiver"));
  EXPECT_FALSE(runtime->alive());
  EXPECT_FALSE(w.restarting());

  // A public address: nothing restarts, nothing is saved.
  child<QComboBox>("address")->setEditText(utf8("8.8.8.8"));
  child<QPushButton>("restart")->click();
  EXPECT_EQ(status(), utf8(kChoosePrivateAddress));
  EXPECT_EQ(args.address, "192.168.77.1");
  EXPECT_FALSE(w.restarting());
  EXPECT_FALSE(fs::exists(args.data_dir / "settings.json"));
  eventually([] { return false; }, 0.3);
  EXPECT_EQ(finished, 1);

  // A private one after the failed run: saved, and a new run starts a moment later.
  child<QComboBox>("address")->setEditText(utf8("192.168.77.2"));
  child<QPushButton>("restart")->click();
  EXPECT_EQ(args.address, "192.168.77.2");
  EXPECT_EQ(read_json(args.data_dir / "settings.json").find("address")->as_string(), "192.168.77.2");
  EXPECT_EQ(status(), utf8(kRestarting));
  EXPECT_FALSE(runtime->alive());  // not at once
  ASSERT_TRUE(eventually([&] { return finished == 2; }));
  EXPECT_EQ(status(), utf8("Receiver unavailable: Another receiver is already using this data directory"));
  EXPECT_FALSE(w.restarting());
}

TEST_F(WindowFixture, CloseWithoutATrayQuits) {
  Window& w = make();
  w.show();
  ASSERT_FALSE(w.tray_visible());  // the offscreen platform has no tray
  w.close();
  EXPECT_TRUE(w.quitting());
  EXPECT_EQ(status(), utf8(kReleasing));
  EXPECT_TRUE(w.isVisible());  // the window never closes on its own account
}

// run_gui as main calls it: on a desktop without a tray, --background still shows the window, and
// closing it ends the application once the run has ended.
TEST_F(WindowFixture, BackgroundWithoutATrayStillShowsTheWindow) {
  DirectoryLock first(args.data_dir);  // the run fails at once; the window stays
  args.address = "192.168.77.1";
  args.background = true;
  bool shown = false;
  QString line;
  // run_gui blocks until the application ends, so the checks are put on a timer that fires inside
  // its event loop.
  QTimer::singleShot(300, [&] {
    // run_gui makes a window of its own, which the fixture has no pointer to, so it is looked up
    // among the application's top-level widgets.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* w = qobject_cast<Window*>(top)) {
        shown = w->isVisible();
        // Waits inside the timer's call until the failed run has reported, because the status line
        // still shows an earlier text before that.
        eventually([&] { return w->findChild<QLabel*>(QStringLiteral("status"))->text().startsWith(utf8("Receiver unavailable")); });
        line = w->findChild<QLabel*>(QStringLiteral("status"))->text();
        // With no tray, closing means quitting, and this is what lets run_gui return.
        w->close();
      }
    }
  });
  EXPECT_EQ(run_gui(args, settings), 0);
  EXPECT_TRUE(shown);
  EXPECT_EQ(line, utf8("Receiver unavailable: Another receiver is already using this data directory"));
  EXPECT_EQ(QApplication::applicationName(), utf8("Corvane Receiver"));
  EXPECT_EQ(QApplication::organizationName(), utf8("Corvane"));
  // Qt must not end the application by itself when a window disappears; ending it is left to the
  // quit flow.
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

// ---- The hidden window test ---------------------------------------------------------------------

TEST_F(WindowFixture, SmokeSavesTheWindowWithTheSyntheticCode) {
  // Neither of the two folders exists yet, so smoke has to create them.
  const fs::path shot = scratch / "new" / "folder" / "shot.png";
  ::testing::internal::CaptureStdout();
  smoke(args, shot);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kSmokePass) + "\n");
  const std::string link = testing::scanned_text(shot);
  ASSERT_THAT(link, ::testing::StartsWith("corvane://pair?data="));

  testing::write_bytes(scratch / "a-file", "x");
  ::testing::internal::CaptureStdout();
  try {
    // The parent is a regular file here, so the picture cannot be stored. The empty output further
    // down shows that the pass line is not printed before the picture is saved.
    smoke(args, scratch / "a-file" / "shot.png");
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), kScreenshotFailed);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- No display ---------------------------------------------------------------------------------

TEST(Display, MissingOrUnusableDisplayFailsInsteadOfAborting) {
  // Removes the session's own hints, so that a developer's Wayland desktop cannot make a failing
  // case pass.
  testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  testing::ScopedEnv no_session("XDG_SESSION_TYPE", nullptr);
  struct Case {
    const char* platform;
    const char* display;
    bool fails;
  };
  // A null pointer leaves the variable unset. A list of platforms passes if one of its entries can
  // work: "xcb;offscreen" does, because offscreen needs no display, while "wayland;xcb" finds
  // neither kind.
  const Case cases[] = {
      {nullptr, nullptr, true},      {"xcb", nullptr, true},       {"xcb", ":9999", true},
      {"", "nonsense", true},        {"offscreen", nullptr, false}, {"wayland;xcb", nullptr, true},
      {"xcb;offscreen", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform ? c.platform : "(unset)") + " " + (c.display ? c.display : "(unset)"));
    // Lies over the offscreen setting from main for one pass of the loop and goes away before the
    // next case.
    testing::ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
    testing::ScopedEnv display("DISPLAY", c.display);
    if (c.fails) {
      try {
        desktop_platform::require_display();
        ADD_FAILURE() << "no failure";
      } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(), desktop_platform::kNoDisplay);
      }
    } else {
      EXPECT_NO_THROW(desktop_platform::require_display());
    }
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  // Rendering without an X server; the pixels are those of the X11 platform.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The platform is chosen when this object is built, so the variable has to be set first. The
  // tests share this one application, since Qt allows a single instance at a time and widgets need
  // it to exist.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
