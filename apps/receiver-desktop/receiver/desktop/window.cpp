#include "receiver/desktop/window.hpp"

#include <system_error>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "receiver/base/errors.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/desktop/addresses.hpp"
#include "receiver/desktop/desktop_platform.hpp"
#include "receiver/desktop/power.hpp"
#include "receiver/desktop/sync_row.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/pairing/pairing_image.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Paths are kept as UTF-8 text in settings.json on every system.
std::string utf8_path(const fs::path& path) {
  const std::u8string bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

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

bool flag(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value && value->is_bool() && value->as_bool();
}

}  // namespace

Window::Window(Runtime& runtime, Args& args, json::Object& settings, DesktopServices services)
    : runtime_(runtime), args_(args), settings_(settings), services_(std::move(services)) {
  setWindowTitle(text("Corvane Receiver"));
  setWindowIcon(QIcon(services_.package_dir + QStringLiteral("/Icon.png")));
  resize(520, 720);
  build();
  build_tray();
  connect_runtime();
  power_ = new PowerMonitor([&runtime = runtime_] { runtime.pause_for_sleep(); }, this);
}

Window::~Window() {
  // Power broadcasts after this point reach nothing.
  if (power_) power_->close();
}

void Window::build() {
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);

  auto* title = new QLabel(text("Pair your phone"), central);
  QFont title_font = title->font();
  title_font.setPointSize(22);
  title_font.setBold(true);
  title->setFont(title_font);
  column->addWidget(title);

  column->addWidget(wrapped_label(
      text("Open Corvane on your phone and scan this code.\nKeep both devices on the same Wi-Fi."), "instructions",
      central));

  status_ = wrapped_label(text("Starting receiver…"), "status", central);
  column->addWidget(status_);

  QPushButton* driver = button("Gamepad driver setup…", "driver_setup", central);
  connect(driver, &QPushButton::clicked, this, &Window::setup_driver);
  column->addWidget(driver);

  qr_ = new QLabel(text("Waiting for a local Wi-Fi connection"), central);
  qr_->setObjectName(QStringLiteral("qr"));
  qr_->setAlignment(Qt::AlignCenter);
  qr_->setMinimumSize(300, 300);
  qr_->setAccessibleName(text("Pairing QR code"));
  column->addWidget(qr_, 1);

  auto* link_row = new QHBoxLayout();
  copy_ = button("Copy pairing link", "copy", central);
  copy_->setEnabled(false);
  connect(copy_, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(QString::fromStdString(invitation_)); });
  QPushButton* disconnect = button("Disconnect and pair again", "disconnect", central);
  connect(disconnect, &QPushButton::clicked, this, [this] { runtime_.disconnect(); });
  link_row->addWidget(copy_);
  link_row->addWidget(disconnect);
  column->addLayout(link_row);

  cloud_status_ = wrapped_label(text("ChatGPT pairing is off"), "cloud_status", central);
  column->addWidget(cloud_status_);

  auto* share_row = new QHBoxLayout();
  share_ = button("Pair through ChatGPT…", "share", central);
  connect(share_, &QPushButton::clicked, this, [this] { runtime_.share(); });
  QPushButton* unshare = button("Stop sharing", "unshare", central);
  connect(unshare, &QPushButton::clicked, this, [this] { runtime_.unshare(); });
  share_row->addWidget(share_);
  share_row->addWidget(unshare);
  column->addLayout(share_row);

  sync_row_ = new SyncRow(args_, central);
  connect(sync_row_, &SyncRow::enabled_changed, this, &Window::change_sync);
  connect(sync_row_, &SyncRow::choose_requested, this, &Window::choose_folder);
  connect(sync_row_, &SyncRow::folders_changed, this, [this] {
    runtime_.sync(sync_roots());
    save_settings();
  });
  column->addWidget(sync_row_);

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
  connect(restart_here, &QPushButton::clicked, this, &Window::restart);
  address_row->addWidget(address_label);
  address_row->addWidget(address_, 1);
  address_row->addWidget(restart_here);
  column->addLayout(address_row);

  startup_ = new QCheckBox(text("Start when I sign in"), central);
  startup_->setObjectName(QStringLiteral("startup"));
  bool autostart = false;
  try {
    autostart = services_.autostart_enabled();
  } catch (const std::system_error&) {  // unreadable: shown as off
  } catch (const RuntimeFailure&) {
  }
  startup_->setChecked(autostart);
  connect(startup_, &QCheckBox::toggled, this, &Window::change_startup);
  column->addWidget(startup_);

  setCentralWidget(central);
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
  connect(tray_menu_->addAction(text("Disconnect and pair again")), &QAction::triggered, this,
          [this] { runtime_.disconnect(); });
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
  connect(
      events, &Signals::error, this, [this](const QString& failure) { show_status(text(kUnavailablePrefix) + failure); },
      Qt::QueuedConnection);
  connect(events, &Signals::finished, this, &Window::finished, Qt::QueuedConnection);
}

void Window::show_status(const QString& line) { status_->setText(line); }

void Window::set_invitation(const std::string& link) {
  invitation_ = link;
  copy_->setEnabled(!link.empty());
  share_->setEnabled(!link.empty());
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

void Window::set_status(const json::Value& record) {
  if (!flag(record, "connected")) {
    show_status(text("Ready to pair · code expires in two minutes"));
  } else if (flag(record, "ready")) {
    show_status(text("Phone connected · controller ready"));
  } else {
    show_status(text("Phone connected · controls paused"));
  }
  sync_row_->set_sync(record.find("sync"));
}

void Window::save_settings() {
  json::Array dirs;
  for (const fs::path& dir : args_.wow_dirs) dirs.emplace_back(utf8_path(dir));
  settings_.set("wowDirs", std::move(dirs));
  settings_.set("syncEnabled", sync_row_->enabled());
  settings_.set("address", address_->currentText().toStdString());
  try {
    create_private_directory(args_.data_dir);
    atomic_json(args_.data_dir / "settings.json", settings_);
  } catch (const std::system_error&) {
    show_status(text(kSettingsNotSaved));
  } catch (const ValueError&) {  // a folder name that is not text (not UTF-8) cannot be written
    show_status(text(kSettingsNotSaved));
  }
}

std::vector<fs::path> Window::sync_roots() const {
  return sync_row_->roots();
}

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
  try {
    services_.set_autostart(enabled);
  } catch (const std::system_error&) {
    show_status(text(kStartupNotChanged));
  } catch (const RuntimeFailure&) {
    show_status(text(kStartupNotChanged));
  }
}

void Window::setup_driver() { services_.open_url(desktop_platform::driver_setup_target(services_.package_dir)); }

void Window::restart() {
  std::string address;
  try {
    address = private_ipv4(address_->currentText().toStdString());
  } catch (const ValueError&) {
    show_status(text(kChoosePrivateAddress));
    return;
  }
  args_.address = address;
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
  if (quitting_) {
    QCoreApplication::quit();
  } else if (restarting_) {
    restarting_ = false;
    QTimer::singleShot(100, this, [this] { runtime_.start(); });
  }
}

void Window::quit() {
  quitting_ = true;
  show_status(text(kReleasing));
  if (runtime_.alive()) {
    runtime_.stop();  // quits in finished()
  } else {
    QCoreApplication::quit();
  }
}

void Window::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (tray_visible() && !quitting_) {
    hide();
  } else {
    quit();
  }
}

void Window::show_pairing() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  showNormal();
  raise();
  activateWindow();
}

bool Window::tray_visible() const {
  return tray_ && tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace corvane
