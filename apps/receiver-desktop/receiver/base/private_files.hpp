// Owner-only files and replace-by-rename writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "receiver/base/json.hpp"

namespace corvane {

// Makes an existing file readable and writable by its owner only (mode 600; on Windows an explicit
// protected access list for the user and SYSTEM). Raises std::system_error.
void protect(const std::filesystem::path& path);

// Writes `value` in the compact insertion-order ASCII form to a private temporary file in the
// target's directory (created with mode 700 when missing), protected before any byte is written,
// synced, then renamed over the target. The target is never left partial. A non-finite real fails
// with ValueError and replaces nothing.
void private_json(const std::filesystem::path& path, const json::Value& value);

// Whether a replace-by-rename write also waits for the rename itself to reach the disk. The data is
// synced either way, so after a crash the target holds the old content or the new, whole. A record
// rewritten every fraction of a second can skip the wait: losing its last rename loses nothing.
enum class RenameSync { wait, skip };

// Writes `value` in the sorted ", "/": " ASCII form to `path` + ".tmp" (mode 600), synced, then
// renamed over the target. The directory must exist.
void atomic_json(const std::filesystem::path& path, const json::Value& value, RenameSync rename = RenameSync::wait);

// Creates `directory` when it is missing: missing ancestors with the default mode, the directory
// itself with mode 700. An existing directory keeps its mode. Raises std::system_error.
void create_private_directory(const std::filesystem::path& directory);

// Creates one directory, owner-only (mode 700; on Windows it inherits its parent's access list). True
// when it was created, false when something already exists under that name; every other failure
// raises std::system_error.
bool make_private_directory(const std::filesystem::path& path);

// Creates a new directory in the system's temporary folder, named `prefix` followed by a random
// part, that only the user can open (mode 700; on Windows the owner-only access list).
std::filesystem::path make_private_temp_directory(std::string_view prefix);

// Removes what private_json leaves in `directory` when its process is killed between creating its
// temporary file and the rename: files named "private-", 16 hexadecimal digits, ".tmp" (never a
// link). They can hold what the target holds. Only for a directory no other process writes to at
// the time (the data directory, under its lock). Failures are ignored.
void remove_private_leftovers(const std::filesystem::path& directory);

// Removes every directory in the system's temporary folder whose name begins with `prefix` and
// that this user made (on POSIX: owned by the user; never one behind a link), with its content.
// Failures are ignored: what cannot be removed stays.
void remove_own_temp_directories(std::string_view prefix);

// Creates a new empty file exclusively (an existing file is an error), mode 600 on POSIX.
void create_new_file(const std::filesystem::path& path);

// Writes `data` to an existing file, replacing its content, then flushes and syncs it to disk.
void write_synced(const std::filesystem::path& path, std::string_view data);

}  // namespace corvane
