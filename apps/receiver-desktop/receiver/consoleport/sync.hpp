// ConsolePortSync follows the player's ConsolePort bindings: every poll looks for bridge-addon
// saved variables whose stamp (modification time, size) changed since the last poll, and commits
// the newest fresh snapshot as the character's profile, saved and activated in the profile store.
//
// The first poll after creation or reconfiguration is a baseline: it only records stamps, so a
// snapshot already on disk is not applied; the next /reload is. A snapshot stays pending only while
// the store is busy ("Profiles are busy. Try again shortly."), and is tried again at each poll until
// it commits, fails otherwise (as stale, once it is more than 300 s old) or a newer one replaces it.
// Every other failure drops the snapshot, and its file is not read again until it changes.
//
// Status texts (detail):
//   "ConsolePort: waiting for /reload"                     created or reconfigured with folders
//   "ConsolePort: choose your WoW folder with --wow-dir"   created without folders
//   "ConsolePort sync off"                                 reconfigured without folders
//   "ConsolePort: could not read the snapshot; check folder permissions."   an OS error
//   "ConsolePort: " + the failure's sentence               any other failure
//   "ConsolePort: " + name + " synced after reload"        a snapshot was committed
// A poll with nothing new to report leaves the text as it was.
//
// Icons: the poll that commits a snapshot builds the profile from the icon cache alone. When the
// cache cannot answer for some spells or items, their lookups run on a pool thread of the sync's
// own (two seconds and six requests at most) and the snapshot stays pending; once they are in,
// due() asks for the poll that finishes the sync, with the store revision and base profile read
// when it began. No network wait ever holds up the profile worker.
//
// Threads: poll and configure run on the profile worker only, never two at once; detail(),
// enabled() and due() may be read from any thread meanwhile.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/base/background.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/json.hpp"
#include "receiver/consoleport/artwork.hpp"
#include "receiver/consoleport/snapshot_files_platform.hpp"
#include "receiver/link/sync_follower.hpp"

namespace corvane {

class ProfileStore;

inline constexpr const char* kConsolePortNoFolder = "ConsolePort: choose your WoW folder with --wow-dir";
inline constexpr const char* kConsolePortUnreadable = "ConsolePort: could not read the snapshot; check folder permissions.";

class ConsolePortSync final : public SyncFollower {
 public:
  // `wall` gives wall-clock seconds since the epoch; `lookup` defaults to a new IconLookup.
  explicit ConsolePortSync(std::shared_ptr<ProfileStore> store, std::vector<std::filesystem::path> roots = {},
                           Clock wall = corvane::wall, std::shared_ptr<IconLookup> lookup = nullptr);

  // Replaces the folders, forgets the pending snapshot and the stamps, resets the status text and
  // takes a baseline poll.
  void configure(std::vector<std::filesystem::path> roots) override;
  // One pass; with `baseline` only stamps are recorded. Absorbs its failures into detail().
  void poll(bool baseline) override;
  std::string detail() const override;
  bool enabled() const override { return enabled_.load(); }
  bool due() const override { return icons_.load() == Icons::in; }

  // A snapshot waits for the store or its icons (tests look at it).
  bool pending() const { return pending_.has_value(); }
  // Icon lookups are running on the pool.
  bool fetching() const { return icons_.load() == Icons::fetching; }

 private:
  struct Pending {
    std::int64_t modified_ns = 0;
    std::filesystem::path path;
    std::string bytes;  // the decoded syncText
    json::Value snapshot;
    // Read when the sync began, kept while its icons are looked up.
    std::optional<json::Value> base;
    json::Value expected;
    bool icons_asked = false;
  };

  void commit_pending();
  // Runs `step`; a failure of the three families becomes the status text: an OS failure
  // kConsolePortUnreadable, any other "ConsolePort: " + its sentence.
  template <class F>
  void absorb_into_detail(std::string_view where, F&& step);
  // Starts the lookups of the keys on the pool; due() once they are done.
  void fetch_icons(std::vector<std::pair<std::string, json::Value>> keys);
  void set_detail(std::string text);

  std::shared_ptr<ProfileStore> store_;
  std::vector<std::filesystem::path> roots_;
  Clock wall_;
  std::shared_ptr<IconLookup> lookup_;
  std::map<std::string, FileStamp> stamps_;
  std::optional<Pending> pending_;
  std::atomic<bool> enabled_;
  mutable std::mutex detail_mutex_;
  std::string detail_;
  // The icon lookups' state, one value so that "done" is never seen half set.
  enum class Icons { idle, fetching, in };
  std::atomic<Icons> icons_{Icons::idle};
  Background lookups_{1};  // last: its end waits for a running lookup while the rest still exists
};

}  // namespace corvane
