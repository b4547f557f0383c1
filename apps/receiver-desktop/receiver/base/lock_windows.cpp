// Windows data-directory lock: one byte at offset 0, locked without waiting. The file holds that one
// zero byte so that the locked range exists.
#include <fcntl.h>
#include <io.h>
#include <sys/locking.h>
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

std::error_code try_lock_file(int fd) {
  long long length = _filelengthi64(fd);
  if (length < 0) return {errno, std::generic_category()};
  if (length == 0) {
    const char zero = '\0';
    if (_write(fd, &zero, 1) != 1 || _commit(fd) != 0) return {errno, std::generic_category()};
  }
  if (_lseeki64(fd, 0, SEEK_SET) != 0) return {errno, std::generic_category()};
  // _LK_NBLCK makes a single attempt.
  if (_locking(fd, _LK_NBLCK, 1) != 0) return {errno, std::generic_category()};
  return {};
}

void close_lock_file(int fd) {
  // Released explicitly: Windows frees a lock left on a closed handle only when it gets to it.
  if (_lseeki64(fd, 0, SEEK_SET) == 0) _locking(fd, _LK_UNLCK, 1);
  _close(fd);
}

}  // namespace corvane::platform
