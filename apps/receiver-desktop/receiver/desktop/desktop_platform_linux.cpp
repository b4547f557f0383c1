#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QList>

#include "receiver/base/errors.hpp"
#include "receiver/desktop/desktop_platform.hpp"

namespace corvane::desktop_platform {

namespace {

bool x_display_opens() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool usable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return usable;
}

bool wayland_usable() {
  const QByteArray session = qgetenv("XDG_SESSION_TYPE");
  if (!qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && session != "wayland") return false;
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
  return !platforms.entryList({QStringLiteral("libqwayland*")}, QDir::Files).isEmpty();
}

// The platforms the toolkit will try, in its order: QT_QPA_PLATFORM's list, else Wayland in a
// Wayland session and then X11.
QList<QByteArray> candidate_platforms() {
  const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
  if (!chosen.isEmpty()) return chosen.split(';');
  QList<QByteArray> order;
  if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland") order << "wayland";
  order << "xcb";
  return order;
}

}  // namespace

void require_display() {
  for (const QByteArray& candidate : candidate_platforms()) {
    const QByteArray name = candidate.split(':').first().trimmed();
    if (name.isEmpty()) continue;
    if (name == "xcb") {
      if (x_display_opens()) return;
    } else if (name.startsWith("wayland")) {
      if (wayland_usable()) return;
    } else {
      return;  // offscreen, vnc, eglfs and the like need no display server
    }
  }
  throw RuntimeFailure(kNoDisplay);
}

QUrl driver_setup_target(const QString& package_dir) {
  return QUrl::fromLocalFile(package_dir + QStringLiteral("/README.md"));
}

}  // namespace corvane::desktop_platform
