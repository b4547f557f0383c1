#include "receiver/cloud/system.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "receiver/base/child_process.hpp"
#include "receiver/base/failures.hpp"

namespace corvane {
namespace {

// How long xdg-open may take before it counts as the browser itself running in the foreground.
constexpr double kBrowserStartWait = 10;  // seconds

}  // namespace

bool open_default_browser(const std::string& url) {
  // Only a web address: xdg-open would also open files and start other handlers.
  if (url.rfind("https://", 0) != 0) return false;
  const std::optional<std::filesystem::path> program = find_on_path("xdg-open");
  if (!program) return false;

  try {
    // Its own session: a Ctrl+C in the receiver's terminal does not reach the browser.
    StartedChild child = start_child(*program, {url}, ChildStart{.own_session = true});
    if (const std::optional<int> status = child.wait(kBrowserStartWait)) return *status == 0;
    // Still running: the browser runs in its place, and is collected when it ends.
    child.release();
    return true;
  } catch (const std::system_error& e) {  // it could not be started or waited for: no browser
    absorbed("browser", e.what());
    return false;
  }
}

long current_process_id() { return static_cast<long>(::getpid()); }

}  // namespace corvane
