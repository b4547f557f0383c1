// Start-up pieces that differ by system: the data directory, the console, loading the window library.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "receiver/app/main.hpp"
#include "receiver/app/window_module.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  throw RuntimeFailure("The home directory of this user cannot be found.");
}

}  // namespace

fs::path data_directory() { return xdg_data_directory(std::getenv("XDG_STATE_HOME"), home_directory); }

// Linux executables keep the console they were started from.
void attach_parent_console(const std::vector<std::string>&) {}

WindowEntry window_symbol(const char* name) {
  struct Library {
    void* handle = nullptr;
    std::string error;
  };
  // Loaded once and never unloaded: the toolkit does not survive being unloaded.
  static const Library library = [] {
    Library loaded;
    const fs::path file = fs::read_symlink("/proc/self/exe").parent_path() / "libcorvane-gui.so";
    loaded.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded.handle) {
      const char* error = dlerror();
      loaded.error = error ? error : file.string();
    }
    return loaded;
  }();
  if (!library.handle) throw RuntimeFailure("The desktop window could not be loaded: " + library.error);
  void* symbol = dlsym(library.handle, name);
  if (!symbol) throw RuntimeFailure("The desktop window library has no entry point " + std::string(name) + ".");
  WindowEntry entry = nullptr;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  return entry;
}

}  // namespace corvane
