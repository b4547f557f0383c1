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

struct FileContent {
  FileStamp stamp;  // of the file as opened
  std::string bytes;
};

// Opens `path`, stamps the open file and reads it whole, at most `limit` + 1 bytes, so a caller can
// tell a file over its limit. Raises std::system_error "Cannot open <path>" (a missing file with
// errc::no_such_file_or_directory on every system) or "Cannot read <path>".
FileContent read_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace corvane
