#include "receiver/desktop/desktop_platform.hpp"

namespace corvane::desktop_platform {

namespace {

// The ViGEmBus 1.22.0 release, whose installer the guide points to.
constexpr const char* kDriverReleasePage = "https://github.com/nefarius/ViGEmBus/releases/tag/v1.22.0";

}  // namespace

// A Windows session always has its desktop.
void require_display() {}

QUrl driver_setup_target(const QString&) { return QUrl(QString::fromUtf8(kDriverReleasePage)); }

// A window program on Windows is asked to end through its windows, which the toolkit handles.
struct TerminationRequests::State {};
TerminationRequests::TerminationRequests(std::function<void()>) {}
TerminationRequests::~TerminationRequests() = default;

}  // namespace corvane::desktop_platform
