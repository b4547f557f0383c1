// Scratch folders, files and processes for the tests that run under Wine.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/file_bytes.hpp"

namespace corvane::testing {

// A new folder in the temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    static unsigned counter = 0;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("corvane-wine-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
      if (std::filesystem::create_directory(path_)) return;
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The folder of the running test executable, where the stand-ins are built.
inline std::filesystem::path test_folder() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return std::filesystem::path(buffer).parent_path();
}

// Sets (or with nullptr removes) an environment variable for one scope, for this process and the
// processes it starts.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const wchar_t* value) {
    // The C runtime's copy (read by _wgetenv) and the process block (inherited by children).
    _wputenv_s(name_.c_str(), value ? value : L"");
    SetEnvironmentVariableW(name_.c_str(), value);
  }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// Runs `command_line` and returns its exit status.
inline DWORD run_process(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateProcessW");
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

}  // namespace corvane::testing
