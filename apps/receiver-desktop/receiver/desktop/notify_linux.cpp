#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "receiver/desktop/notify.hpp"

namespace corvane {

void desktop_notify(QSystemTrayIcon* tray, const QString& title, const QString& body) {
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service)) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                                       service, QStringLiteral("Notify"));
    call << QStringLiteral("Corvane Receiver") << 0u << QStringLiteral("corvane-receiver") << title << body
         << QStringList() << QVariantMap() << 5000;
    // Not awaited: a slow server must not hold the window.
    bus.call(call, QDBus::NoBlock);
    return;
  }
  if (tray && tray->isVisible()) tray->showMessage(title, body, QSystemTrayIcon::Information, 5000);
}

}  // namespace corvane
