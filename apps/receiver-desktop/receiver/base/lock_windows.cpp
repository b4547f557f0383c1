// Windows data-directory lock: one byte at offset 0, locked without waiting. The file holds that one
// zero byte so that the locked range exists.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "receiver/base/lock_platform.hpp"

namespace corvane::platform {

int open_lock_file(const std::filesystem::path& path) {
  int fd = _wopen(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    int error = errno;
    throw std::system_error(error, std::generic_category(), "Could not open " + path.string());
  }
  return fd;
}

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

}  // namespace

std::error_code try_lock_file(int fd) {
  long long length = _filelengthi64(fd);
  if (length < 0) return {errno, std::generic_category()};
  if (length == 0) {
    const char zero = '\0';
    if (_write(fd, &zero, 1) != 1 || _commit(fd) != 0) return {errno, std::generic_category()};
  }
  // The system call itself, not the C runtime's _locking: its refusal is only as good as the errno
  // the runtime sets, and a runtime that leaves errno at 0 would make a refusal read as success.
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) return {EBADF, std::generic_category()};
  OVERLAPPED first_byte{};  // offset 0
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) return last_error();
  return {};
}

void close_lock_file(int fd) {
  // Released explicitly: Windows frees a lock left on a closed handle only when it gets to it. A
  // handle that never held it is refused here, harmlessly.
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED first_byte{};
  if (file != INVALID_HANDLE_VALUE) UnlockFileEx(file, 0, 1, 0, &first_byte);
  _close(fd);
}

}  // namespace corvane::platform
