// The few operating-system calls of the profile store that differ between platforms.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::store_platform {

// Creates one directory, owner-only (POSIX mode 0700). True when it was created, false when
// something already exists under that name; every other failure raises std::system_error.
bool make_private_directory(const std::filesystem::path& path);

// What names a process for as long as it runs: its id, a stamp of its start that tells it from a
// later process given the same id, the boot it runs in ("" where the stamp alone tells boots apart)
// and the machine's name.
struct ProcessMark {
  long long pid = 0;
  std::string started;
  std::string boot;
  std::string host;
};

// This process's mark. Raises std::system_error.
ProcessMark current_process();

// False only when the process `mark` names has certainly ended: it ran on this machine and its boot
// is over, or no running process has its id and start. A process on another machine counts as running.
bool still_running(const ProcessMark& mark);

// Moves the directory `from` to `to` in one step, only when nothing is named `to`: true when moved,
// false when `to` exists, nullopt when the file system cannot do that. Other failures raise
// std::system_error.
std::optional<bool> rename_directory_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane::store_platform
