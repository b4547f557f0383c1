#include <QCryptographicHash>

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

// A named pipe per data directory; the pipe's access list (the server's user-access option) admits
// only this user.
QString raise_channel_name(const std::filesystem::path& data_dir) {
  return QStringLiteral("corvane-") +
         QString::fromLatin1(QCryptographicHash::hash(QString::fromStdU16String(data_dir.u16string()).toUtf8(),
                                                      QCryptographicHash::Sha256)
                                 .toHex()
                                 .left(32));
}

bool same_user_peer(qintptr) { return true; }

}  // namespace corvane::desktop_platform
