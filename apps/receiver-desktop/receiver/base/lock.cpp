/*
 * Keeps one locked descriptor open from construction until close() or destruction, leaving the
 * system calls to the platform functions.
 */
#include "receiver/base/lock.hpp"

#include <exception>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/lock_platform.hpp"
#include "receiver/base/private_files.hpp"

namespace corvane {

DirectoryLock::DirectoryLock(const std::filesystem::path& directory) {
  create_private_directory(directory);
  int fd = platform::open_lock_file(directory / "receiver.lock");
  std::error_code code = platform::try_lock_file(fd);
  if (code) {
    // The destructor does not run when a constructor throws.
    platform::close_lock_file(fd);
    // Thrown and caught at once because throw_with_nested attaches the exception being handled.
    try {
      throw std::system_error(code, "Could not lock " + (directory / "receiver.lock").string());
    } catch (const std::system_error&) {
      std::throw_with_nested(RuntimeFailure("Another receiver is already using this data directory"));
    }
  }
  fd_ = fd;
}

DirectoryLock::~DirectoryLock() { close(); }

void DirectoryLock::close() {
  if (fd_ >= 0) {
    platform::close_lock_file(fd_);
    // Makes a later close() or the destructor a no-op.
    fd_ = -1;
  }
}

}  // namespace corvane
