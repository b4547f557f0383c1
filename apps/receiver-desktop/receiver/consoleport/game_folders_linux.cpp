// The usual places of the game on Linux: it runs in a Wine prefix, made by hand (~/.wine), by
// Lutris (~/Games/<game>), by Steam for a non-Steam game (compatdata/<id>/pfx) or by Bottles.
#include <algorithm>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/paths.hpp"
#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/game_folders.hpp"
#include "receiver/consoleport/snapshot_files_platform.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The plain subfolders of a folder, in name order, at most 64 looked at.
std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  std::size_t budget = 64;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator() && budget > 0;
       it.increment(ec), --budget) {
    if (walk_platform::plain_folder(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<fs::path> usual_game_places(const fs::path& home) {
  std::vector<fs::path> prefixes{home / ".wine"};
  for (const fs::path& game : subfolders(home / "Games")) prefixes.push_back(game);
  for (const fs::path& steam : {home / ".steam/steam", home / ".local/share/Steam",
                                home / ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
    for (const fs::path& id : subfolders(steam / "steamapps/compatdata")) prefixes.push_back(id / "pfx");
  }
  for (const fs::path& bottles : {home / ".local/share/bottles/bottles",
                                  home / ".var/app/com.usebottles.bottles/data/bottles/bottles"}) {
    for (const fs::path& bottle : subfolders(bottles)) prefixes.push_back(bottle);
  }
  std::vector<fs::path> found;
  for (const fs::path& prefix : prefixes) {
    if (!walk_platform::plain_folder(prefix / "drive_c")) continue;
    for (const fs::path& game : game_folders(prefix)) {
      if (game == prefix) continue;  // no World of Warcraft in it
      if (std::find(found.begin(), found.end(), game) == found.end()) found.push_back(game);
      if (found.size() == kMaxRoots) return found;
    }
  }
  return found;
}

std::vector<fs::path> usual_game_places() {
  try {
    return usual_game_places(home_directory());
  } catch (const RuntimeFailure&) {  // no home: nowhere usual to look
    return {};
  }
}

}  // namespace corvane
