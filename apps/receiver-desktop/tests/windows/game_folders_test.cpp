// The game's usual places on Windows: the Program Files folders of every fixed drive. The test
// makes the game's folder on the prefix's C: drive and removes it again.
#include "receiver/consoleport/game_folders.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include <gtest/gtest.h>

#include "receiver/consoleport/consoleport.hpp"
#include "support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

bool listed(const std::vector<fs::path>& places, const fs::path& game) {
  return std::any_of(places.begin(), places.end(),
                     [&](const fs::path& p) { return fs::equivalent(p, game); });
}

TEST(GameFolders, TheGameInProgramFilesOfAFixedDriveIsFound) {
  ASSERT_EQ(GetDriveTypeW(L"C:\\"), static_cast<UINT>(DRIVE_FIXED));
  const fs::path game = L"C:\\Program Files (x86)\\World of Warcraft";
  std::error_code ec;
  ASSERT_FALSE(fs::exists(game, ec)) << "the prefix already holds the game";
  fs::create_directories(game / "_retail_");
  const std::vector<fs::path> places = usual_game_places();
  const bool found = listed(places, game);
  fs::remove_all(game, ec);
  EXPECT_TRUE(found);
  EXPECT_FALSE(listed(usual_game_places(), game));
}

TEST(GameFolders, ADriveRootStandsForTheGameInItsProgramFiles) {
  testing::ScratchDir dir;
  fs::create_directories(dir / "Program Files" / "World of Warcraft");
  const std::vector<fs::path> games = game_folders(dir.path());
  ASSERT_EQ(games.size(), 1u);
  EXPECT_TRUE(fs::equivalent(games[0], dir / "Program Files" / "World of Warcraft"));
}

}  // namespace
}  // namespace corvane
