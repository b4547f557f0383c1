// A file's identity and times, to tell cheaply whether it may have changed since it was last read,
// and the read that goes with it: one open, one stamp of the open file, one read into a buffer of
// the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // the file index on Windows
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // content written, nanoseconds since the Unix epoch
  std::int64_t changed_ns = 0;   // content or metadata changed (the system sets it; nobody can set it back)
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path` names now (following symbolic links); nullopt when nothing is there.
// Other failures raise std::system_error.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A file open for reading that never stands in another program's way: while it is open, others may
// write it, rename it or delete it (on Windows read, write and delete sharing, which the C runtime's
// streams do not give; a POSIX open locks nothing). Closed with the object.
class SharedFile {
 public:
  // Raises std::system_error "Cannot open <path>" (a missing file with
  // errc::no_such_file_or_directory on every system).
  explicit SharedFile(const std::filesystem::path& path);
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // The stamp of the open file. Raises std::system_error.
  FileStamp stamp() const;
  // Up to `room` bytes; 0 at the end. Raises std::system_error "Cannot read <path>".
  std::size_t read(char* buffer, std::size_t room);

 private:
  std::intptr_t handle_;  // the descriptor, or the Windows HANDLE
  std::filesystem::path path_;
};

struct FileContent {
  FileStamp stamp;  // of the file as opened
  std::string bytes;
};

// Opens `path` as a SharedFile, stamps the open file and reads it whole, at most `limit` + 1 bytes,
// so a caller can tell a file over its limit. Raises std::system_error "Cannot open <path>" (a missing file with
// errc::no_such_file_or_directory on every system) or "Cannot read <path>".
FileContent read_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace corvane
