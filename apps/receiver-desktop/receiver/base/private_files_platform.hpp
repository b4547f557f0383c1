// The platform half of the private-file writers (private_files_linux.cpp, private_files_windows.cpp).
#pragma once

#include <filesystem>
#include <string_view>

#include "receiver/base/private_files.hpp"

namespace corvane::platform {

// Opens `path` for writing, creating it or truncating a leftover, gives it mode 600 before anything
// is written (on Windows: writable, no access list of its own), writes `data`, syncs and closes.
void write_owner_file(const std::filesystem::path& path, std::string_view data);

// Moves `from` over `to` in one step, replacing `to` when it exists; with RenameSync::wait, returns
// once the move itself is on disk.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  RenameSync sync = RenameSync::wait);

}  // namespace corvane::platform
