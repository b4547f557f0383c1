// Start-up pieces that differ by system: the command line, the console and loading the window
// library.
#include <dlfcn.h>

#include <cstring>

#include "receiver/app/main.hpp"
#include "receiver/app/window_module.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::vector<std::string> command_line(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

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
    const fs::path file = executable_folder() / "libcorvane-gui.so";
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
