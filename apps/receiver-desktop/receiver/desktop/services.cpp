// The desktop services of the running product.
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

#include "receiver/base/paths.hpp"
#include "receiver/desktop/addresses.hpp"
#include "receiver/install/install.hpp"
#include "receiver/desktop/window.hpp"

namespace corvane {

DesktopServices default_services() {
  DesktopServices services;
  services.choose_folder = [](QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent, QString::fromUtf8("Choose your World of Warcraft folder"),
                                             QString(), QFileDialog::ShowDirsOnly);
  };
  services.autostart_enabled = autostart_enabled;
  services.set_autostart = [](bool enabled, bool dry_run) { set_autostart(enabled, dry_run); };
  services.autostart_stable = [] { return stable_launch_command() != launch_command(); };
  services.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  services.interface_addresses = interface_addresses;
  services.confirm = [](QWidget* parent, const QString& title, const QString& question) {
    return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Yes;
  };
  services.package_dir = QString::fromStdU16String(executable_folder().u16string());
  return services;
}

}  // namespace corvane
