// POSIX half of the private files: modes, exclusive creation, synced writes, rename.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "receiver/base/descriptor_linux.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/base/private_files_platform.hpp"

namespace fs = std::filesystem;

namespace corvane {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  int error = errno;  // before anything below can change it
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Could not write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_and_close(Descriptor& file, const fs::path& path) {
  if (::fsync(file.get()) != 0) fail("Could not sync", path);
  if (file.close() != 0) fail("Could not close", path);
}

}  // namespace

void protect(const fs::path& path) {
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) fail("Could not protect", path);
}

void create_private_directory(const fs::path& directory) {
  fs::path dir = directory;
  if (dir.empty()) return;
  if (!dir.has_filename()) dir = dir.parent_path();  // "a/b/" names "a/b"
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
    fail("Could not create directory", dir);
  }
  if (errno != ENOENT) fail("Could not create directory", dir);
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) fs::create_directories(parent);
  if (::mkdir(dir.c_str(), S_IRWXU) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail("Could not create directory", dir);
  }
  // The umask may have taken bits away; the directory is exactly 700.
  if (::chmod(dir.c_str(), S_IRWXU) != 0) fail("Could not protect", dir);
}

bool make_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), S_IRWXU) == 0) return true;
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::generic_category(), path.string());
}

fs::path make_private_temp_directory(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("Could not create directory", pattern);
  return pattern;  // mkdtemp creates it with mode 700
}

void remove_own_temp_directories(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    struct stat st {};
    // The temporary folder is shared: only a real directory of this user's.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);  // never follows a link inside
  }
}

void create_new_file(const fs::path& path) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
  if (file.get() < 0) fail("Could not create", path);
  if (file.close() != 0) {
    const int error = errno;
    ::unlink(path.c_str());  // ours alone: it was created exclusively just now
    errno = error;
    fail("Could not close", path);
  }
}

void write_synced(const fs::path& path, std::string_view data) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) fail("Could not open", path);
  write_all(file.get(), data, path);
  sync_and_close(file, path);
}

namespace platform {

void write_new_file(const fs::path& path, std::string_view data) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (file.get() < 0) fail("Could not create", path);
  try {
    // The umask may have taken bits away; the file is exactly 600 before the first byte.
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) fail("Could not protect", path);
    write_all(file.get(), data, path);
    sync_and_close(file, path);
  } catch (const std::system_error&) {
    ::unlink(path.c_str());  // ours alone: created exclusively just now
    throw;
  }
}

void remove_own_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) ::unlink(path.c_str());
}

void replace_file(const fs::path& from, const fs::path& to, RenameSync sync) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("Could not replace", to);
  if (sync == RenameSync::skip) return;
  // Make the rename itself durable; the data is already synced, so a failure here loses nothing.
  fs::path dir = to.parent_path();
  Descriptor d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

}  // namespace platform
}  // namespace corvane
