#include "receiver/desktop/window.hpp"

#include <functional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "receiver/app/advice.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/failures.hpp"
#include "receiver/base/paths.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/desktop/addresses.hpp"
#include "receiver/desktop/connected_view.hpp"
#include "receiver/desktop/desktop_platform.hpp"
#include "receiver/desktop/notify.hpp"
#include "receiver/desktop/power.hpp"
#include "receiver/desktop/raise.hpp"
#include "receiver/desktop/sync_row.hpp"
#include "receiver/desktop/tray_state.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/pairing/pairing_image.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// A window action as a slot: a failure of the three families is shown on the status line and goes
// no further. An exception that leaves a Qt slot would end the whole receiver.
template <class Slot>
auto action(Window* window, Slot slot) {
  return [window, slot](auto... arguments) {
    const auto failure = absorb("window action", [&] {
      if constexpr (std::is_invocable_v<Slot, Window*, decltype(arguments)...>) {
        std::invoke(slot, window, arguments...);
      } else {
        std::invoke(slot, window);
      }
    });
    if (failure) window->show_status(QString::fromStdString(*failure));
  };
}

// Wrapping lets a long notice grow downwards instead of widening the window. The parent owns the
// label.
QLabel* wrapped_label(const QString& content, const char* name, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  label->setWordWrap(true);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

QPushButton* button(const char* caption, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

// A missing key or a value that is not a boolean counts as false, so an incomplete record reads as
// not connected.
bool flag(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value && value->is_bool() && value->as_bool();
}

}  // namespace

Window::Window(Runtime& runtime, Args& args, json::Object& settings, DesktopServices services)
    : runtime_(runtime), args_(args), settings_(settings), services_(std::move(services)) {
  setWindowTitle(text("Corvane Receiver"));
  setWindowIcon(QIcon(services_.package_dir + QStringLiteral("/Icon.png")));
  // Within the screen (at a scale factor of 2, 720 points are more than a 1280 x 1024 screen); the
  // column scrolls to what does not fit.
  QSize size(520, 720);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    size = size.boundedTo(screen->availableGeometry().size() - QSize(0, kWindowFrame));
  }
  resize(size);
  address_chosen_ = args_.address.has_value();
  build();
  build_tray();
  show_state();
  connect_runtime();
  power_ = new PowerMonitor([&runtime = runtime_] { runtime.pause_for_sleep(); }, this);
}

Window::~Window() {
  // Power broadcasts after this point reach nothing.
  if (power_) power_->close();
}

QWidget* Window::build_stage(QWidget* parent) {
  stage_ = new QStackedWidget(parent);
  stage_->setObjectName(QStringLiteral("stage"));
  qr_ = new QLabel(text("Waiting for a local Wi-Fi connection"), stage_);
  qr_->setObjectName(QStringLiteral("qr"));
  qr_->setAlignment(Qt::AlignCenter);
  qr_->setMinimumSize(300, 300);
  qr_->setAccessibleName(text("Pairing QR code"));
  stage_->addWidget(qr_);

  connected_view_ = new ConnectedView(stage_);
  connect(connected_view_, &ConnectedView::disconnect_requested, this, [this] { runtime_.disconnect_peer(); });
  connect(connected_view_, &ConnectedView::forget_requested, this, &Window::forget_phone);
  stage_->addWidget(connected_view_);

  auto* failure = new QWidget(stage_);
  failure->setObjectName(QStringLiteral("failure_view"));
  auto* failure_column = new QVBoxLayout(failure);
  failure_column->addStretch(1);
  failure_reason_ = wrapped_label(QString(), "failure_reason", failure);
  failure_reason_->setAlignment(Qt::AlignCenter);
  failure_reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  failure_column->addWidget(failure_reason_);
  failure_action_ = button("Try again", "failure_action", failure);
  connect(failure_action_, &QPushButton::clicked, this, &Window::run_failure_action);
  failure_column->addWidget(failure_action_, 0, Qt::AlignHCenter);
  failure_column->addStretch(1);
  stage_->addWidget(failure);
  return stage_;
}

