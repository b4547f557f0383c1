// Systems that are neither Windows nor Linux: no scheme registration, installation or start at
// sign-in.
#include <ostream>

#include "receiver/base/errors.hpp"
#include "receiver/install/install.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOnlyWindowsLinux = "Browser sign-in callbacks can be registered on Windows and Linux only";
constexpr const char* kNoAutostart = "Start at sign-in exists only on Windows and Linux";

}  // namespace

void register_protocol() { throw RuntimeFailure(kOnlyWindowsLinux); }
void register_protocol(const std::vector<std::string>&, std::chrono::milliseconds) { throw RuntimeFailure(kOnlyWindowsLinux); }
void install_user() { throw RuntimeFailure(kInstallRefused); }
void install_user(const fs::path&, std::ostream&) { throw RuntimeFailure(kInstallRefused); }
void uninstall_user() { throw RuntimeFailure(kUninstallRefused); }
void uninstall_user(const fs::path&, std::ostream&) { throw RuntimeFailure(kUninstallRefused); }

bool autostart_enabled() {
  std::error_code ec;
  try {
    return fs::exists(install_paths().autostart_entry, ec);
  } catch (const RuntimeFailure&) {
    return false;
  }
}

void set_autostart(bool, bool) { throw RuntimeFailure(kNoAutostart); }

std::vector<std::string> stable_launch_command() { return launch_command(); }

}  // namespace corvane
