// A DLL loaded at run time from named system folders only, freed with the object. Windows builds only.
#pragma once

#include <filesystem>

namespace corvane {

class WindowsDll {
 public:
  // Loads `file` (a bare name or a full path), searching only the folders `search` names
  // (LOAD_LIBRARY_SEARCH_* flags), so a DLL of the same name in the working directory or on PATH is
  // never picked up. Fails with OsError "Cannot load <file>".
  WindowsDll(const std::filesystem::path& file, unsigned long search);
  ~WindowsDll();
  WindowsDll(const WindowsDll&) = delete;
  WindowsDll& operator=(const WindowsDll&) = delete;

  // The exported function `symbol` as the function-pointer type F; nullptr when the DLL lacks it
  // (GetLastError then says why).
  template <class F>
  F find(const char* symbol) const {
    // Through void(*)(): the one function-pointer cast that does not draw a cast-type warning.
    return reinterpret_cast<F>(address(symbol));
  }

 private:
  using Entry = void (*)();
  Entry address(const char* symbol) const;

  void* module_;  // the HMODULE
};

}  // namespace corvane