void Window::build_heading(QWidget* central, QVBoxLayout* column) {
  if (args_.dry_run) {
    QLabel* banner = wrapped_label(text(kTestModeBanner), "test_banner", central);
    banner->setStyleSheet(QStringLiteral("background:#fff3cd; color:#664d03; border:1px solid #e0b000;"
                                         "border-radius:4px; padding:6px;"));
    column->addWidget(banner);
  }

  title_ = new QLabel(text("Pair your phone"), central);
  title_->setObjectName(QStringLiteral("title"));
  QFont title_font = title_->font();
  title_font.setPointSize(22);
  title_font.setBold(true);
  title_->setFont(title_font);
  column->addWidget(title_);

  instructions_ = wrapped_label(
      text("Open Corvane on your phone and scan this code.\nKeep both devices on the same Wi-Fi."), "instructions",
      central);
  column->addWidget(instructions_);

  status_ = wrapped_label(text("Starting receiver…"), "status", central);
  column->addWidget(status_);
  notice_ = wrapped_label(QString(), "notice", central);
  notice_->hide();
  column->addWidget(notice_);

  QPushButton* driver = button("Gamepad driver setup…", "driver_setup", central);
  connect(driver, &QPushButton::clicked, this, action(this, &Window::setup_driver));
  column->addWidget(driver);
}

void Window::build_pairing_buttons(QWidget* central, QVBoxLayout* column) {
  auto* link_row = new QHBoxLayout();
  copy_ = button("Copy pairing link", "copy", central);
  copy_->setEnabled(false);
  connect(copy_, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(QString::fromStdString(invitation_)); });
  forget_ = button("Forget phone and pair again…", "disconnect", central);
  forget_->setEnabled(false);
  connect(forget_, &QPushButton::clicked, this, &Window::forget_phone);
  link_row->addWidget(copy_);
  link_row->addWidget(forget_);
  column->addLayout(link_row);

  cloud_status_ = wrapped_label(text("ChatGPT pairing is off"), "cloud_status", central);
  column->addWidget(cloud_status_);

  auto* share_row = new QHBoxLayout();
  share_ = button("Pair through ChatGPT…", "share", central);
  connect(share_, &QPushButton::clicked, this, [this] { runtime_.share(); });
  unshare_ = button("Stop sharing", "unshare", central);
  connect(unshare_, &QPushButton::clicked, this, [this] { runtime_.unshare(); });
  share_row->addWidget(share_);
  share_row->addWidget(unshare_);
  column->addLayout(share_row);
}

void Window::build_address_row(QWidget* central, QVBoxLayout* column) {
  auto* address_row = new QHBoxLayout();
  auto* address_label = new QLabel(text("Wi-Fi address"), central);
  address_ = new QComboBox(central);
  address_->setObjectName(QStringLiteral("address"));
  address_->setEditable(true);
  address_->setAccessibleName(text("Wi-Fi address"));
  address_label->setBuddy(address_);
  for (const std::string& address : wifi_addresses(services_.interface_addresses())) {
    address_->addItem(QString::fromStdString(address));
  }
  // The address the next run will use, listed or not; else the first one listed.
  if (args_.address) {
    address_->setCurrentText(QString::fromStdString(*args_.address));
  } else if (address_->count() > 0) {
    address_->setCurrentIndex(0);
  }
  QPushButton* restart_here = button("Restart here", "restart", central);
  connect(restart_here, &QPushButton::clicked, this, action(this, &Window::restart));
  address_row->addWidget(address_label);
  address_row->addWidget(address_, 1);
  address_row->addWidget(restart_here);
  column->addLayout(address_row);
}

