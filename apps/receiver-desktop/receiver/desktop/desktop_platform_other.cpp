#include "receiver/desktop/desktop_platform.hpp"

namespace corvane::desktop_platform {

// No display check on these systems.
void require_display() {}

QUrl driver_setup_target(const QString& package_dir) {
  return QUrl::fromLocalFile(package_dir + QStringLiteral("/README.md"));
}

// No termination requests to follow on these systems.
struct TerminationRequests::State {};
TerminationRequests::TerminationRequests(std::function<void()>) {}
TerminationRequests::~TerminationRequests() = default;

QString raise_channel_name(const std::filesystem::path& data_dir) {
  return QString::fromStdString((data_dir / "window.sock").string());
}

// The socket lies in the owner-only data directory.
bool same_user_peer(qintptr) { return true; }

}  // namespace corvane::desktop_platform
