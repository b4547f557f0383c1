// Where World of Warcraft is, for a player who names a folder near it or none at all.
//
// A root the user names may be the game's own folder (a client folder holding WTF/Account, or the
// install folder holding _retail_ and its kin), a Wine prefix (it holds drive_c), a drive_c folder,
// or any folder holding "Program Files (x86)/World of Warcraft" or "Program Files/World of
// Warcraft". The walk looks at those usual places and nowhere else; like the rest of the walk it
// follows no link on the way.
//
// For the window and the terminal the module also says, in the user's words, what a root holds:
// how many characters have the bridge addon's file, or why none was found.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

// The game folders a resolved root stands for: the install folders at the usual places below it,
// or the root itself when there are none (or it is a client folder).
std::vector<std::filesystem::path> game_folders(const std::filesystem::path& root);

// The game's install folders at the usual places of this system, found now: on Windows both
// Program Files folders of every fixed drive; on Linux the Wine prefixes of ~/.wine, Lutris's
// ~/Games/*, Steam's steamapps/compatdata/*/pfx and Bottles' bottles/*. At most eight, no link
// followed.
std::vector<std::filesystem::path> usual_game_places();
// The same below `home` (Linux; tests name their own home).
std::vector<std::filesystem::path> usual_game_places(const std::filesystem::path& home);

// What one root holds.
struct FolderReport {
  std::filesystem::path root;
  std::size_t characters = 0;  // characters with the bridge addon's file
  std::string problem;         // why none was found, for the user; empty when characters > 0
};

// What the sync's walk finds under the roots: one report per root (the first eight), and whether
// the walk's 4096 entries ran out (then characters past that point stay hidden).
struct FolderSurvey {
  std::vector<FolderReport> folders;
  bool budget_spent = false;
  std::size_t characters() const;
};
FolderSurvey survey_folders(const std::vector<std::filesystem::path>& roots);

// "<root>: 2 characters" or the report's problem, on one line.
std::string describe(const FolderReport& report);

inline constexpr const char* kWalkBudgetSpent =
    "The folder search stopped after 4096 entries, so some characters may be missed: choose the "
    "World of Warcraft folder itself.";

}  // namespace corvane
