#include "receiver/profiles/profile_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "receiver/base/crypto.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/memory.hpp"
#include "receiver/base/paths.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/profiles/profiles.hpp"
#include "receiver/profiles/write_lock.hpp"
#include "receiver/output/state.hpp"

namespace corvane {

namespace {

// Guards the override, which may be set on one thread while another looks it up.
std::mutex g_builtins_mutex;
std::optional<std::filesystem::path> g_builtins_override;

// The id of a checked entry's (or record's) profile.
const std::string& profile_id_of(const json::Value& holder) {
  // The lookups are not checked for null, so `holder` must have passed check_store or have been
  // built here.
  return holder.find("profile")->find("id")->as_string();
}

// The result points into `entries` and is invalid once the array grows.
const json::Value* find_entry(const json::Array& entries, std::string_view id) {
  for (const auto& entry : entries) {
    if (profile_id_of(entry) == id) return &entry;
  }
  return nullptr;
}

// Also refuses a lone surrogate read from a \u escape: such a name could not be sent to the phone.
bool printable_text(const json::Value& value) {
  if (!short_text(value) || !utf8::valid(value.as_string())) return false;
  const std::string& s = value.as_string();
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool modifier_output(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.as_string();
  if (s == "none") return true;
  return std::find(kButtons.begin(), kButtons.end(), s) != kButtons.end() ||
         std::find(kTriggers.begin(), kTriggers.end(), s) != kTriggers.end();
}

bool modifier_object(const json::Value& value) {
  if (!has_only_keys(value, {"shift", "ctrl", "alt"})) return false;
  for (const auto& [key, output] : value.as_object()) {
    if (!modifier_output(output)) return false;
  }
  return true;
}

// Creates `directory` and its missing parents, each owner-only. Existing directories are left as
// they are.
void ensure_directory(const std::filesystem::path& directory) {
  if (std::filesystem::is_directory(directory)) return;  // the everyday case: one look
  // The root (/, or a drive and its root folder on Windows) always exists; the C runtime cannot
  // even stat a bare drive name.
  std::filesystem::path current = directory.root_path();
  for (const auto& part : directory.relative_path()) {
    current /= part;
    // A path that ends in a separator yields an empty last part, which names no new directory.
    if (part.empty() || std::filesystem::is_directory(current)) continue;
    // A false result is fine if a directory stands there by now, for instance one that another
    // process created since the check above.
    if (!make_private_directory(current) && !std::filesystem::is_directory(current)) {
      throw std::system_error(std::make_error_code(std::errc::not_a_directory), current.string());
    }
  }
}

// Stands in for a missing store.json; `checked` then adds the built-ins to it.
json::Value empty_store() {
  return json::Object{{"version", 1}, {"profiles", json::Array{}}, {"active", nullptr}};
}

}  // namespace

std::filesystem::path builtin_profiles_path() {
  {
    std::lock_guard lock(g_builtins_mutex);
    if (g_builtins_override) return *g_builtins_override;
  }
  return executable_folder() / "BuiltInProfiles.json";
}

// Reaches only stores constructed later, since each one loads its built-ins in its constructor.
void set_builtin_profiles_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_builtins_mutex);
  g_builtins_override = std::move(path);
}

