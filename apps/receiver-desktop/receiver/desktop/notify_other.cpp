#include <QSystemTrayIcon>

#include "receiver/desktop/notify.hpp"

namespace corvane {

void desktop_notify(QSystemTrayIcon* tray, const QString& title, const QString& body) {
  if (tray && tray->isVisible()) tray->showMessage(title, body, QSystemTrayIcon::Information, 5000);
}

}  // namespace corvane
