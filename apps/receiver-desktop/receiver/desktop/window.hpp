// The pairing window: the QR code, the connection state and the settings, with a tray icon so that
// the receiver keeps running while the window is hidden. Lives on the window's thread; reaches the
// receiver run only through the Runtime.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QMainWindow>
#include <QString>
#include <QUrl>

#include "receiver/app/args.hpp"
#include "receiver/base/json.hpp"
#include "receiver/desktop/runtime.hpp"
#include "receiver/desktop/tray_state.hpp"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QVBoxLayout;

namespace corvane {

class ConnectedView;
class PowerMonitor;
class SyncRow;

// The window's texts that operations put on the status line.
inline constexpr const char* kUnavailablePrefix = "Receiver unavailable: ";
inline constexpr const char* kSettingsNotSaved = "Settings could not be saved. Check data-folder permissions.";
inline constexpr const char* kStartupNotChanged = "Could not change start-at-sign-in. Check installation permissions.";
inline constexpr const char* kStartupFromThisFolder =
    "Start at sign-in runs the receiver from this folder; moving or rebuilding it breaks that. Installed "
    "(--install-user, or the package) it follows the installation.";
inline constexpr const char* kChoosePrivateAddress = "Choose a private IPv4 address on the phone Wi-Fi network.";
inline constexpr const char* kRestarting = "Releasing controls and restarting the receiver…";
inline constexpr const char* kReleasing = "Releasing controls…";
inline constexpr const char* kCodeCleared = "Pairing code cleared";
inline constexpr const char* kTestModeBanner =
    "Test mode (--dry-run): the phone pairs and sends input, but no controller exists and no game sees it.";
inline constexpr int kQrSide = 320;
// Room left on the screen for the window manager's frame.
inline constexpr int kWindowFrame = 48;

// What the window asks of the desktop, replaceable in tests.
struct DesktopServices {
  // The folder dialog: the chosen folder, or "" when cancelled.
  std::function<QString(QWidget* parent)> choose_folder;
  // Start at sign-in. set_autostart fails with std::system_error or RuntimeFailure.
  std::function<bool()> autostart_enabled;
  std::function<void(bool enabled, bool dry_run)> set_autostart;
  // Start at sign-in would go through a command that stays (an installation's), not this folder.
  std::function<bool()> autostart_stable;
  // The desktop's default handler for a web address or a file.
  std::function<bool(const QUrl&)> open_url;
  std::function<std::vector<std::string>()> interface_addresses;
  // Where the packaged Icon.png and README.md lie (the executable's folder).
  QString package_dir;
  // Asks the user to confirm `question`; true when confirmed.
  std::function<bool(QWidget* parent, const QString& title, const QString& question)> confirm;
};

DesktopServices default_services();

class Window : public QMainWindow {
  Q_OBJECT

 public:
  // `settings` is the object read from settings.json; the window changes it in place and writes it
  // back whole. `runtime` and `settings` outlive the window.
  Window(Runtime& runtime, Args& args, json::Object& settings, DesktopServices services = default_services());
  ~Window() override;

  // Shows the link's QR code (empty: clears it) and enables the buttons that need a link.
  void set_invitation(const std::string& link);
  // The status and sync lines from a status record.
  void set_status(const json::Value& record);
  void save_settings();
  void change_sync(bool enabled);
  void change_startup(bool enabled);
  void setup_driver();
  void choose_folder();
  void restart();
  void finished();
  void show_pairing();
  void quit();
  // A line on the status line that stays until the receiver's state changes or the user acts.
  void show_status(const QString& line);
  // The run failed: the reason and its one action instead of the code; what needs a run disabled.
  void show_failure(const QString& failure);
  // Forgets the remembered phone once the user confirms.
  void forget_phone();

  // The tray icon is on screen: shown, and the desktop offers a tray.
  bool tray_visible() const;
  const std::string& invitation() const { return invitation_; }
  bool quitting() const { return quitting_; }
  bool restarting() const { return restarting_; }
  QSystemTrayIcon* tray() const { return tray_; }
  QMenu* tray_menu() const { return tray_menu_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  // The parts of the window's column, top to bottom, each added to `column`.
  void build_heading(QWidget* central, QVBoxLayout* column);  // banner, title, status, driver button
  QWidget* build_stage(QWidget* parent);
  void build_pairing_buttons(QWidget* central, QVBoxLayout* column);  // the link and the cloud share
  void build_address_row(QWidget* central, QVBoxLayout* column);
  void build_startup(QWidget* central, QVBoxLayout* column);
  void build_tray();
  // The title, instructions, stage page, buttons and tray for the state now.
  void show_state();
  void run_failure_action();
  // What a held status line was shown for: the record without its time, and the failure.
  QString state_key() const;
  void connect_runtime();
  std::vector<std::filesystem::path> sync_roots() const;

  Runtime& runtime_;
  Args& args_;
  json::Object& settings_;
  DesktopServices services_;
  PowerMonitor* power_ = nullptr;
  std::string invitation_;
  bool quitting_ = false;
  bool restarting_ = false;

  // The receiver's state as the last status record and failure told it.
  json::Value record_;
  bool connected_ = false;
  QString phone_;        // the remembered phone's id, "" when none
  QDateTime since_;      // when the phone connected
  QString failure_;      // the run's failure, "" while none
  QString held_;         // a line that stays on the status line until the state changes
  QString state_key_;    // what the held line was shown for
  TrayLook tray_look_ = TrayLook::waiting;
  // The user chose the address (Restart here, or --address): only then is it saved.
  bool address_chosen_ = false;

  QLabel* title_ = nullptr;
  QLabel* instructions_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* notice_ = nullptr;
  QStackedWidget* stage_ = nullptr;
  ConnectedView* connected_view_ = nullptr;
  QLabel* failure_reason_ = nullptr;
  QPushButton* failure_action_ = nullptr;
  QPushButton* forget_ = nullptr;
  QPushButton* unshare_ = nullptr;
  QLabel* qr_ = nullptr;
  QPushButton* copy_ = nullptr;
  QLabel* cloud_status_ = nullptr;
  QPushButton* share_ = nullptr;
  SyncRow* sync_row_ = nullptr;
  QComboBox* address_ = nullptr;
  QCheckBox* startup_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
};

}  // namespace corvane