namespace {

// The store's own members around its entries: an object of version 1 with at most
// kMaxSavedProfiles entries.
void check_frame(const json::Value& store) {
  require(store.is_object(), kInvalidStore);
  const json::Value* version = store.find("version");
  require(version != nullptr && integer(*version, 1, 1), kInvalidStore);
  const json::Value* profiles = store.find("profiles");
  require(profiles != nullptr && profiles->is_array() && profiles->as_array().size() <= kMaxSavedProfiles,
          kInvalidStore);
}

// One saved entry; `ids` holds the ids of the entries before it and gains this one's.
void check_entry(const json::Value& entry, std::set<std::string>& ids) {
  require(entry.is_object());
  const json::Value* revision = entry.find("revision");
  require(revision != nullptr && integer(*revision, 1, kMaxRevision));
  const json::Value* profile = entry.find("profile");
  require(profile != nullptr);
  validate_profile(*profile);
  const std::string& id = profile->find("id")->as_string();
  require(ids.insert(id).second, kDuplicateSavedProfile);
  if (const json::Value* source = entry.find("cloudSource")) {
    require(source->is_object());
    // The stored id is derived from the source; the source names the cloud profile's own id.
    const json::Value* claimed = source->find("profileId");
    json::Value described = json::Object{{"id", claimed ? *claimed : json::Value()}};
    require(cloud_id(*source, described) == id && revision->as_int() == 1);
  }
}

void check_active(const json::Value& store) {
  const json::Value* active = store.find("active");
  if (active != nullptr && !active->is_null()) {
    require(active->is_object());
    const json::Value* revision = active->find("revision");
    const json::Value* profile_revision = active->find("profileRevision");
    require(revision != nullptr && integer(*revision, 1, kMaxRevision));
    require(profile_revision != nullptr && integer(*profile_revision, 1, kMaxRevision));
    const json::Value* profile = active->find("profile");
    require(profile != nullptr);
    validate_profile(*profile);
  }
}

// Whether the file at `path` holds exactly `bytes`, compared piece by piece as it is read, so that no
// second copy of a large text is made; `stamp` gets the stamp of the file as opened. False also when
// it cannot be opened or read: the whole read after it reports that.
bool holds(const std::filesystem::path& path, std::string_view bytes, FileStamp& stamp) {
  try {
    SharedFile file(path);
    stamp = file.stamp();
    if (stamp.size != bytes.size()) return false;
    std::string piece(65536, '\0');
    std::size_t at = 0;
    for (;;) {
      const std::size_t n = file.read(piece.data(), piece.size());
      if (n == 0) return at == bytes.size();
      if (n > bytes.size() - at || std::memcmp(piece.data(), bytes.data() + at, n) != 0) return false;
      at += n;
    }
  } catch (const std::system_error&) {
    return false;
  }
}

// Gives the allocator's free memory back when it goes, if armed: glibc would keep most of what a
// large text and its check took, and a text near the limit is as large as the rest of the heap.
struct ReleaseAfter {
  bool armed = false;
  ~ReleaseAfter() {
    if (armed) release_free_memory();
  }
};

// A checked entry as read_shared keeps it: its profile cut to the id and name.
json::Value cut(json::Value entry) {
  json::Value& profile = *entry.as_object().find("profile");
  json::Value kept = json::Object{{"id", *profile.find("id")}, {"name", *profile.find("name")}};
  profile = std::move(kept);
  return entry;
}

// The checks of check_store, made while the text is read: each entry is checked as soon as it is
// read and only its cut form kept, so the whole store is never held as a tree. The first entry's
// failure is held back until the document has been read whole and its own members checked, so
// every store fails exactly as check_store fails it (a syntax error anywhere first, then the
// store's members, then the entries in order, then the active record).
json::Value load_cut_store(std::string_view bytes) {
  std::set<std::string> ids;
  std::exception_ptr failure;
  json::ElementHook hook{"profiles", [&](json::Value entry) -> json::Value {
                           if (failure) return {};
                           try {
                             check_entry(entry, ids);
                           } catch (const ValueError&) {
                             failure = std::current_exception();
                             return {};
                           }
                           return cut(std::move(entry));
                         }};
  json::Value store = json::load_json_with(bytes, hook);
  check_frame(store);
  if (failure) std::rethrow_exception(failure);
  check_active(store);
  return store;
}

}  // namespace

void check_store(const json::Value& store) {
  check_frame(store);
  std::set<std::string> ids;
  for (const auto& entry : store.find("profiles")->as_array()) check_entry(entry, ids);
  check_active(store);
}

struct ProfileStore::ReadCache {
  std::mutex mutex;
  std::optional<FileStamp> stamp;            // of store.json as last read; nullopt: it was missing
  bool settled = false;                      // the stamp alone may stand for the bytes (see read_shared)
  std::optional<std::string> digest;         // SHA-256 of store.json as last read; nullopt: it was missing
  // store.json as last read, kept only until its stamp settles: until then every call compares the
  // file with them, piece by piece. Then they go (they are as large as the file, and would be held
  // for as long as the receiver runs), and a later change of stamp is compared by the digest.
  std::optional<std::string> bytes;
  std::shared_ptr<const json::Value> store;  // the result for those bytes; null before any

