#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "receiver/base/file_stamp.hpp"

namespace corvane {

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  // An error code of 0 would mean success, so EIO stands in when errno is unset.
  const int code = errno ? errno : EIO;
  throw std::system_error(code, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return stamp_of(st);
  // Only a missing name gives nullopt; a denied directory, for example, raises.
  if (errno == ENOENT) return std::nullopt;
  fail("Cannot inspect", path);
}

SharedFile::SharedFile(const std::filesystem::path& path, Links links)
    : handle_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0))),
      path_(path) {
  if (handle_ < 0) fail("Cannot open", path);
  struct stat st {};
  const bool inspected = ::fstat(static_cast<int>(handle_), &st) == 0;
  if (inspected && S_ISREG(st.st_mode)) return;
  const int code = inspected ? EINVAL : errno;
  ::close(static_cast<int>(handle_));
  errno = code;
  fail(inspected ? "Not a regular file" : "Cannot open", path);
}

SharedFile::~SharedFile() { ::close(static_cast<int>(handle_)); }

FileStamp SharedFile::stamp() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) fail("Cannot read", path_);
  return stamp_of(st);
}

std::size_t SharedFile::read(char* buffer, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted read is repeated, since callers take 0 as the end and an exception as a real
    // failure.
    if (errno != EINTR) fail("Cannot read", path_);
  }
}

}  // namespace corvane
