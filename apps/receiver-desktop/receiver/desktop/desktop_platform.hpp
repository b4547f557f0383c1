// The window's few calls that differ by system.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <QString>
#include <QUrl>

namespace corvane::desktop_platform {

// Fails with RuntimeFailure kNoDisplay when the window toolkit would find no display it can open.
// The toolkit would abort the whole process instead of failing, so the check comes first.
void require_display();

inline constexpr const char* kNoDisplay =
    "No desktop display could be opened; start with --headless to use the terminal";

// What "Gamepad driver setup…" opens: the driver's release page on Windows, the guide README.md in
// `package_dir` (the executable's folder) elsewhere.
QUrl driver_setup_target(const QString& package_dir);

// The name of the local channel that brings the running receiver's window to the front: a socket
// in the data directory where the system has them, else a name derived from the directory.
QString raise_channel_name(const std::filesystem::path& data_dir);
// The peer on a connected local socket runs as this user.
bool same_user_peer(qintptr descriptor);

// While it lives, a request to end the process calls `quit` on the window's thread, as the menu's
// Quit does, so that the controls are released and the run's files removed: SIGINT (Ctrl+C in the
// terminal that started the window) and SIGTERM (logging out, kill) on Linux; nothing elsewhere.
// The handlers in place before come back at its end. One at a time.
class TerminationRequests {
 public:
  explicit TerminationRequests(std::function<void()> quit);
  ~TerminationRequests();
  TerminationRequests(const TerminationRequests&) = delete;
  TerminationRequests& operator=(const TerminationRequests&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::desktop_platform
