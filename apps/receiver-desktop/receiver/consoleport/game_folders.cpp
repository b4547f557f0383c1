#include "receiver/consoleport/game_folders.hpp"

#include <algorithm>
#include <system_error>

#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/snapshot_files_platform.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramFolders[] = {"Program Files (x86)", "Program Files"};
constexpr const char* kGameFolder = "World of Warcraft";

std::string text(const fs::path& path) {
  const std::u8string t = path.u8string();
  return std::string(t.begin(), t.end());
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool link_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Where a link points, resolved, for a hint.
std::string link_target(const fs::path& path) {
  const auto real = walk_platform::resolved(path);
  return real ? text(*real) : text(fs::read_symlink(path));
}

// The folders the walk treats as client folders of one game folder, links included (for hints).
std::vector<fs::path> client_candidates(const fs::path& game) {
  if (directory_at(game / "WTF" / "Account") || link_at(game / "WTF")) return {game};
  std::vector<fs::path> out;
  std::error_code ec;
  std::size_t budget = kKeptPerFolder;
  for (fs::directory_iterator it(game, ec); !ec && it != fs::directory_iterator() && budget > 0;
       it.increment(ec), --budget) {
    const fs::path name = it->path().filename();
    if (!name.native().empty() && name.native().front() == '_') out.push_back(it->path());
  }
  return out;
}

// The nearest useful reason why a root yields no character, searched within a small bound.
std::string problem_of(const fs::path& given) {
  const std::string lead = "No World of Warcraft character data found in " + text(given);
  const auto root = walk_platform::resolved(given);
  if (!root || !directory_at(*root)) return lead + ": the folder does not exist.";
  bool game = false;
  bool characters = false;
  for (const fs::path& folder : game_folders(*root)) {
    for (const fs::path& client : client_candidates(folder)) {
      game = true;
      if (link_at(client))
        return lead + ": " + text(client.filename()) + " is a link to " + link_target(client) +
               "; choose that folder instead.";
      const fs::path wtf = client / "WTF";
      if (link_at(wtf))
        return lead + ": WTF is a link to " + link_target(wtf) + "; choose that folder instead.";
      const fs::path accounts = wtf / "Account";
      if (link_at(accounts))
        return lead + ": WTF/Account is a link to " + link_target(accounts) + "; choose that folder instead.";
      std::error_code ec;
      std::size_t budget = kWalkEntryBudget;
      for (fs::recursive_directory_iterator it(accounts, ec);
           !ec && it != fs::recursive_directory_iterator() && budget > 0; it.increment(ec), --budget) {
        if (it.depth() == 2 && it->path().parent_path().filename() != "SavedVariables" &&
            directory_at(it->path())) {
          characters = true;
          break;
        }
        if (it.depth() >= 2) it.disable_recursion_pending();
      }
    }
  }
  if (characters)
    return lead +
           ": the CorvaneBridge addon is not installed, or the game has not saved since it was (log in, "
           "then type /reload).";
  if (game) return lead + ": log in to the game once, so that it makes its character folders.";
  if (walk_platform::plain_folder(*root / "drive_c") || root->filename() == "drive_c")
    return lead + ": this Wine prefix holds no Program Files (x86)/World of Warcraft; choose the prefix the game "
                  "is installed in, or the game's own folder.";
  return lead +
         ": choose the World of Warcraft folder (the one holding _retail_) or the Wine prefix it is in.";
}

}  // namespace

std::vector<fs::path> game_folders(const fs::path& root) {
  if (directory_at(root / "WTF" / "Account")) return {root};
  fs::path base = root;
  if (walk_platform::plain_folder(root / "drive_c")) base = root / "drive_c";
  std::vector<fs::path> found;
  for (const char* programs : kProgramFolders) {
    const fs::path game = base / programs / kGameFolder;
    if (walk_platform::plain_folder(base / programs) && walk_platform::plain_folder(game))
      found.push_back(game);
  }
  if (found.empty()) found.push_back(root);
  return found;
}

std::size_t FolderSurvey::characters() const {
  std::size_t n = 0;
  for (const FolderReport& f : folders) n += f.characters;
  return n;
}

FolderSurvey survey_folders(const std::vector<fs::path>& roots) {
  FolderSurvey survey;
  const std::size_t count = std::min(roots.size(), kMaxRoots);
  survey.budget_spent = find_snapshot_files(roots).budget_spent;
  for (std::size_t r = 0; r < count; ++r) {
    FolderReport report{roots[r], find_snapshot_files({roots[r]}).files.size(), {}};
    if (report.characters == 0) report.problem = problem_of(roots[r]);
    survey.folders.push_back(std::move(report));
  }
  return survey;
}

std::string describe(const FolderReport& report) {
  if (report.characters == 0) return report.problem;
  return text(report.root) + ": " + std::to_string(report.characters) +
         (report.characters == 1 ? " character" : " characters");
}

}  // namespace corvane
