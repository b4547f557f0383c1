#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "receiver/base/descriptor_linux.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/file_stamp_platform.hpp"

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
  const int code = errno ? errno : EIO;
  throw std::system_error(code, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return stamp_of(st);
  if (errno == ENOENT) return std::nullopt;
  fail("Cannot inspect", path);
}

FileContent read_file(const std::filesystem::path& path, std::size_t limit) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail("Cannot open", path);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) fail("Cannot read", path);
  FileContent content{stamp_of(st), {}};
  const auto read_some = [&](char* buffer, std::size_t room) {
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail("Cannot read", path);
    }
  };
  content.bytes = platform::read_sized(static_cast<std::size_t>(st.st_size), limit, read_some);
  return content;
}

}  // namespace corvane
