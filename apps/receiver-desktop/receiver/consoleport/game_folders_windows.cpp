// The usual places of the game on Windows: the Program Files folders of every fixed drive.
#include <windows.h>

#include <string>

#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/game_folders.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::vector<fs::path> usual_game_places(const fs::path&) {
  return usual_game_places();
}

std::vector<fs::path> usual_game_places() {
  std::vector<fs::path> found;
  const DWORD drives = GetLogicalDrives();
  for (int d = 0; d < 26; ++d) {
    if (!(drives & (1u << d))) continue;
    const std::wstring drive = std::wstring(1, static_cast<wchar_t>(L'A' + d)) + L":\\";
    if (GetDriveTypeW(drive.c_str()) != DRIVE_FIXED) continue;
    for (const fs::path& game : game_folders(fs::path(drive))) {
      if (game == fs::path(drive)) continue;  // no World of Warcraft on this drive
      found.push_back(game);
      if (found.size() == kMaxRoots) return found;
    }
  }
  return found;
}

}  // namespace corvane
