// Reading files that other programs replace: the local agent renames a new store.json over the old
// one at any time, so a reader must never stand in its way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

// A file open for reading only, shared so that others may read, write, rename or delete it while it
// is open (on Windows: read, write and delete sharing; POSIX never locks a name). Closed with the
// object.
class SharedReadFile {
 public:
  // Raises std::system_error; a missing file compares equal to errc::no_such_file_or_directory.
  explicit SharedReadFile(const std::filesystem::path& path);
  ~SharedReadFile();
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;

  // Reads up to `size` bytes; 0 at the end of the file. Raises std::system_error.
  std::size_t read(char* buffer, std::size_t size);

 private:
  std::intptr_t handle_;  // the file descriptor, or the Windows HANDLE
  std::filesystem::path path_;
};

// The first `max_bytes` bytes of the file (all of it when shorter), read through a SharedReadFile.
std::string read_up_to(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace corvane
