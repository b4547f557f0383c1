#include "receiver/desktop/gui.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <QApplication>
#include <QPixmap>
#include <QString>
#include <QTimer>

#include "receiver/app/window_module.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/desktop/desktop_platform.hpp"
#include "receiver/desktop/raise.hpp"
#include "receiver/desktop/runtime.hpp"
#include "receiver/desktop/window.hpp"
#include "receiver/install/install.hpp"
#include "receiver/pairing/pairing.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The application object, created here unless one exists (a test's). Its argc and argv must outlive
// it, hence the static storage.
std::unique_ptr<QApplication> application() {
  if (QApplication::instance()) return nullptr;
  desktop_platform::require_display();
  static int argc = 1;
  static char name[] = "corvane-receiver";
  static char* argv[] = {name, nullptr};
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace

int run_gui(Args& args, json::Object& settings) {
  std::unique_ptr<QApplication> owned = application();
  QApplication::setApplicationName(QStringLiteral("Corvane Receiver"));
  QApplication::setOrganizationName(QStringLiteral("Corvane"));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
  QApplication::setQuitOnLastWindowClosed(false);

  // A second start on the same data directory brings the first one's window to the front instead.
  if (raise_running_receiver(args.data_dir)) {
    std::cout << "Corvane Receiver is running already; its window is in front now.\n" << std::flush;
    return 0;
  }
  Runtime runtime(args);
  int code = 0;
  {
    Window window(runtime, args, settings);
    std::optional<RaiseChannel> channel;
    try {
      create_private_directory(args.data_dir);
      channel.emplace(args.data_dir, [&window] { window.show_pairing(); });
    } catch (const std::system_error&) {  // without the channel a second start shows the lock's message
    }
    const desktop_platform::TerminationRequests termination([&window] { window.quit(); });
    // In the tray only when asked for and a tray is there to bring the window back.
    if (!(args.background && window.tray_visible())) window.show();
    runtime.start();
    code = QApplication::exec();
  }
  // A network thread that does not end in time is let go with what it still uses; the process
  // ending takes it down, and the system releases the device.
  runtime.shutdown(kShutdownLimit);
  return code;
}

void smoke(Args& args, const fs::path& path) {
  std::unique_ptr<QApplication> owned = application();
  Runtime runtime(args);  // never started
  json::Object settings;
  bool saved = false;
  {
    Window window(runtime, args, settings);
    Invitation synthetic("192.168.1.2", 8765, std::string(64, '0'));
    window.set_invitation(synthetic.renew());
    window.show_status(QString::fromUtf8("UI test · synthetic pairing code"));
    window.show();
    QTimer::singleShot(150, &window, [&] {
      std::error_code ignored;
      if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
      const QString file = QString::fromStdU16String(path.u16string());
      saved = window.grab().save(file);
      QApplication::quit();
    });
    QApplication::exec();
  }
  if (!saved) throw RuntimeFailure(kScreenshotFailed);
  std::cout << kSmokePass << "\n" << std::flush;
}

}  // namespace corvane

extern "C" int corvane_run_gui(corvane::Args& args, corvane::json::Object& settings) {
  return corvane::run_gui(args, settings);
}

extern "C" void corvane_smoke(corvane::Args& args, const std::filesystem::path& path) { corvane::smoke(args, path); }
