// The walk over the game folders. It runs every two seconds for as long as the receiver runs, so it
// is bounded however large the folders are: eight roots, 4096 listed entries over the whole walk,
// 512 kept subdirectories per folder and 512 files. It never follows a link out of the game's
// folders: a linked folder is never entered, and a found file must resolve inside its account.
#include <algorithm>
#include <string>
#include <system_error>

#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/game_folders.hpp"
#include "receiver/consoleport/snapshot_files_platform.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// `child` is `parent` or lies below it; both absolute with links resolved.
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

// The first character of the path's last name, in the system's own encoding (a name need not
// convert to anything else), or 0.
fs::path::value_type first_character(const fs::path& path) {
  const fs::path name = path.filename();
  return name.native().empty() ? 0 : name.native().front();
}

class Walk {
 public:
  // The kept subdirectories of `folder`, in listing order. Every entry costs one unit of the
  // budget; a spent budget or 512 kept folders end the listing, and so does any listing error.
  std::vector<fs::path> subdirectories(const fs::path& folder) {
    std::vector<fs::path> kept;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (budget_ == 0) {
        spent_ = true;
        break;
      }
      --budget_;
      if (kept.size() == kKeptPerFolder) break;
      const fs::directory_entry& entry = *it;
      if (first_character(entry.path()) == '.') continue;
      if (walk_platform::plain_directory(entry)) kept.push_back(entry.path());
    }
    return kept;
  }

  // Adds the bridge files under one client folder; false once the file limit is reached.
  bool client(const fs::path& root, const fs::path& client) {
    const auto account_folder = walk_platform::resolved(client / "WTF" / "Account");
    if (!account_folder || !inside(*account_folder, root)) return true;
    // Listed from the resolved account folder: every kept folder is itself no link, so the paths
    // below it are resolved already, up to the character's SavedVariables folder.
    for (const fs::path& account : subdirectories(*account_folder)) {
      for (const fs::path& realm : subdirectories(account)) {
        if (realm.filename() == "SavedVariables") continue;  // the account-wide saved variables
        for (const fs::path& character : subdirectories(realm)) {
          if (!candidate(character, *account_folder)) continue;
          if (found_.size() == kMaxSnapshotFiles) return false;
        }
      }
    }
    return true;
  }

  // Records <character>/SavedVariables/CorvaneBridge.lua when it is a regular file, no link, and
  // resolves inside the account folder. Only a linked SavedVariables folder needs resolving.
  bool candidate(const fs::path& character, const fs::path& account_folder) {
    const fs::path saved = character / "SavedVariables";
    const fs::path file = saved / kBridgeFileName;
    if (!walk_platform::plain_file(file)) return false;
    if (walk_platform::plain_folder(saved)) {
      found_.push_back(file);
      return true;
    }
    const auto real = walk_platform::resolved(file);
    if (!real || !inside(*real, account_folder)) return false;
    found_.push_back(*real);
    return true;
  }

  SnapshotSearch take() { return {std::move(found_), spent_}; }

 private:
  std::size_t budget_ = kWalkEntryBudget;
  bool spent_ = false;
  std::vector<fs::path> found_;
};

bool directory_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // an error counts as absent
}

}  // namespace

SnapshotSearch find_snapshot_files(const std::vector<fs::path>& roots) {
  Walk walk;
  const std::size_t count = std::min(roots.size(), kMaxRoots);
  for (std::size_t r = 0; r < count; ++r) {
    const auto root = walk_platform::resolved(roots[r]);
    if (!root) continue;
    // A Wine prefix, drive_c or a folder holding Program Files stands for the game inside it.
    for (const fs::path& game : game_folders(*root)) {
      std::vector<fs::path> clients;
      if (directory_exists(game / "WTF" / "Account")) {
        clients.push_back(game);
      } else {
        for (const fs::path& sub : walk.subdirectories(game)) {
          if (first_character(sub) == '_') clients.push_back(sub);
        }
      }
      for (const fs::path& client : clients) {
        if (!walk.client(game, client)) return walk.take();
      }
    }
  }
  return walk.take();
}

std::vector<fs::path> snapshot_files(const std::vector<fs::path>& roots) { return find_snapshot_files(roots).files; }

}  // namespace corvane
