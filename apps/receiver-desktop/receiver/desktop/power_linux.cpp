#include <QDBusConnection>
#include <QString>

#include "receiver/desktop/power.hpp"

namespace corvane {

void PowerMonitor::install() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  // The subscription names the service, so only the name's owner is heard; it ends with this object.
  bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
              QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
              SLOT(sleep_changed(bool)));
}

void PowerMonitor::close() {}

}  // namespace corvane