void Window::build_startup(QWidget* central, QVBoxLayout* column) {
  startup_ = new QCheckBox(text("Start when I sign in"), central);
  startup_->setObjectName(QStringLiteral("startup"));
  bool autostart = false;  // unreadable: shown as off
  absorb("start at sign-in state", [&] { autostart = services_.autostart_enabled(); });
  startup_->setChecked(autostart);
  connect(startup_, &QCheckBox::toggled, this, action(this, &Window::change_startup));
  column->addWidget(startup_);
}

void Window::build() {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("column"));
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  build_heading(central, column);
  column->addWidget(build_stage(central), 1);
  build_pairing_buttons(central, column);

  sync_row_ = new SyncRow(args_, central);
  connect(sync_row_, &SyncRow::enabled_changed, this, action(this, &Window::change_sync));
  connect(sync_row_, &SyncRow::choose_requested, this, action(this, &Window::choose_folder));
  connect(sync_row_, &SyncRow::folders_changed, this, [this] {
    runtime_.sync(sync_roots());
    save_settings();
  });
  column->addWidget(sync_row_);

  build_address_row(central, column);
  build_startup(central, column);

  // On a small or scaled screen the settings stay reachable by scrolling.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(central);
  setCentralWidget(scroll);
}

void Window::build_tray() {
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(text("Corvane Receiver"));
  tray_menu_ = new QMenu(this);
  connect(tray_menu_->addAction(text("Pair phone…")), &QAction::triggered, this, &Window::show_pairing);
  connect(tray_menu_->addAction(text("Pair through ChatGPT…")), &QAction::triggered, this,
          [this] { runtime_.share(); });
  connect(tray_menu_->addAction(text("Stop ChatGPT sharing")), &QAction::triggered, this,
          [this] { runtime_.unshare(); });
  connect(tray_menu_->addAction(text("Forget phone and pair again…")), &QAction::triggered, this,
          &Window::forget_phone);
  connect(tray_menu_->addAction(text("Quit Corvane Receiver")), &QAction::triggered, this, &Window::quit);
  tray_->setContextMenu(tray_menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show_pairing();
  });
  // On X11 asked for even while there is no tray: the toolkit shows the icon once a tray appears.
  if (QSystemTrayIcon::isSystemTrayAvailable() || QGuiApplication::platformName() == QStringLiteral("xcb")) {
    tray_->show();
  }
}

void Window::connect_runtime() {
  Signals* events = &runtime_.events;
  connect(
      events, &Signals::invitation, this, [this](const QString& link) { set_invitation(link.toStdString()); },
      Qt::QueuedConnection);
  connect(events, &Signals::status, this, &Window::set_status, Qt::QueuedConnection);
  connect(
      events, &Signals::cloud, this, [this](const QString& notice) { cloud_status_->setText(notice); },
      Qt::QueuedConnection);
  connect(events, &Signals::error, this, &Window::show_failure, Qt::QueuedConnection);
  connect(
      events, &Signals::notice, this,
      [this](const QString& notice) {
        // A run's notices collect; the next run starts with none.
        notice_->setText(notice_->text().isEmpty() ? notice : notice_->text() + QStringLiteral("\n") + notice);
        notice_->show();
      },
      Qt::QueuedConnection);
  connect(events, &Signals::finished, this, &Window::finished, Qt::QueuedConnection);
}

void Window::show_status(const QString& line) {
  held_ = line;
  state_key_ = state_key();
  status_->setText(line);
}

void Window::set_invitation(const std::string& link) {
  const bool same = link == invitation_ && !link.empty();
  invitation_ = link;
  if (!link.empty()) failure_.clear();
  copy_->setEnabled(!link.empty());
  share_->setEnabled(!link.empty());
  show_state();
  if (same) return;  // the image is rebuilt only for a new link
  if (link.empty()) {
    qr_->clear();
    qr_->setText(text(kCodeCleared));
    return;
  }
  const std::string png = pairing_png(link);
  QPixmap image;
  image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG");
  // Nearest-neighbour keeps the modules sharp; sized in device pixels so a scaled screen does not
  // blur them again.
  const qreal ratio = devicePixelRatioF();
  const int side = static_cast<int>(kQrSide * ratio);
  QPixmap scaled = image.scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation);
  scaled.setDevicePixelRatio(ratio);
  qr_->setPixmap(scaled);
}