  // After a read of `bytes` (or of no file: nullopt) stamped `read`, at `now`. A write lands in the
  // file's times at the system's timestamp granularity (a clock tick; two seconds on FAT), so a
  // second write within that grain after this read could leave the stamp as it is. Only a stamp
  // whose times lie well before this read is trusted alone; until then every call reads the file
  // again. A file that changed size while it was read is never trusted. True when the bytes were
  // let go.
  bool note(const std::optional<FileStamp>& read, double now) {
    stamp = read;
    settled = !read || (bytes && bytes->size() == read->size &&
                        std::max(read->modified_ns, read->changed_ns) <
                            static_cast<std::int64_t>((now - kStampSettleSeconds) * 1e9));
    if (!settled || !bytes) return false;
    bytes.reset();
    return true;
  }
};

ProfileStore::ProfileStore(std::filesystem::path directory)
    : ProfileStore(std::move(directory), builtin_profiles_path()) {}

ProfileStore::ProfileStore(std::filesystem::path directory, const std::filesystem::path& builtins,
                           StoreClocks clocks)
    : directory_(std::move(directory)), clocks_(std::move(clocks)), cache_(std::make_shared<ReadCache>()) {
  if (!clocks_.sleep) {
    clocks_.sleep = [](double seconds) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
  }
  json::Value list = json::load_json(bounded_read(builtins, kStoreByteLimit).bytes);
  require(list.is_array());
  std::set<std::string> ids;
  for (const auto& profile : list.as_array()) {
    json::Value checked = validate_profile(profile);
    require(ids.insert(checked.find("id")->as_string()).second);
    builtins_.push_back(std::move(checked));
  }
  // A lock that an earlier run of ours left when it ended during a write would block every writer.
  write_lock::clear_stale(lock_path());
}

