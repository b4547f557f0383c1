// Finding the game from a folder near it, the usual places, and what a folder holds in words.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/game_folders.hpp"
#include "support/scratch_files.hpp"
#include "support/wow_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kX86 = "drive_c/Program Files (x86)/World of Warcraft";

struct GameFolders : ::testing::Test {
  testing::ScratchDir tmp{"corvane-game-folders"};
  fs::path root() const { return fs::canonical(tmp.path()); }
  fs::path character(const fs::path& game, const std::string& name) {
    return wow_fixture::write_character(game / "_retail_", "ACCOUNT", "Realm", name,
                                        wow_fixture::snapshot(name, "guid-" + name, 0));
  }
};

TEST_F(GameFolders, UsualPlacesBelowARoot) {
  struct Case {
    const char* name;
    std::vector<const char*> folders;  // made below the root
    const char* root;                  // the root given, below the scratch folder
    std::vector<const char*> games;    // what it stands for, below the scratch folder
  };
  const std::vector<Case> cases = {
      {"a Wine prefix", {kX86}, "", {kX86}},
      {"its drive_c", {kX86}, "drive_c", {kX86}},
      {"64-bit Program Files",
       {"drive_c/Program Files/World of Warcraft"},
       "",
       {"drive_c/Program Files/World of Warcraft"}},
      {"both, x86 first",
       {"drive_c/Program Files/World of Warcraft", kX86},
       "",
       {kX86, "drive_c/Program Files/World of Warcraft"}},
      {"a drive holding Program Files",
       {"Program Files (x86)/World of Warcraft"},
       "",
       {"Program Files (x86)/World of Warcraft"}},
      {"the install folder itself",
       {"World of Warcraft/_retail_"},
       "World of Warcraft",
       {"World of Warcraft"}},
      {"a client folder", {"_retail_/WTF/Account"}, "_retail_", {"_retail_"}},
      {"a prefix without the game", {"drive_c/Program Files (x86)/Steam"}, "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch("corvane-game-folders");
    const fs::path base = fs::canonical(scratch.path());
    for (const char* f : c.folders) fs::create_directories(base / f);
    std::vector<fs::path> expected;
    for (const char* g : c.games) expected.push_back(*g ? base / g : base);
    EXPECT_EQ(game_folders(*c.root ? base / c.root : base), expected);
  }
}

TEST_F(GameFolders, LinksOnTheWayAreNotFollowed) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere / "World of Warcraft");
  character(elsewhere / "World of Warcraft", "Hero");
  const fs::path prefix = root() / "prefix";
  fs::create_directories(prefix / "drive_c");
  fs::create_directory_symlink(elsewhere, prefix / "drive_c/Program Files (x86)");
  EXPECT_EQ(game_folders(prefix), std::vector<fs::path>{prefix});
  EXPECT_TRUE(snapshot_files({prefix}).empty());
}

TEST_F(GameFolders, ThePrefixLeadsTheWalkToTheCharacters) {
  const fs::path prefix = root() / "prefix";
  const fs::path file = character(prefix / kX86, "Hero");
  const fs::path other = character(prefix / "drive_c/Program Files/World of Warcraft", "Alt");
  EXPECT_EQ(snapshot_files({prefix}), (std::vector<fs::path>{file, other}));
  EXPECT_EQ(snapshot_files({prefix / "drive_c"}), (std::vector<fs::path>{file, other}));
  const FolderSurvey survey = survey_folders({prefix});
  EXPECT_EQ(survey.characters(), 2u);
  EXPECT_FALSE(survey.budget_spent);
  EXPECT_EQ(describe(survey.folders.at(0)), prefix.string() + ": 2 characters");
}

