// The profile store's write.lock as the receiver takes it: the directory holds, from the moment it
// exists under that name, a small owner file naming the process that made it (its id, its start,
// its boot and the machine). A lock without that file is someone else's (the local agent's) and is
// never broken; a lock of ours whose process has ended is removed at start and when a wait for the
// lock times out, so a crash during a store write blocks nothing for long.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::write_lock {

inline constexpr const char* kOwnerFile = "receiver-owner.json";
// Marked directories beside the lock, on their way in or out (named this and a random part).
inline constexpr const char* kAsidePrefix = ".write.lock-";

// A marked directory beside the lock, ready to become it. Raises std::system_error when it cannot be
// made. Its destructor removes it unless it became the lock.
class Candidate {
 public:
  explicit Candidate(std::filesystem::path lock);
  ~Candidate();
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;

  // One attempt: true when the lock is ours now, false while it is held. Raises std::system_error.
  bool try_take();

 private:
  std::filesystem::path lock_;
  std::filesystem::path staged_;
  std::string owner_;
  bool taken_ = false;
};

// Gives up a lock this process holds: moved aside in one step, then removed. Raises std::system_error
// when it cannot be given up.
void release(const std::filesystem::path& lock);

// Removes `lock` when the receiver made it in a process that has ended; true when it did.
// Everything else is left as it is; never raises.
bool remove_if_stale(const std::filesystem::path& lock);

// At start: remove_if_stale, and what ended processes left of their marked directories beside it.
void clear_stale(const std::filesystem::path& lock);

// The platform's part (write_lock_linux.cpp, write_lock_windows.cpp).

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

}  // namespace corvane::write_lock
