// The file-system tests of the snapshot walk that differ between platforms: what counts as a link
// (a symbolic link everywhere, and on Windows a directory junction too) and how a path is resolved.
// None of the tests fails: what cannot be tested counts as absent.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane::walk_platform {

// The absolute path with every link resolved, or nullopt when it cannot be resolved.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path);

// A listed entry the walk may descend into: a directory that is itself no link.
bool plain_directory(const std::filesystem::directory_entry& entry);

// A directory that is itself no link, named by path.
bool plain_folder(const std::filesystem::path& path);

// A regular file that is itself no link.
bool plain_file(const std::filesystem::path& path);

}  // namespace corvane::walk_platform
