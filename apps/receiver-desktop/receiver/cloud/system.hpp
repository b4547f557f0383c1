// What the sign-in needs from the desktop: the default browser and this process's id.
#pragma once

#include <functional>
#include <string>

namespace corvane {

// Opens `url`, which must begin with "https://", in the user's default browser; true when a
// browser was started. Linux: `xdg-open`
// found on the search path, started without a shell; it counts as started when it exits with
// status 0, or when it is still running after a few seconds (some desktops keep it in the
// foreground for as long as the browser it started). Windows: the shell's "open" action. Blocks:
// call it on a worker thread.
bool open_default_browser(const std::string& url);

using OpenBrowser = std::function<bool(const std::string& url)>;

// The id of the running process.
long current_process_id();

}  // namespace corvane
