#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "receiver/base/file_stamp.hpp"
#include "receiver/base/paths.hpp"

namespace corvane {

namespace {

// FILETIME ticks (100 ns since 1601) at the Unix epoch.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

// One tick is 100 ns: a time one second after the Unix epoch is 10000000 ticks past the constant
// and gives 1000000000.
std::int64_t nanoseconds(LARGE_INTEGER ticks) { return (ticks.QuadPart - kUnixEpochTicks) * 100; }

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, DWORD error) {
  const std::string message = std::string(what) + " " + to_utf8(path);
  // Callers tell a missing file apart by the portable code, as on POSIX.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    // A missing parent directory counts as a missing file too.
    throw std::system_error(ENOENT, std::generic_category(), message);
  }
  throw std::system_error(static_cast<int>(error), std::system_category(), message);
}

// Closes its handle on every way out of file_stamp, also when stamp_of throws. It accepts
// INVALID_HANDLE_VALUE, because file_stamp wraps the result of the open before testing it.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Shared with every writer and with a rename over the file, like a POSIX open.
HANDLE open_shared(const std::filesystem::path& path, DWORD access) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, so folders can be
  // stamped as well.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileStamp stamp_of(HANDLE file, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION identity{};
  FILE_BASIC_INFO times{};
  // Two queries are needed: the first gives the volume, index and size, and only the second gives
  // ChangeTime.
  if (!GetFileInformationByHandle(file, &identity) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times)) {
    fail("Cannot inspect", path, GetLastError());
  }
  FileStamp stamp;
  stamp.device = identity.dwVolumeSerialNumber;
  stamp.inode = (static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow;
  stamp.size = (static_cast<std::uint64_t>(identity.nFileSizeHigh) << 32) | identity.nFileSizeLow;
  stamp.modified_ns = nanoseconds(times.LastWriteTime);
  stamp.changed_ns = nanoseconds(times.ChangeTime);
  return stamp;
}

// Opens what a reader may read: a file on a disk, never a directory, a pipe or a device, and with
// Links::refuse no reparse point either (the open then takes the link itself, which is refused).
HANDLE open_regular(const std::filesystem::path& path, Links links) {
  const DWORD flags = links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("Cannot open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION identity{};
  const bool inspected = GetFileInformationByHandle(file, &identity) != 0;
  const DWORD error = GetLastError();
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | (links == Links::refuse ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
  if (inspected && GetFileType(file) == FILE_TYPE_DISK && (identity.dwFileAttributes & refused) == 0) return file;
  CloseHandle(file);
  if (!inspected) fail("Cannot open", path, error);
  if (identity.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), "Cannot open " + to_utf8(path));
  }
  throw std::system_error(std::make_error_code(std::errc::invalid_argument), "Not a regular file " + to_utf8(path));
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  // Asks for attributes alone, so no right to read the content is needed for a stamp.
  Handle file(open_shared(path, FILE_READ_ATTRIBUTES));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("Cannot inspect", path, error);
  }
  return stamp_of(file.get(), path);
}

SharedFile::SharedFile(const std::filesystem::path& path, Links links)
    : handle_(reinterpret_cast<std::intptr_t>(open_regular(path, links))), path_(path) {}

SharedFile::~SharedFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

FileStamp SharedFile::stamp() const { return stamp_of(reinterpret_cast<HANDLE>(handle_), path_); }

std::size_t SharedFile::read(char* buffer, std::size_t room) {
  // ReadFile takes a 32-bit count. Without the cap, a room of exactly 4 GiB would be cut to 0 and
  // look like the end of the file; a capped read is merely short, and read_sized asks again.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &got, nullptr)) fail("Cannot read", path_, GetLastError());
  return static_cast<std::size_t>(got);
}

}  // namespace corvane
