#include "receiver/consoleport/sync.hpp"

#include <system_error>
#include <utility>

#include "receiver/base/errors.hpp"
#include "receiver/base/failures.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/paths.hpp"
#include "receiver/consoleport/consoleport.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/profiles/profiles.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json::Value;

namespace {

// What tells one version of a snapshot from the next: its modification time and its size. A change
// of metadata alone (a chmod, a new link count) is no new snapshot.
bool same_version(const FileStamp& a, const FileStamp& b) {
  return a.modified_ns == b.modified_ns && a.size == b.size;
}

// The base of a sync: the active profile, else the built-in ConsolePort profile.
Value base_profile(const Value& store) {
  const Value active = ProfileStore::active_record(store);
  if (!active.is_null()) return *active.find("profile");
  for (const Value& entry : store.find("profiles")->as_array()) {
    const Value& profile = *entry.find("profile");
    if (profile.find("id")->as_string() == kStandardProfileId) return profile;
  }
  // Reached when no profile is active and the stored list lacks the standard id.
  throw ProfileError(kNotConsolePortBase);
}

}  // namespace

ConsolePortSync::ConsolePortSync(std::shared_ptr<ProfileStore> store, std::vector<fs::path> roots, Clock wall,
                                 std::shared_ptr<IconLookup> lookup)
    : store_(std::move(store)),
      roots_(std::move(roots)),
      wall_(std::move(wall)),
      lookup_(lookup ? std::move(lookup) : std::make_shared<IconLookup>()),
      enabled_(!roots_.empty()),
      detail_(roots_.empty() ? kConsolePortNoFolder : kSyncWaiting) {}

std::string ConsolePortSync::detail() const {
  std::lock_guard lock(detail_mutex_);
  return detail_;
}

void ConsolePortSync::set_detail(std::string text) {
  std::lock_guard lock(detail_mutex_);
  detail_ = std::move(text);
}

template <class F>
void ConsolePortSync::absorb_into_detail(std::string_view where, F&& step) {
  bool unreadable = false;
  const auto failure = absorb(where, [&] {
    try {
      std::forward<F>(step)();
    } catch (const std::system_error&) {
      unreadable = true;  // its text names a path or a code, not a sentence for the user
      throw;
    }
  });
  if (failure) set_detail(unreadable ? std::string(kConsolePortUnreadable) : "ConsolePort: " + *failure);
}

void ConsolePortSync::configure(std::vector<fs::path> roots) {
  roots_ = std::move(roots);
  pending_.reset();
  stamps_.clear();
  enabled_ = !roots_.empty();
  set_detail(roots_.empty() ? kSyncOff : kSyncWaiting);
  poll(true);
}

void ConsolePortSync::poll(bool baseline) {
  Icons in = Icons::in;
  icons_.compare_exchange_strong(in, Icons::idle);  // this poll is the one the lookups asked for
  std::map<std::string, FileStamp> stamps;
  std::optional<Pending> best;
  for (const fs::path& file : snapshot_files(roots_)) {
    const std::string key = to_utf8(file);
    absorb_into_detail("ConsolePort poll", [&] {
      // Stamped by its path, not by the open that reads it: a file that cannot be opened (no read
      // permission) still has a stamp, so it is reported once when it changes, not at every poll.
      const std::optional<FileStamp> found = file_stamp(file);
      if (!found) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), key);
      const FileStamp stamp = *found;
      stamps[key] = stamp;
      if (baseline) return;
      if (auto seen = stamps_.find(key); seen != stamps_.end() && same_version(seen->second, stamp)) return;
      std::string bytes = decode_saved(bounded_read(file, kSavedFileLimit, Links::refuse).bytes);
      Value snapshot = validate_snapshot(bytes, wall_());
      // The newest change wins; on equal times the file found first stays.
      if (!best || stamp.modified_ns > best->modified_ns) {
        best = Pending{stamp.modified_ns, file, std::move(bytes), std::move(snapshot), std::nullopt, Value(), false};
      }
    });
  }
  stamps_ = std::move(stamps);
  if (best) pending_ = std::move(best);
  if (pending_) commit_pending();
}

void ConsolePortSync::fetch_icons(std::vector<std::pair<std::string, Value>> keys) {
  icons_ = Icons::fetching;
  lookups_.post([this, keys = std::move(keys)] {
    struct Done {
      ConsolePortSync& sync;
      ~Done() { sync.icons_ = Icons::in; }
    } done{*this};
    lookup_->begin();
    for (const auto& [kind, id] : keys) (void)(*lookup_)(kind, id);
  });
}

void ConsolePortSync::commit_pending() {
  Pending& pending = *pending_;
  bool keep = false;
  absorb_into_detail("ConsolePort sync", [&] {
    try {
      const Value snapshot = validate_snapshot(pending.bytes, wall_());
      if (!pending.base) {
        const Value store = store_->read();
        pending.base = base_profile(store);
        pending.expected = Value(ProfileStore::activation_revision(store));
      }
      const IconLookup& lookup = *lookup_;
      std::vector<std::pair<std::string, Value>> missing;
      const Value profile = make_profile(snapshot, *pending.base, [&](std::string_view kind, const Value& id) {
        IconLookup::Cached answer = lookup.cached(kind, id);
        if (!answer.known) missing.emplace_back(std::string(kind), id);
        return answer.icon;
      });
      // Missing icons are looked up first (one round of lookups per snapshot), unless an earlier
      // round still runs: then this snapshot waits for it.
      if (pending.icons_asked ? fetching() : !missing.empty()) {
        if (!pending.icons_asked && !fetching()) {
          pending.icons_asked = true;
          fetch_icons(std::move(missing));
        }
        keep = true;  // waits for its icons
        return;
      }
      // The profile was built outside the store's lock; the file must still say what was built.
      require(decode_saved(bounded_read(pending.path, kSavedFileLimit, Links::refuse).bytes) == pending.bytes, kSnapshotChanged);
      const Value expected = pending.expected;
      pending.base.reset();  // a retry reads the store again
      commit_synced_profile(*store_, profile, snapshot, to_utf8(pending.path), expected);
      set_detail("ConsolePort: " + snapshot.find("character")->find("name")->as_string() + " synced after reload");
    } catch (const ProfilesBusy&) {
      keep = true;  // the same snapshot is tried again at the next poll
      throw;
    }
  });
  if (!keep) pending_.reset();
}

}  // namespace corvane