QString Window::state_key() const {
  json::Value shown = record_;
  if (shown.is_object()) shown.as_object().erase("updatedAt");
  return QString::fromStdString(json::compact_utf8(shown)) + failure_;
}

void Window::set_status(const json::Value& record) {
  json::Value shown = record;
  if (shown.is_object()) shown.as_object().erase("updatedAt");
  json::Value before = record_;
  if (before.is_object()) before.as_object().erase("updatedAt");
  if (shown == before) return;  // nothing the window shows has changed
  record_ = record;
  failure_.clear();

  const bool connected = flag(record, "connected");
  const json::Value* phone = record.find("phone");
  phone_ = phone && phone->is_string() ? QString::fromStdString(phone->as_string()) : QString();
  if (connected != connected_) {
    connected_ = connected;
    if (connected) {
      since_ = QDateTime::currentDateTime();
      desktop_notify(tray_, text("Phone connected"),
                     args_.dry_run ? text("Test mode: its input goes nowhere.") : text("The controller is ready."));
    } else {
      desktop_notify(tray_, text("Phone disconnected"),
                     phone_.isEmpty() ? text("Scan the new code to pair a phone.")
                                      : text("It is remembered and will reconnect when Corvane opens on it."));
    }
  }

  sync_row_->set_sync(record.find("sync"));
  show_state();
}

void Window::show_state() {
  const bool test_mode = args_.dry_run;
  QString status;
  if (!failure_.isEmpty()) {
    title_->setText(text("Receiver not running"));
    instructions_->setText(text("It stopped before a phone could connect. The box below says why and what to do."));
    stage_->setCurrentIndex(2);
    status = text(kUnavailablePrefix) + failure_;
  } else if (connected_) {
    title_->setText(text("Phone connected"));
    instructions_->setText(test_mode ? text("Test mode: the phone's input reaches no controller.")
                                     : text("Your phone is the controller now. Closing this window keeps it running."));
    connected_view_->show_phone(phone_, since_, flag(record_, "ready"), flag(record_, "input"), test_mode);
    stage_->setCurrentIndex(1);
    if (test_mode) {
      status = text("Phone connected · test mode: no controller exists");
    } else {
      status = flag(record_, "ready") ? text("Phone connected · controller ready")
                                      : text("Phone connected · controls paused");
    }
  } else {
    const bool away = !phone_.isEmpty();
    title_->setText(away ? text("Phone away") : text("Pair your phone"));
    instructions_->setText(
        away ? text("Phone ") + short_phone_id(phone_) +
                   text(" is remembered and will reconnect when Corvane opens on it on this Wi-Fi.\n"
                        "To pair another phone instead, scan this code with it.")
             : text("Open Corvane on your phone and scan this code.\nKeep both devices on the same Wi-Fi."));
    stage_->setCurrentIndex(0);
    if (record_.is_null()) {
      status = text("Starting receiver…");
    } else {
      status = test_mode ? text("Test mode · ready to pair · code expires in two minutes")
                         : text("Ready to pair · code expires in two minutes");
    }
  }
  const bool running = failure_.isEmpty() && !record_.is_null();
  forget_->setEnabled(running && !phone_.isEmpty());
  unshare_->setEnabled(failure_.isEmpty());
  // A line the user caused stays until the state it was shown in changes.
  if (!held_.isEmpty() && state_key_ == state_key()) {
    status_->setText(held_);
  } else {
    held_.clear();
    status_->setText(status);
  }

  TrayLook look = TrayLook::waiting;
  QString detail;
  if (!failure_.isEmpty()) {
    look = TrayLook::error;
    detail = failure_;
  } else if (connected_) {
    look = TrayLook::connected;
    if (test_mode) detail = text("test mode, no controller");
  } else if (test_mode) {
    look = TrayLook::test_mode;
  }
  if (look != tray_look_ || tray_->toolTip() != tray_tooltip(look, detail)) {
    if (look != tray_look_) tray_->setIcon(tray_icon(windowIcon(), look));
    tray_look_ = look;
    tray_->setToolTip(tray_tooltip(look, detail));
  }
}

