// Start-up pieces that differ by system: the data directory, the console, loading the window library.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "receiver/app/main.hpp"
#include "receiver/app/window_module.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> environment_path(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (!value) return std::nullopt;
  return fs::path(value);
}

fs::path home_directory() {
  if (auto profile = environment_path(L"USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = environment_path(L"HOMEDRIVE");
  auto rest = environment_path(L"HOMEPATH");
  if (drive && rest && !rest->empty()) return fs::path(drive->native() + rest->native());
  throw RuntimeFailure("The home directory of this user cannot be found.");
}

std::string last_error_text() { return std::system_category().message(static_cast<int>(GetLastError())); }

}  // namespace

fs::path data_directory() { return windows_data_directory(environment_path(L"LOCALAPPDATA"), home_directory); }

// The executable is built without a console of its own, so terminal modes started from a console
// would print nowhere. When standard output goes nowhere and such a mode is asked for by its whole
// option name, borrow the parent's console for standard output and error.
void attach_parent_console(const std::vector<std::string>& arguments) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
  if (!wants_console(arguments)) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (std::freopen("CONOUT$", "w", stdout)) std::cout.clear();
  if (std::freopen("CONOUT$", "w", stderr)) std::cerr.clear();
  SetConsoleOutputCP(CP_UTF8);
}

WindowEntry window_symbol(const char* name) {
  struct Library {
    HMODULE handle = nullptr;
    std::string error;
  };
  // Loaded once and never unloaded: the toolkit does not survive being unloaded.
  static const Library library = [] {
    Library loaded;
    std::wstring exe(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (length == 0 || length >= exe.size()) {
      loaded.error = last_error_text();
      return loaded;
    }
    exe.resize(length);
    const fs::path file = fs::path(exe).parent_path() / L"libcorvane-gui.dll";
    loaded.handle = LoadLibraryW(file.c_str());
    if (!loaded.handle) loaded.error = last_error_text();
    return loaded;
  }();
  if (!library.handle) throw RuntimeFailure("The desktop window could not be loaded: " + library.error);
  FARPROC symbol = GetProcAddress(library.handle, name);
  if (!symbol) throw RuntimeFailure("The desktop window library has no entry point " + std::string(name) + ".");
  return reinterpret_cast<WindowEntry>(symbol);
}

}  // namespace corvane
