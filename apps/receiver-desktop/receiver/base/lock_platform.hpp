// The platform half of the data-directory lock (lock_linux.cpp, lock_windows.cpp).
#pragma once

#include <filesystem>
#include <system_error>

namespace corvane::platform {

// Opens the lock file for reading and appending, creating it when absent, never truncating.
// Raises std::system_error.
int open_lock_file(const std::filesystem::path& path);

// One attempt at the exclusive lock, without waiting; an empty code means it is held now.
std::error_code try_lock_file(int fd);

// Closes the file; the operating system drops the lock with it.
void close_lock_file(int fd);

}  // namespace corvane::platform
