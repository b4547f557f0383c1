/*
 * Opens, reads and closes a file through POSIX calls; the constructor throws when the open fails,
 * so an object that exists holds a valid descriptor for read and the destructor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "receiver/base/file_read.hpp"

namespace corvane {

SharedReadFile::SharedReadFile(const std::filesystem::path& path) : handle_(-1), path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  handle_ = fd;
}

SharedReadFile::~SharedReadFile() { ::close(static_cast<int>(handle_)); }

std::size_t SharedReadFile::read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that arrives before any data gives EINTR, which is no failure, so the read is
    // repeated.
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Cannot read " + path_.string());
  }
}

}  // namespace corvane
