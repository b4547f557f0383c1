#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "receiver/consoleport/snapshot_files_platform.hpp"

namespace corvane::walk_platform {

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::filesystem::path(real.get());
}

// The entry's type comes from the listing itself (d_type), so a folder that is no link costs no
// system call; a name whose type the listing does not say is looked up without following it.
bool plain_directory(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  const std::filesystem::file_status status = entry.symlink_status(ec);
  return !ec && status.type() == std::filesystem::file_type::directory;
}

bool plain_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace corvane::walk_platform
