#include "receiver/desktop/desktop_platform.hpp"

namespace corvane::desktop_platform {

// No display check on these systems.
void require_display() {}

QUrl driver_setup_target(const QString& package_dir) {
  return QUrl::fromLocalFile(package_dir + QStringLiteral("/README.md"));
}

}  // namespace corvane::desktop_platform
