#include "receiver/base/private_files.hpp"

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

}  // namespace

void private_json(const fs::path& path, const json::Value& value) {
  fs::path dir = directory_of(path);
  create_private_directory(dir);
  // Encoded first: a value JSON cannot hold fails before anything exists on disk.
  std::string text = json::compact_ascii(value);

  fs::path name;
  for (int attempt = 0;; ++attempt) {
    name = dir / ("private-" + random_hex(8) + ".tmp");
    try {
      create_new_file(name);
      break;
    } catch (const std::system_error& e) {
      // A name already taken is drawn again; anything else is a real failure.
      if (e.code() != std::errc::file_exists || attempt >= 8) throw;
    }
  }
  TemporaryFile temporary(name);
  protect(temporary.path());
  write_synced(temporary.path(), text);
  platform::replace_file(temporary.path(), path);
  temporary.renamed();
}

void remove_private_leftovers(const fs::path& directory) {
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool temporary = name.size() == 28 && name.rfind("private-", 0) == 0 && name.substr(24) == ".tmp" &&
                           name.find_first_not_of("0123456789abcdef", 8) == 24;
    std::error_code ignored;
    if (temporary && it->symlink_status(ignored).type() == fs::file_type::regular) fs::remove(it->path(), ignored);
  }
}

void atomic_json(const fs::path& path, const json::Value& value, RenameSync rename) {
  fs::path name = path;
  name += ".tmp";
  // The guard comes first so that a leftover from an interrupted write goes even when this one fails.
  TemporaryFile temporary(name);
  std::string text = json::sorted_ascii(value);
  platform::write_owner_file(temporary.path(), text);
  platform::replace_file(temporary.path(), path, rename);
  temporary.renamed();
}

}  // namespace corvane
