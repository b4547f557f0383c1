// A file's identity and times, to tell cheaply whether it may have changed since it was last read,
// and the one bounded read of an outside file that goes with it: one open that never waits, one
// stamp of the open file (which must be a regular file), one read into a buffer of the file's size.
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

// Whether the last name of a path may be a symbolic link (on Windows any reparse point).
enum class Links { follow, refuse };

// A regular file open for reading that never stands in another program's way: while it is open,
// others may write it, rename it or delete it (on Windows read, write and delete sharing, which the
// C runtime's streams do not give; a POSIX open locks nothing). Closed with the object.
//
// The open itself never waits (a FIFO or device put at the path would otherwise block the reader
// for good), and what was opened is checked on the open handle, so a swap after a check elsewhere
// changes nothing: anything but a regular file is refused.
class SharedFile {
 public:
  // Raises std::system_error "Cannot open <path>" (a missing file with
  // errc::no_such_file_or_directory on every system; a refused link with errc::too_many_symbolic_link_levels)
  // or "Not a regular file <path>" (errc::invalid_argument).
  explicit SharedFile(const std::filesystem::path& path, Links links = Links::follow);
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

inline constexpr const char* kFileTooLarge = "File exceeds its size limit.";

// Every read of a file from outside the process: opens `path` as a SharedFile, stamps the open file
// and reads it whole, at most `limit` bytes. More fails with ProfileError "File exceeds its size
// limit."; the failures of SharedFile, or "Cannot read <path>", are std::system_error.
FileContent bounded_read(const std::filesystem::path& path, std::size_t limit, Links links = Links::follow);

}  // namespace corvane
