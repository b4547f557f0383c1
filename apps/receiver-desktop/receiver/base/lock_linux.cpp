// POSIX data-directory lock: an advisory flock, which belongs to the open file description, so a
// second open of the same file fails to lock even inside this process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "receiver/base/lock_platform.hpp"

namespace corvane::platform {

int open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int error = errno;
    throw std::system_error(error, std::generic_category(), "Could not open " + path.string());
  }
  return fd;
}

std::error_code try_lock_file(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

void close_lock_file(int fd) { ::close(fd); }

}  // namespace corvane::platform
