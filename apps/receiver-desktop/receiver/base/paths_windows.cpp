#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/paths.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> environment_path(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (!value) return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> environment_path(const char* name) {
  const std::string_view ascii(name);
  return environment_path(std::wstring(ascii.begin(), ascii.end()).c_str());
}

fs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
    }
    // A result equal to the buffer size means truncation: 260 characters hold a path of at most
    // 259, and a longer one is tried again with 520.
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: the path is longer than the buffer
  }
}

fs::path home_directory() {
  if (auto profile = environment_path(L"USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = environment_path(L"HOMEDRIVE");
  auto rest = environment_path(L"HOMEPATH");
  // Joined as text: "C:" and "\Users\me" give "C:\Users\me".
  if (drive && rest && !rest->empty()) return fs::path(drive->native() + rest->native());
  throw RuntimeFailure("The home directory of this user cannot be found.");
}

fs::path data_directory() { return windows_data_directory(environment_path(L"LOCALAPPDATA"), home_directory); }

}  // namespace corvane
