#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QList>
#include <QSocketNotifier>

#include "receiver/base/errors.hpp"
#include "receiver/desktop/desktop_platform.hpp"

namespace corvane::desktop_platform {

namespace {

// xcb_connect returns an object even on failure, so the error is queried separately and the
// connection is released either way.
bool x_display_opens() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool usable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return usable;
}

// Opens no connection: it wants a sign of a Wayland session and an installed Qt Wayland plugin.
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

// The write end of the pipe the signal handler writes to; -1 when nobody listens.
std::atomic<int> g_termination_pipe{-1};

void on_termination(int) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const int fd = g_termination_pipe.load();
  const char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe has a request waiting already
  errno = saved;
}

}  // namespace

struct TerminationRequests::State {
  int pipe[2] = {-1, -1};
  struct sigaction previous_int {};
  struct sigaction previous_term {};
  std::unique_ptr<QSocketNotifier> notifier;
};

TerminationRequests::TerminationRequests(std::function<void()> quit) : state_(std::make_unique<State>()) {
  // Non-blocking at both ends: the handler cannot stall on a full pipe, and the draining loop
  // stops once the pipe is empty.
  if (::pipe2(state_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  state_->notifier = std::make_unique<QSocketNotifier>(state_->pipe[0], QSocketNotifier::Read);
  const int read_end = state_->pipe[0];
  QObject::connect(state_->notifier.get(), &QSocketNotifier::activated, [read_end, quit = std::move(quit)] {
    char bytes[64];
    // Unread bytes would fire the notifier again; draining also merges several waiting signals
    // into one quit.
    while (::read(read_end, bytes, sizeof bytes) > 0) {
    }
    quit();
  });
  // Published before the handlers are installed, so the first signal already finds the pipe.
  g_termination_pipe.store(state_->pipe[1]);
  struct sigaction action {};
  action.sa_handler = on_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &state_->previous_int);
  sigaction(SIGTERM, &action, &state_->previous_term);
}

TerminationRequests::~TerminationRequests() {
  // Undone in reverse: the old handlers return first, then the pipe is withdrawn, and the notifier
  // goes before the descriptor it watches is closed.
  sigaction(SIGINT, &state_->previous_int, nullptr);
  sigaction(SIGTERM, &state_->previous_term, nullptr);
  g_termination_pipe.store(-1);
  state_->notifier.reset();
  ::close(state_->pipe[0]);
  ::close(state_->pipe[1]);
}

void require_display() {
  for (const QByteArray& candidate : candidate_platforms()) {
    // Options after a colon are cut off, so xcb:name=value is checked as xcb.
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
  // Also reached when the list holds only empty names, as with a lone semicolon.
  throw RuntimeFailure(kNoDisplay);
}

QUrl driver_setup_target(const QString& package_dir) {
  return QUrl::fromLocalFile(package_dir + QStringLiteral("/README.md"));
}

QString raise_channel_name(const std::filesystem::path& data_dir) {
  return QString::fromStdString((data_dir / "window.sock").string());
}

bool same_user_peer(qintptr descriptor) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

}  // namespace corvane::desktop_platform
