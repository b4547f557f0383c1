// The profile store: saved controller profiles and the active one, in store.json of the profile
// directory, which the receiver shares with the local agent.
//
// The file belongs to two programs. Writers serialise through the write.lock directory; readers take
// no lock because store.json is only ever replaced by rename. The receiver never repairs a store it
// finds invalid, and every key it does not interpret is written back as it was read.
//
// The object holds its directory, its clocks and the built-in profiles; every call reads the file
// afresh. The one state kept between calls is read_shared's last result, reused only while the
// file stays the same. Calls are synchronous; any one thread may use the store (the receiver
// uses it from its profile worker only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "receiver/base/clock.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/json.hpp"

namespace corvane {

inline constexpr std::size_t kStoreByteLimit = 8388608;  // store.json, read and written
inline constexpr std::size_t kMaxSavedProfiles = 256;
inline constexpr double kLockRetrySeconds = 0.025;
inline constexpr double kLockWaitSeconds = 3.0;
inline constexpr double kAgentConnectionMaxAge = 600.0;
// How long after its last change store.json's identity and times alone may stand for its bytes.
inline constexpr double kStampSettleSeconds = 3.0;

inline constexpr const char* kInvalidStore = "Invalid profile store.";
inline constexpr const char* kDuplicateSavedProfile = "Duplicate saved profile.";
inline constexpr const char* kProfilesBusy = "Profiles are busy. Try again shortly.";
// The store's lock is held by another writer for longer than the wait: the one failure worth
// trying again unchanged.
class ProfilesBusy : public ProfileError {
 public:
  ProfilesBusy() : ProfileError(kProfilesBusy) {}
};
inline constexpr const char* kStoreTooLarge = "Profile store exceeds 8 MiB.";
inline constexpr const char* kInvalidActivationRevision = "Invalid activation revision.";
inline constexpr const char* kProfilesChanged = "Profiles changed. Refresh the list and try again.";
inline constexpr const char* kDifferentCloudContent =
    "This cloud revision has different saved content. Refresh and try again.";
inline constexpr const char* kProfileLimitReached = "Profile limit reached.";

// BuiltInProfiles.json beside the running executable (found through the executable's own path), or
// the path given to set_builtin_profiles_path.
std::filesystem::path builtin_profiles_path();
// Replaces the default location for this process (tests, whose executables live elsewhere);
// nullopt restores the default.
void set_builtin_profiles_path(std::optional<std::filesystem::path> path);

// The time sources of a store. `elapsed` measures the lock wait, `wall` (seconds since the epoch)
// ages the agent's connection check, `sleep` waits between lock attempts. Tests replace all three.
struct StoreClocks {
  Clock elapsed = monotonic;
  Clock wall = corvane::wall;
  std::function<void(double seconds)> sleep;  // empty: the calling thread sleeps
};

// The answer of select and adopt.
struct Activation {
  json::Value catalog;  // the catalogue of the store as written (with `adoption` after adopt)
  json::Value active;   // the new active record
};

class ProfileStore {
 public:
  // Loads and checks the built-ins from builtin_profiles_path(). ProfileError "Invalid controller
  // profile." when the file is not an array of valid profiles with distinct ids; std::system_error
  // when it cannot be read.
  explicit ProfileStore(std::filesystem::path directory);
  ProfileStore(std::filesystem::path directory, const std::filesystem::path& builtins,
               StoreClocks clocks = {});

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path store_path() const { return directory_ / "store.json"; }
  std::filesystem::path lock_path() const { return directory_ / "write.lock"; }
  std::filesystem::path status_path() const { return directory_ / "receiver-status.json"; }
  // The checked built-in profiles, in file order.
  const json::Array& builtins() const { return builtins_; }

  // The checked store with the built-ins merged; takes no lock. A missing store.json is the empty
  // store. ProfileError for a broken rule, ValueError for broken JSON, std::system_error for file
  // errors other than a missing file.
  json::Value read() const;
  // The same, shared, in the form the catalogue and the refresh pass read: read's result with every
  // entry's profile cut to its `id` and `name` (the active record and all other members whole). The
  // store is checked as it is read, one entry at a time, so a store near its 8 MiB limit is never
  // held whole as a tree; the failures are read's. When store.json holds exactly the bytes it held
  // at the last successful call (compared with those bytes, kept until the file's stamp settles,
  // and after that by their SHA-256), that call's result is returned again without parsing or
  // checking (the refresh loop reads the store four times a second, and a store near its limit
  // takes a good part of a core to check). While the file's device, inode, size, modification and
  // change times stay as they were at that call, and its last change lies kStampSettleSeconds (on
  // the wall clock) before that call, the file is not even read. Failures are never kept: a broken
  // file fails on every call.
  std::shared_ptr<const json::Value> read_shared() const;

  // Lock, read, body, check, size check, write, unlock. The body changes the store in place; its
  // exceptions pass through. Returns the store as written. Nothing is written when any step fails,
  // and write.lock is removed in every case once taken.
  json::Value transaction(const std::function<void(json::Value& store)>& body);

  // The catalogue of a store as returned by read (read afresh without an argument).
  json::Value summary() const;
  json::Value summary(const json::Value& store) const;

  // The store's activation revision, when it equals `expected` and can still grow.
  static std::int64_t expect(const json::Value& store, const json::Value& expected);
  // The active record's `revision`, 0 when no profile is active.
  static std::int64_t activation_revision(const json::Value& store);
  // The active record, or null.
  static json::Value active_record(const json::Value& store);

  // Activates the saved entry `profile_id` at profile revision `revision`.
  Activation select(const json::Value& profile_id, const json::Value& revision, const json::Value& expected);
  // Saves (once) and activates a profile adopted from the cloud.
  Activation adopt(const json::Value& profile, const json::Value& source, const json::Value& expected);

  // Writes receiver-status.json (no lock), creating the profile directory when missing.
  void write_status(const json::Value& status);

 private:
  struct ReadCache;
  void take_lock();
  void release_lock(bool report);
  // store.json's bytes with the stamp of the file read, or nullopt when it does not exist.
  std::optional<FileContent> read_content() const;
  // The checked store of those bytes with the built-ins merged.
  json::Value checked(const std::optional<std::string>& bytes) const;
  // A checked store with the built-ins it lacks appended, cut as read_shared cuts when asked.
  json::Value with_builtins(json::Value store, bool cut_entries) const;

  std::filesystem::path directory_;
  StoreClocks clocks_;
  json::Array builtins_;
  std::shared_ptr<ReadCache> cache_;  // shared by copies, which read the same directory
};

// Store checks shared with tools that inspect a store without the built-ins: the rules of read,
// applied to a parsed store.json value. Raises ProfileError (or ValueError from the source check).
void check_store(const json::Value& store);

}  // namespace corvane