std::optional<FileContent> ProfileStore::read_content() const {
  try {
    return bounded_read(store_path(), kStoreByteLimit);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  return std::nullopt;
}

// Bypasses the cache, so a transaction starts from the bytes on disk at that moment.
json::Value ProfileStore::read() const {
  std::optional<FileContent> content = read_content();
  return checked(content ? std::optional<std::string>(std::move(content->bytes)) : std::nullopt);
}

std::shared_ptr<const json::Value> ProfileStore::read_shared() const {
  std::lock_guard lock(cache_->mutex);
  const double now = clocks_.wall();
  if (cache_->store && cache_->settled && file_stamp(store_path()) == cache_->stamp) return cache_->store;

  ReleaseAfter release;  // made first, so that it runs once every text here is freed
  FileStamp stamp;
  if (cache_->store && cache_->bytes && holds(store_path(), *cache_->bytes, stamp)) {
    release.armed = cache_->note(stamp, now);
    return cache_->store;
  }
  cache_->bytes.reset();  // another text follows: never two at once
  std::optional<FileContent> content = read_content();
  std::optional<std::string> digest;
  if (content) digest = sha256(content->bytes);
  if (!cache_->store || cache_->digest != digest) {
    // The old result goes before the new one is made, so the two are never held together (its
    // holders keep it as long as they need it). A failure leaves nothing to reuse.
    cache_->store.reset();
    cache_->digest.reset();
    release.armed = true;  // what the check took, also when it fails
    json::Value store = with_builtins(content ? load_cut_store(content->bytes) : empty_store(), true);
    cache_->store = std::make_shared<const json::Value>(std::move(store));
    cache_->digest = std::move(digest);
  }
  if (!content) {
    cache_->note(std::nullopt, now);
    return cache_->store;
  }
  cache_->bytes = std::move(content->bytes);
  if (cache_->note(content->stamp, now)) release.armed = true;
  return cache_->store;
}

json::Value ProfileStore::checked(const std::optional<std::string>& bytes) const {
  json::Value store = empty_store();
  if (bytes) {
    store = json::load_json(*bytes);
    check_store(store);
  }
  return with_builtins(std::move(store), false);
}

json::Value ProfileStore::with_builtins(json::Value store, bool cut_entries) const {
  json::Array& entries = store.as_object().find("profiles")->as_array();
  std::set<std::string> saved;
  for (const auto& entry : entries) saved.insert(profile_id_of(entry));
  for (const auto& builtin : builtins_) {
    if (entries.size() >= kMaxSavedProfiles) break;
    if (saved.count(builtin.find("id")->as_string()) != 0) continue;
    json::Value entry = json::Object{{"revision", 1}, {"profile", builtin}};
    entries.push_back(cut_entries ? cut(std::move(entry)) : std::move(entry));
  }
  return store;
}

void ProfileStore::take_lock() {
  write_lock::Candidate lock(lock_path());
  const double start = clocks_.elapsed();
  bool stale_removed = false;
  for (;;) {
    if (lock.try_take()) return;
    if (clocks_.elapsed() - start >= kLockWaitSeconds) {
      // The lock is never broken, except one this receiver made in a process that has ended; one
      // left by anyone else is for a person to remove.
      if (!stale_removed && write_lock::remove_if_stale(lock_path())) {
        stale_removed = true;
        continue;
      }
      throw ProfilesBusy();
    }
    clocks_.sleep(kLockRetrySeconds);
  }
}

// The destructor in transaction passes false, because an exception thrown while another is
// unwinding would end the program.
void ProfileStore::release_lock(bool report) {
  try {
    write_lock::release(lock_path());
  } catch (const std::system_error&) {
    if (report) throw;
  }
}

// Runs `body` on a fresh store while holding the write lock, so no other writer that honours the
// lock can save between the read and the write. If `body` or a check throws, the changes are
// dropped, the file stays as it was and Release frees the lock. Returns the store as written.
json::Value ProfileStore::transaction(const std::function<void(json::Value& store)>& body) {
  ensure_directory(directory_);
  take_lock();
  struct Release {
    ProfileStore* store;
    bool armed = true;
    ~Release() {
      if (armed) store->release_lock(false);
    }
  } release{this};

  json::Value store = read();
  body(store);
  // What the next read would refuse is never written: an invalid store stops every writer.
  check_store(store);
  // Measured in the sorted ASCII form that atomic_json writes, against the same limit that
  // read_content applies.
  require(json::sorted_ascii(store).size() <= kStoreByteLimit, kStoreTooLarge);
  atomic_json(store_path(), store);

  // Disarmed before the explicit release: if that throws, the destructor must not release again,
  // as another writer may hold the lock by then.
  release.armed = false;
  release_lock(true);
  return store;
}

json::Value ProfileStore::summary() const {
  return summary(read());
}

json::Value ProfileStore::summary(const json::Value& store) const {
  json::Array list;
  for (const auto& entry : store.find("profiles")->as_array()) {
    const json::Value& profile = *entry.find("profile");
    list.push_back(json::Object{
        {"id", *profile.find("id")}, {"name", *profile.find("name")}, {"revision", *entry.find("revision")}});
  }
  json::Object catalog{{"profiles", std::move(list)},
                       {"activationRevision", activation_revision(store)},
                       {"cloudAdoptionSupported", true},
                       {"agentCheckSupported", true}};

  const json::Value* agent = store.find("agentConnection");
  if (agent != nullptr && agent->is_object()) {
    const json::Value* code = agent->find("code");
    const json::Value* checked_at = agent->find("checkedAt");
    if (code != nullptr && matches_pattern(*code, "[0-9a-f]{12}") && checked_at != nullptr &&
        number(*checked_at)) {
      const double age = clocks_.wall() - checked_at->as_double() / 1000.0;
      if (age >= 0 && age <= kAgentConnectionMaxAge) {
        catalog.set("agentConnection", json::Object{{"code", *code}, {"ageSeconds", age}});
      }
    }
  }

  const json::Value* sync = store.find("consolePortSync");
  if (sync != nullptr && sync->is_object()) {
    const json::Value* profile_id = sync->find("profileId");
    const json::Value* character = sync->find("character");
    const json::Value* name =
        character != nullptr && character->is_object() ? character->find("name") : nullptr;
    const json::Value* exported_at = sync->find("exportedAt");
    if (profile_id != nullptr && is_slug(*profile_id) && name != nullptr && printable_text(*name) &&
        exported_at != nullptr && finite(*exported_at, 1, static_cast<double>(kMaxRevision))) {
      const json::Value* active = store.find("active");
      const bool following =
          active != nullptr && !active->is_null() && profile_id_of(*active) == profile_id->as_string();
      json::Object record{{"profileId", *profile_id},
                          {"characterName", *name},
                          {"exportedAt", *exported_at},
                          {"following", following}};
      if (const json::Value* v = sync->find("buttonCount"); v != nullptr && integer(*v, 1, 17)) {
        record.set("buttonCount", *v);
      }
      if (const json::Value* v = sync->find("actionPage"); v != nullptr && integer(*v, 0, 100)) {
        record.set("actionPage", *v);
      }
      if (const json::Value* v = sync->find("consolePortVersion");
          v != nullptr && v->is_string() && v->as_string().size() <= 80 && utf8::valid(v->as_string())) {
        record.set("consolePortVersion", *v);
      }
      if (const json::Value* v = sync->find("modifiers"); v != nullptr && modifier_object(*v)) {
        record.set("modifiers", *v);
      }
      catalog.set("consolePortSync", std::move(record));
    }
  }
  return catalog;
}

// 0 means nothing is active and cannot clash with a real revision, since check_store requires at
// least 1.
std::int64_t ProfileStore::activation_revision(const json::Value& store) {
  const json::Value* active = store.find("active");
  if (active == nullptr || active->is_null()) return 0;
  return active->find("revision")->as_int();
}

json::Value ProfileStore::active_record(const json::Value& store) {
  const json::Value* active = store.find("active");
  return active != nullptr ? *active : json::Value();
}

std::int64_t ProfileStore::expect(const json::Value& store, const json::Value& expected) {
  require(integer(expected, 0, kMaxRevision), kInvalidActivationRevision);
  const std::int64_t current = activation_revision(store);
  require(current == expected.as_int() && current < kMaxRevision, kProfilesChanged);
  return current;
}

Activation ProfileStore::select(const json::Value& profile_id, const json::Value& revision,
                                const json::Value& expected) {
  require(is_slug(profile_id) && integer(revision, 1, kMaxRevision));
  Activation result;
  json::Value written = transaction([&](json::Value& store) {
    const std::int64_t current = expect(store, expected);
    const json::Value* entry = find_entry(store.find("profiles")->as_array(), profile_id.as_string());
    require(entry != nullptr && *entry->find("revision") == revision, kProfilesChanged);
    json::Value active = json::Object{{"revision", current + 1},
                                      {"profileRevision", *entry->find("revision")},
                                      {"profile", *entry->find("profile")}};
    result.active = active;
    store.as_object().set("active", std::move(active));
  });
  result.catalog = summary(written);
  return result;
}

Activation ProfileStore::adopt(const json::Value& profile, const json::Value& source,
                               const json::Value& expected) {
  json::Value local = validate_profile(profile);
  // Derived while `local` still has the cloud's own id, so it must come before the id is replaced.
  const std::string local_id = cloud_id(source, local);
  local.as_object().set("id", local_id);
  // The derived id may be longer than the cloud's own, so the size limit is checked again.
  local = validate_profile(local);

  Activation result;
  json::Value written = transaction([&](json::Value& store) {
    const std::int64_t current = expect(store, expected);
    json::Array& entries = store.as_object().find("profiles")->as_array();
    // Adopting the same content again is accepted and adds nothing; another revision, profile or
    // source under this id is refused.
    if (const json::Value* entry = find_entry(entries, local_id)) {
      const json::Value* saved_source = entry->find("cloudSource");
      require(*entry->find("revision") == json::Value(1) && *entry->find("profile") == local &&
                  saved_source != nullptr && *saved_source == source,
              kDifferentCloudContent);
    } else {
      // `entries` already includes the built-ins added on reading, so they count towards the
      // limit.
      require(entries.size() < kMaxSavedProfiles, kProfileLimitReached);
      entries.push_back(json::Object{{"revision", 1}, {"profile", local}, {"cloudSource", source}});
    }
    const json::Value* active = store.find("active");
    // Repeating an adoption that is already active keeps the revision: at 7 it stays 7, while any
    // other adoption moves it to 8. The caller's expected revision must be current in both cases.
    const bool already_active = active != nullptr && !active->is_null() &&
                                *active->find("profile") == local &&
                                *active->find("profileRevision") == json::Value(1);
    json::Value record = json::Object{
        {"revision", already_active ? current : current + 1}, {"profileRevision", 1}, {"profile", local}};
    result.active = record;
    store.as_object().set("active", std::move(record));
  });
  json::Value catalog = summary(written);
  // The adoption note goes only into the returned catalog, not into the saved store.
  catalog.as_object().set("adoption",
                          json::Object{{"profileId", local_id}, {"profileRevision", 1}, {"source", source}});
  result.catalog = std::move(catalog);
  return result;
}

// Runs outside transaction and takes no write lock, so a busy store does not hold up status
// updates.
void ProfileStore::write_status(const json::Value& status) {
  ensure_directory(directory_);
  // Rewritten four times a second: its content is synced, its rename need not wait for the disk.
  atomic_json(status_path(), status, RenameSync::skip);
}

}  // namespace corvane
