// Start-up pieces that differ by system: the command line, the console and loading the window
// library.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <system_error>

#include "receiver/app/main.hpp"
#include "receiver/app/window_module.hpp"
#include "receiver/base/windows_dll.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Never fails: an unpaired surrogate (Windows allows them in a command line) becomes U+FFFD.
std::string utf8_from_wide(const wchar_t* text) {
  const int length = static_cast<int>(std::wcslen(text));
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
  LocalFree(wide);
  return arguments;
}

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
    const WindowsDll* dll = nullptr;
    std::string error;
  };
  // Loaded once and never unloaded (the object is never freed): the toolkit does not survive being
  // unloaded. The library's own folder is searched for the toolkit's DLLs beside it.
  static const Library library = [] {
    Library loaded;
    try {
      loaded.dll = new WindowsDll(executable_folder() / L"libcorvane-gui.dll",
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    } catch (const std::system_error& failure) {
      loaded.error = failure.code().message();
    }
    return loaded;
  }();
  if (!library.dll) throw RuntimeFailure("The desktop window could not be loaded: " + library.error);
  const WindowEntry symbol = library.dll->find<WindowEntry>(name);
  if (!symbol) throw RuntimeFailure("The desktop window library has no entry point " + std::string(name) + ".");
  return symbol;
}

}  // namespace corvane