void Window::show_failure(const QString& failure) {
  failure_ = failure;
  connected_ = false;
  record_ = json::Value();
  const std::string reason = failure.toStdString();
  QString action;
  switch (failure_kind(reason)) {
    case FailureKind::lock:
      action = text("Show the running receiver");
      break;
    case FailureKind::address:
      action = text("Restart here");
      break;
    case FailureKind::driver:
      action = text("Gamepad driver setup…");
      break;
    case FailureKind::other:
      action = text("Try again");
      break;
  }
  QString advice;
  if (failure_kind(reason) == FailureKind::address) {
    // The fix is the box below: it gets the first private address found, when it holds another.
    const QString tried = address_->currentText();
    try {
      private_ipv4(tried.toStdString());
    } catch (const ValueError&) {
      if (address_->count() > 0) address_->setCurrentIndex(0);
    }
    advice = (tried.isEmpty() ? text("This computer's address") : text("The address ") + tried) +
             text(" is not on a home or office network (10.x, 172.16-31.x, 192.168.x). Choose this computer's "
                  "address on the phone's Wi-Fi in the Wi-Fi address box below, then press Restart here.");
  } else {
    advice = QString::fromStdString(startup_advice(reason, ""));
  }
  failure_reason_->setText(failure + (advice.isEmpty() ? QString() : text("\n\n") + advice));
  failure_action_->setText(action);
  copy_->setEnabled(false);
  share_->setEnabled(false);
  show_state();
}

void Window::run_failure_action() {
  switch (failure_kind(failure_.toStdString())) {
    case FailureKind::lock:
      if (!raise_running_receiver(args_.data_dir)) show_status(text("The running receiver did not answer."));
      break;
    case FailureKind::driver:
      setup_driver();
      break;
    case FailureKind::address:
    case FailureKind::other:
      restart();
      break;
  }
}

void Window::forget_phone() {
  if (phone_.isEmpty()) return;
  const QString question = text("Forget phone ") + short_phone_id(phone_) +
                           text("? It will no longer reconnect by itself; to use it again, scan a new code.");
  if (!services_.confirm(this, text("Forget this phone?"), question)) return;
  runtime_.disconnect();
}

void Window::save_settings() {
  json::Array dirs;
  for (const fs::path& dir : args_.wow_dirs) dirs.emplace_back(to_utf8(dir));  // UTF-8 on every system
  settings_.set("wowDirs", std::move(dirs));
  settings_.set("syncEnabled", sync_row_->enabled());
  // Only an address the user chose: a detected one would fail the next start on another network.
  if (address_chosen_) settings_.set("address", address_->currentText().toStdString());
  // A folder name that is not text (not UTF-8) cannot be written either.
  const auto failure = absorb("settings", [&] {
    create_private_directory(args_.data_dir);
    atomic_json(args_.data_dir / "settings.json", settings_);
  });
  if (failure) show_status(text(kSettingsNotSaved));
}

std::vector<fs::path> Window::sync_roots() const {
  return sync_row_->roots();
}

// The flag in args_ serves the next run and the posted call the current one; with no run attached
// that call is dropped. The box already has its new state when toggled fires, so save_settings()
// stores the new value.
void Window::change_sync(bool enabled) {
  args_.no_consoleport_sync = !enabled;
  runtime_.sync(enabled ? args_.wow_dirs : std::vector<fs::path>{});
  save_settings();
}

void Window::choose_folder() {
  const QString chosen = services_.choose_folder(this);
  if (chosen.isEmpty()) return;
  sync_row_->add_folder(fs::path(chosen.toStdU16String()));  // beside the folders already set
}

