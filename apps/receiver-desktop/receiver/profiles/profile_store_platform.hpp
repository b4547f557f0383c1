// The few operating-system calls of the profile store that differ between platforms.
#pragma once

#include <filesystem>

namespace corvane::store_platform {

// Creates one directory, owner-only (POSIX mode 0700). True when it was created, false when
// something already exists under that name; every other failure raises std::system_error.
bool make_private_directory(const std::filesystem::path& path);

}  // namespace corvane::store_platform
