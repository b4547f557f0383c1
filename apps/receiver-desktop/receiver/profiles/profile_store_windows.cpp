#include <windows.h>

#include <string>
#include <system_error>

#include "receiver/profiles/profile_store_platform.hpp"

namespace corvane::store_platform {

// Without an access list of its own the directory inherits the profile directory's permissions.
bool make_private_directory(const std::filesystem::path& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return false;
  throw std::system_error(static_cast<int>(error), std::system_category(), path.string());
}

}  // namespace corvane::store_platform
