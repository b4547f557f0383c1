// A desktop notification: through the session's notification server where there is one, else as
// the tray icon's own message.
#pragma once

#include <QString>

class QSystemTrayIcon;

namespace corvane {

void desktop_notify(QSystemTrayIcon* tray, const QString& title, const QString& body);

}  // namespace corvane