void Window::change_startup(bool enabled) {
  // Not absorb: a validation failure (a folder name no desktop entry can hold) goes on to the
  // window action, which shows its own sentence.
  try {
    services_.set_autostart(enabled, args_.dry_run);
    if (enabled && !services_.autostart_stable()) {
      show_status(text(kStartupFromThisFolder));
    } else if (held_ == text(kStartupFromThisFolder)) {  // no longer so
      held_.clear();
      show_state();
    }
  } catch (const std::system_error&) {
    show_status(text(kStartupNotChanged));
  } catch (const RuntimeFailure&) {
    show_status(text(kStartupNotChanged));
  }
}

void Window::setup_driver() {
  const QUrl target = desktop_platform::driver_setup_target(services_.package_dir);
  if (!target.isLocalFile()) {
    services_.open_url(target);
    return;
  }
  // The guide's driver section, readable in a dialog of our own rather than raw Markdown in
  // whatever the desktop opens it with.
  QFile guide(target.toLocalFile());
  QString markdown;
  if (guide.open(QIODevice::ReadOnly)) markdown = QString::fromUtf8(guide.read(1 << 20));
  const qsizetype start = markdown.indexOf(QStringLiteral("\n## Driver set-up"));
  if (start < 0) {
    services_.open_url(target);
    return;
  }
  const qsizetype end = markdown.indexOf(QStringLiteral("\n## "), start + 1);
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("driver_guide"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(text("Gamepad driver setup"));
  auto* column = new QVBoxLayout(dialog);
  auto* page = new QTextBrowser(dialog);
  page->setObjectName(QStringLiteral("driver_steps"));
  page->setMarkdown(markdown.mid(start, end < 0 ? -1 : end - start));
  page->setOpenExternalLinks(true);
  column->addWidget(page);
  auto* where = wrapped_label(text("The whole guide: ") + target.toLocalFile(), "driver_guide_path", dialog);
  where->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(where);
  auto* close = button("Close", "driver_close", dialog);
  connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  column->addWidget(close, 0, Qt::AlignRight);
  dialog->resize(560, 480);
  dialog->show();
}

void Window::restart() {
  std::string address;
  try {
    address = private_ipv4(address_->currentText().toStdString());
  } catch (const ValueError&) {
    show_status(text(kChoosePrivateAddress));
    return;
  }
  args_.address = address;
  address_chosen_ = true;
  failure_.clear();
  save_settings();
  restarting_ = true;
  show_status(text(kRestarting));
  if (runtime_.alive()) {
    runtime_.stop();  // continues in finished()
  } else {
    finished();
  }
}

void Window::finished() {
  // What the ended run showed is no longer so; the next run's first record is news.
  record_ = json::Value();
  connected_ = false;
  if (restarting_) {
    notice_->clear();
    notice_->hide();
  }
  if (quitting_) {
    QCoreApplication::quit();
  } else if (restarting_) {
    restarting_ = false;
    QTimer::singleShot(100, this, [this] { runtime_.start(); });
  }
}

// While a run is alive the application stays up until its end is reported, which gives it time to
// release the controls.
void Window::quit() {
  quitting_ = true;
  show_status(text(kReleasing));
  if (runtime_.alive()) {
    runtime_.stop();  // quits in finished()
  } else {
    QCoreApplication::quit();
  }
}

// The close event itself is never accepted. With a tray icon the window only hides and the run
// goes on; without one, or once quitting, closing goes through quit().
void Window::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (tray_visible() && !quitting_) {
    hide();
  } else {
    quit();
  }
}

void Window::show_pairing() {
  // Clears only the minimized bit and adds the active one; showNormal() then also reveals a window
  // hidden by closeEvent().
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  showNormal();
  raise();
  activateWindow();
}

bool Window::tray_visible() const {
  // isVisible() only tells that show() was called, which on X11 can happen with no tray present,
  // so availability is asked as well. Otherwise closing could hide the window with no icon to
  // bring it back.
  return tray_ && tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace corvane
