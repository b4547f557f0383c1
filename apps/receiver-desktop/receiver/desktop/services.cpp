// The desktop services of the running product.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>

#include "receiver/base/errors.hpp"
#include "receiver/desktop/addresses.hpp"
#include "receiver/desktop/window.hpp"

namespace corvane {

namespace {

// Start at sign-in belongs to the per-user installation; until that is part of the build, the box
// shows off and switching it reports that it could not be changed.
bool startup_enabled() { return false; }

void switch_startup(bool) { throw RuntimeFailure("Start at sign-in is not in this build yet."); }

}  // namespace

DesktopServices default_services() {
  DesktopServices services;
  services.choose_folder = [](QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent, QString::fromUtf8("Choose your World of Warcraft folder"),
                                             QString(), QFileDialog::ShowDirsOnly);
  };
  services.autostart_enabled = startup_enabled;
  services.set_autostart = switch_startup;
  services.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  services.interface_addresses = interface_addresses;
  services.package_dir = QCoreApplication::applicationDirPath();
  return services;
}

}  // namespace corvane
