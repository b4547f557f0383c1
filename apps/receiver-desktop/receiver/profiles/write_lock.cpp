#include "receiver/profiles/write_lock.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/profiles/profiles.hpp"

namespace corvane::write_lock {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOwnerFileLimit = 4096;

fs::path aside_of(const fs::path& lock) { return lock.parent_path() / (kAsidePrefix + random_hex(8)); }

std::string owner_text() {
  const ProcessMark self = current_process();
  return json::compact_ascii(json::Object{{"pid", self.pid},
                                          {"started", self.started},
                                          {"boot", self.boot},
                                          {"host", self.host},
                                          {"id", random_hex(8)}});
}

// Written and synced before the directory can become the lock, so a lock of ours always names us.
void write_owner(const fs::path& directory, const std::string& text) {
  create_new_file(directory / kOwnerFile);
  write_synced(directory / kOwnerFile, text);
}

// Makes `directory` (owner-only) with the owner file in it; false when something has that name.
// Nothing is left when the owner file cannot be written.
bool make_marked(const fs::path& directory, const std::string& owner) {
  if (!make_private_directory(directory)) return false;
  try {
    write_owner(directory, owner);
  } catch (const std::system_error&) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    throw;
  }
  return true;
}

std::optional<std::string> owner_of(const fs::path& directory) {
  try {
    return bounded_read(directory / kOwnerFile, kOwnerFileLimit, Links::refuse).bytes;
  } catch (const std::system_error&) {  // no owner file: not ours
  } catch (const ValueError&) {         // larger than any of ours
  }
  return std::nullopt;
}

// True when `text` is an owner file of ours whose process has ended.
bool ended(const std::string& text) {
  ProcessMark mark;
  try {
    const json::Value owner = json::parse_json(text);
    const json::Value *pid = owner.find("pid"), *started = owner.find("started"), *boot = owner.find("boot"),
                      *host = owner.find("host");
    if (!pid || !pid->is_int64() || !started || !started->is_string() || !boot || !boot->is_string() || !host ||
        !host->is_string())
      return false;
    mark = ProcessMark{pid->as_int(), started->as_string(), boot->as_string(), host->as_string()};
    return !still_running(mark);
  } catch (const ValueError&) {         // not an owner file of ours
  } catch (const std::system_error&) {  // our own process could not be named: judge nothing
  }
  return false;
}

// Whether `owner` is an owner file of ours at all (whatever became of its process).
bool named_owner(const std::optional<std::string>& owner) {
  if (!owner) return false;
  try {
    const json::Value value = json::parse_json(*owner);
    const json::Value* pid = value.find("pid");
    return pid && pid->is_int64();
  } catch (const ValueError&) {
    return false;
  }
}

}  // namespace

Candidate::Candidate(fs::path lock) : lock_(std::move(lock)), staged_(aside_of(lock_)), owner_(owner_text()) {
  if (!make_marked(staged_, owner_))
    throw std::system_error(std::make_error_code(std::errc::file_exists), staged_.string());
}

Candidate::~Candidate() {
  if (taken_) return;
  std::error_code ignored;
  fs::remove_all(staged_, ignored);
}

bool Candidate::try_take() {
  const std::optional<bool> moved = rename_directory_exclusive(staged_, lock_);
  if (moved) return taken_ = *moved;
  // A file system that cannot rename without replacing: the lock is made where it stands, and is
  // unmarked for the moment between the two steps.
  return make_marked(lock_, owner_);
}

void release(const fs::path& lock) {
  const fs::path aside = aside_of(lock);
  std::error_code ec;
  fs::rename(lock, aside, ec);
  if (!ec) {
    fs::remove_all(aside, ec);  // what stays is removed at a later start
    return;
  }
  fs::remove(lock / kOwnerFile, ec);
  fs::remove(lock, ec);
  if (ec) throw std::system_error(ec, lock.string());
}

bool remove_if_stale(const fs::path& lock) {
  const std::optional<std::string> owner = owner_of(lock);
  if (!owner || !ended(*owner)) return false;
  const fs::path aside = aside_of(lock);
  std::error_code ec;
  fs::rename(lock, aside, ec);
  if (ec) return false;
  // The lock may have changed hands since it was judged: what was moved is put back unless it is
  // the very lock judged (each owner file has an id of its own).
  if (owner_of(aside) != owner) {
    try {
      rename_directory_exclusive(aside, lock);
    } catch (const std::system_error&) {
    }
    return false;
  }
  fs::remove_all(aside, ec);
  return true;
}

void clear_stale(const fs::path& lock) {
  remove_if_stale(lock);
  // Beside it: what ended processes left on the way in or out. One killed before its owner file was
  // complete names no one; it is only ours to remove once no process could still be making it.
  std::error_code ec;
  for (fs::directory_iterator it(lock.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kAsidePrefix, 0) != 0) continue;
    const std::optional<std::string> owner = owner_of(it->path());
    std::error_code ignored;
    const auto modified = fs::last_write_time(it->path(), ignored);
    const bool old = !ignored && fs::file_time_type::clock::now() - modified > std::chrono::minutes(1);
    if ((owner && ended(*owner)) || (!named_owner(owner) && old)) fs::remove_all(it->path(), ignored);
  }
}

}  // namespace corvane::write_lock
