// The platform half of the private-file writers (private_files_linux.cpp, private_files_windows.cpp).
#pragma once

#include <filesystem>
#include <string_view>

#include "receiver/base/private_files.hpp"

namespace corvane::platform {

// Creates `path` exclusively, never through a link (errc::file_exists when anything is there, a
// dangling link included), mode 600 before anything is written (on Windows: writable, no access
// list of its own), writes `data`, syncs and closes. On a failure after the creation the new file
// is removed again.
void write_new_file(const std::filesystem::path& path, std::string_view data);

// Removes `path` when it is a regular file of this user's (on POSIX owned by the user; on Windows
// no reparse point: the folders it is used in are the user's own). Failures are ignored.
void remove_own_file(const std::filesystem::path& path);

// Moves `from` over `to` in one step, replacing `to` when it exists; with RenameSync::wait, returns
// once the move itself is on disk.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  RenameSync sync = RenameSync::wait);

}  // namespace corvane::platform
