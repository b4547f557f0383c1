#include "receiver/base/private_files.hpp"

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "receiver/base/private_files_platform.hpp"
#include "receiver/base/crypto.hpp"

namespace fs = std::filesystem;

namespace corvane {
namespace {

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Deletes a temporary file on every path out of a writer; a successful rename has already moved it.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (armed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }
  // After the rename the name is gone; removing it then could hit another writer's new file.
  void renamed() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// `name` is `prefix`, 16 lowercase hexadecimal digits and ".tmp".
bool drawn_name(const std::string& name, const std::string& prefix) {
  const std::size_t digits = prefix.size();
  return name.size() == digits + 20 && name.compare(0, digits, prefix) == 0 && name.compare(digits + 16, 4, ".tmp") == 0 &&
         name.find_first_not_of("0123456789abcdef", digits) == digits + 16;
}

// Removes the regular files of this user's in `directory` whose names `ours` recognises; links,
// other types and other users' files stay. Failures are ignored.
void remove_leftovers(const fs::path& directory, const std::function<bool(const std::string&)>& ours) {
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (ours(it->path().filename().string())) platform::remove_own_file(it->path());
  }
}

// Creates a new temporary file `prefix` + a random part + ".tmp" in `dir` and writes `data` to it
// with `write`, which must create the file exclusively and never through a link: nobody can have
// put anything at a name that is drawn only now, and if someone did, the name is drawn again.
template <typename Write>
fs::path write_temporary(const fs::path& dir, const std::string& prefix, Write&& write) {
  for (int attempt = 0;; ++attempt) {
    fs::path name = dir / (prefix + random_hex(8) + ".tmp");
    try {
      write(name);
      return name;
    } catch (const std::system_error& e) {
      // A name already taken is drawn again; anything else is a real failure.
      if (e.code() != std::errc::file_exists || attempt >= 8) throw;
    }
  }
}

// The leftovers of atomic writes to `path` that an earlier process ended before its rename: looked
// for once per target and process, at its first write (the status record is written four times a
// second). The fixed "<name>.tmp" of earlier versions counts as one.
void remove_atomic_leftovers(const fs::path& path) {
  static std::mutex mutex;
  static std::set<fs::path> visited;
  {
    std::lock_guard lock(mutex);
    if (!visited.insert(path).second) return;
  }
  const std::string name = path.filename().string();
  remove_leftovers(directory_of(path), [&](const std::string& entry) {
    return entry == name + ".tmp" || drawn_name(entry, name + ".");
  });
}

}  // namespace

void private_json(const fs::path& path, const json::Value& value) {
  fs::path dir = directory_of(path);
  create_private_directory(dir);
  // Encoded first: a value JSON cannot hold fails before anything exists on disk.
  std::string text = json::compact_ascii(value);
  TemporaryFile temporary(write_temporary(dir, "private-", [](const fs::path& name) { create_new_file(name); }));
  protect(temporary.path());
  write_synced(temporary.path(), text);
  platform::replace_file(temporary.path(), path);
  temporary.renamed();
}

void remove_private_leftovers(const fs::path& directory) {
  remove_leftovers(directory, [](const std::string& name) { return drawn_name(name, "private-"); });
}

void atomic_json(const fs::path& path, const json::Value& value, RenameSync rename) {
  remove_atomic_leftovers(path);
  std::string text = json::sorted_ascii(value);
  const std::string prefix = path.filename().string() + ".";
  TemporaryFile temporary(write_temporary(directory_of(path), prefix, [&](const fs::path& name) {
    platform::write_new_file(name, text);
  }));
  platform::replace_file(temporary.path(), path, rename);
  temporary.renamed();
}

}  // namespace corvane
