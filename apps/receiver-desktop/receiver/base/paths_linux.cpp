#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/base/paths.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::optional<fs::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return fs::path(value);
}

fs::path executable_path() { return fs::read_symlink("/proc/self/exe"); }

fs::path home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; 16384 bytes serve then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  throw RuntimeFailure("The home directory of this user cannot be found.");
}

fs::path data_directory() { return xdg_data_directory(std::getenv("XDG_STATE_HOME"), home_directory); }

}  // namespace corvane
