// What the server needs of the ConsolePort follower: the server drives it, the follower does the
// work. `configure` and `poll` run on the profile worker only (never two at once); `detail` and
// `enabled` may be read from the loop thread while the worker changes them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

// Status lines every follower shows: folders set and nothing synced yet, or no folders (switched
// off).
inline constexpr const char* kSyncWaiting = "ConsolePort: waiting for /reload";
inline constexpr const char* kSyncOff = "ConsolePort sync off";

class SyncFollower {
 public:
  virtual ~SyncFollower() = default;
  // Replaces the game folders, forgets what earlier polls saw and takes a baseline poll.
  virtual void configure(std::vector<std::filesystem::path> roots) = 0;
  // One pass over the game folders; with `baseline` it only records what is there. Absorbs its own
  // failures into `detail`.
  virtual void poll(bool baseline) = 0;
  // The status text shown in the window, the catalogue and the status record.
  virtual std::string detail() const = 0;
  // Whether game folders are set.
  virtual bool enabled() const = 0;
  // Work finished off the worker (icon lookups) waits for a poll: the next refresh pass polls
  // without waiting for the usual interval.
  virtual bool due() const { return false; }
};

}  // namespace corvane
