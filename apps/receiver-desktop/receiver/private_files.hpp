// Owner-only files and replace-by-rename writes.
#pragma once

#include <filesystem>
#include <string>

#include "receiver/json.hpp"

namespace corvane {

// Makes an existing file readable and writable by its owner only (mode 600; on Windows an explicit
// protected access list for the user and SYSTEM). Raises std::system_error.
void protect(const std::filesystem::path& path);

// Writes `value` in the compact insertion-order ASCII form to a private temporary file in the
// target's directory (created with mode 700 when missing), protected before any byte is written,
// synced, then renamed over the target. The target is never left partial.
void private_json(const std::filesystem::path& path, const json::Value& value);

// Writes `value` in the sorted ", "/": " ASCII form to `path` + ".tmp" (mode 600), synced, then
// renamed over the target. The directory must exist.
void atomic_json(const std::filesystem::path& path, const json::Value& value);

}  // namespace corvane