TEST_F(GameFolders, WhyAFolderHoldsNoCharacter) {
  const std::string lead = "No World of Warcraft character data found in ";
  const fs::path moved = root() / "other drive/_retail_";
  fs::create_directories(moved / "WTF/Account");
  const fs::path linked = root() / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(moved, linked / "_retail_");
  const fs::path linked_wtf = root() / "linked-wtf";
  fs::create_directories(linked_wtf / "_retail_");
  fs::create_directory_symlink(moved / "WTF", linked_wtf / "_retail_/WTF");
  const fs::path no_addon = root() / "no-addon";
  fs::create_directories(no_addon / "_retail_/WTF/Account/ACCOUNT/Realm/Hero/SavedVariables");
  fs::create_directories(no_addon / "_retail_/WTF/Account/ACCOUNT/SavedVariables");
  const fs::path never_played = root() / "never-played";
  fs::create_directories(never_played / "_retail_/Interface");
  const fs::path other_prefix = root() / "other-prefix";
  fs::create_directories(other_prefix / "drive_c/Program Files (x86)/Steam");
  const fs::path unrelated = root() / "unrelated";
  fs::create_directories(unrelated / "Documents");

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {root() / "missing", ": the folder does not exist."},
      {linked, ": _retail_ is a link to " + moved.string() + "; choose that folder instead."},
      {linked_wtf, ": WTF is a link to " + (moved / "WTF").string() + "; choose that folder instead."},
      {no_addon,
       ": the CorvaneBridge addon is not installed, or the game has not saved since it was (log in, then "
       "type "
       "/reload)."},
      {never_played, ": log in to the game once, so that it makes its character folders."},
      {other_prefix,
       ": this Wine prefix holds no Program Files (x86)/World of Warcraft; choose the prefix the game is installed "
       "in, or the game's own folder."},
      {other_prefix / "drive_c",
       ": this Wine prefix holds no Program Files (x86)/World of Warcraft; choose the prefix the game is installed "
       "in, or the game's own folder."},
      {unrelated,
       ": choose the World of Warcraft folder (the one holding _retail_) or the Wine prefix it is in."},
  };
  for (const auto& [folder, hint] : cases) {
    const FolderSurvey survey = survey_folders({folder});
    ASSERT_EQ(survey.folders.size(), 1u);
    EXPECT_EQ(survey.folders[0].characters, 0u);
    EXPECT_EQ(describe(survey.folders[0]), lead + folder.string() + hint);
  }
}

TEST_F(GameFolders, ARunOutBudgetIsSaid) {
  // The walk's 4096 entries go on a crowded install folder before it reaches the client folder.
  const fs::path game = root() / "World of Warcraft";
  fs::create_directories(game);
  for (int i = 0; i < 4100; ++i) std::ofstream(game / ("entry-" + std::to_string(i)));
  character(game, "Hero");
  const FolderSurvey crowded = survey_folders({game});
  EXPECT_TRUE(crowded.budget_spent);
  EXPECT_TRUE(find_snapshot_files({game}).budget_spent);

  const fs::path tidy = root() / "tidy";
  character(tidy, "Hero");
  EXPECT_FALSE(survey_folders({tidy}).budget_spent);
  EXPECT_EQ(survey_folders({tidy}).characters(), 1u);
}

TEST_F(GameFolders, UsualPlacesOfTheHomeFolder) {
  const fs::path home = root() / "home";
  const std::vector<const char*> prefixes = {".wine", "Games/world-of-warcraft",
                                             ".steam/steam/steamapps/compatdata/4013/pfx",
                                             ".local/share/bottles/bottles/Battle.net"};
  for (const char* p : prefixes) fs::create_directories(home / p / kX86);
  fs::create_directories(home / "Games/other-game/drive_c/Program Files (x86)/Other");  // no WoW in it
  fs::create_directories(root() / "hidden" / kX86);
  fs::create_directory_symlink(root() / "hidden", home / "Games/linked");  // a link: not followed
  std::vector<fs::path> expected;
  for (const char* p : prefixes) expected.push_back(home / p / kX86);
  EXPECT_EQ(usual_game_places(home), expected);
  EXPECT_TRUE(usual_game_places(root() / "nobody").empty());
}

}  // namespace
}  // namespace corvane
