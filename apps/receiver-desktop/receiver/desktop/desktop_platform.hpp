// The window's few calls that differ by system.
#pragma once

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

}  // namespace corvane::desktop_platform
