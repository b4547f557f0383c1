// The walk over game folders built by each test: which saved-variables files it finds and which it
// must not, and where its bounds end it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/consoleport/consoleport.hpp"
#include "support/scratch_files.hpp"
#include "support/without_dac_override.hpp"
#include "support/wow_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::WithoutDacOverride;

struct Walk : ::testing::Test {
  ScratchDir tmp{"corvane-walk"};
  fs::path root = fs::canonical(tmp.path());

  // An empty bridge file for the character; its content does not matter to the walk.
  fs::path character(const fs::path& client, const std::string& account, const std::string& realm,
                     const std::string& name) {
    const fs::path file = wow_fixture::saved_variables_dir(client, account, realm, name) / kBridgeFileName;
    wow_fixture::write_file(file, "");
    return file;
  }
};

std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(Walk, ClientFolderIsSearchedDirectly) {
  const fs::path a = character(root, "ACCOUNT1", "Realm", "Hero");
  const fs::path b = character(root, "ACCOUNT1", "Other Realm", "Alt");
  const fs::path c = character(root, "ACCOUNT2", "Realm", "Third");
  // The account-wide SavedVariables folder is no realm, and a character without the file adds
  // nothing.
  character(root, "ACCOUNT1", "SavedVariables", "Looks Like A Character");
  fs::create_directories(root / "WTF" / "Account" / "ACCOUNT1" / "Realm" / "NoAddon" / "SavedVariables");
  EXPECT_EQ(sorted(snapshot_files({root})), sorted({a, b, c}));
  // A relative root is resolved too.
  const fs::path previous = fs::current_path();
  fs::current_path(root.parent_path());
  EXPECT_EQ(snapshot_files({root.filename()}).size(), 3u);
  fs::current_path(previous);
}

TEST_F(Walk, InstallFolderIsSearchedThroughItsUnderscoreFolders) {
  const fs::path retail = character(root / "_retail_", "A", "Realm", "Hero");
  const fs::path classic = character(root / "_classic_era_", "A", "Realm", "Hero");
  character(root / "Interface", "A", "Realm", "Nope");  // holds WTF/Account, yet is no client
  character(root / "retail", "A", "Realm", "Nope");
  character(root / "._hidden_", "A", "Realm", "Nope");
  fs::create_directories(root / "_launcher_");  // a client folder without WTF adds nothing
  EXPECT_EQ(sorted(snapshot_files({root})), sorted({retail, classic}));
}

TEST_F(Walk, DotFoldersAndLinkedFoldersAreSkipped) {
  const fs::path kept = character(root, "A", "Realm", "Hero");
  character(root, "A", "Realm", ".Hidden");
  character(root, "A", ".realm", "Hero");
  character(root, ".account", "Realm", "Hero");
  // A character folder that is a link, even to a real character of the same account.
  fs::create_directory_symlink(kept.parent_path().parent_path(), root / "WTF" / "Account" / "A" / "Realm" / "Linked");
  // A realm that is a link.
  fs::create_directory_symlink(root / "WTF" / "Account" / "A" / "Realm", root / "WTF" / "Account" / "A" / "Linked Realm");
  EXPECT_EQ(snapshot_files({root}), std::vector<fs::path>{kept});
}

TEST_F(Walk, LinksToTheFileAndOutOfTheAccount) {
  const fs::path real = character(root, "A", "Realm", "Hero");
  const fs::path account = root / "WTF" / "Account" / "A";
  // CorvaneBridge.lua as a link to a valid file inside the account: ignored.
  fs::create_directories(account / "Realm" / "Linker" / "SavedVariables");
  fs::create_symlink(real, account / "Realm" / "Linker" / "SavedVariables" / kBridgeFileName);
  // A SavedVariables folder that links outside the account: nothing.
  ScratchDir outside("corvane-walk-outside");
  wow_fixture::write_file(outside.path() / kBridgeFileName, "");
  fs::create_directories(account / "Realm" / "Escaper");
  fs::create_directory_symlink(outside.path(), account / "Realm" / "Escaper" / "SavedVariables");
  // One that links to another folder inside the account resolves there and is found.
  fs::create_directories(account / "Shared" / "Box");
  wow_fixture::write_file(account / "Shared" / "Box" / kBridgeFileName, "");
  fs::create_directories(account / "Realm" / "Sharer");
  fs::create_directory_symlink(account / "Shared" / "Box", account / "Realm" / "Sharer" / "SavedVariables");
  // A bridge "file" that is a folder.
  fs::create_directories(account / "Realm" / "Folder" / "SavedVariables" / kBridgeFileName);
  EXPECT_EQ(sorted(snapshot_files({root})), sorted({real, account / "Shared" / "Box" / kBridgeFileName}));
}

TEST_F(Walk, AccountFolderLinkedOutOfTheRootIsSkipped) {
  ScratchDir elsewhere("corvane-walk-elsewhere");
  character(elsewhere.path(), "A", "Realm", "Hero");
  fs::create_directories(root / "WTF");
  fs::create_directory_symlink(elsewhere.path() / "WTF" / "Account", root / "WTF" / "Account");
  EXPECT_TRUE(snapshot_files({root}).empty());
  // The same folder named as a root of its own is searched.
  EXPECT_EQ(snapshot_files({elsewhere.path()}).size(), 1u);
}

TEST_F(Walk, FolderThatCannotBeListedEndsOnlyItsOwnListing) {
  const fs::path open = character(root, "A", "Open Realm", "Hero");
  character(root, "A", "Closed Realm", "Hidden");
  ASSERT_EQ(::chmod((root / "WTF" / "Account" / "A" / "Closed Realm").c_str(), 0), 0);
  WithoutDacOverride restricted;
  EXPECT_EQ(snapshot_files({root, root / "missing"}), std::vector<fs::path>{open});
}

TEST_F(Walk, BudgetRunsOutMidListing) {
  // The account folder lists 1 account and 4000 files: 4001 units. The account then lists its one
  // realm (4002), and the realm's listing gets the 94 units that are left: 94 of its 200 characters.
  // A second root finds the budget spent.
  for (int i = 0; i < 200; ++i) character(root, "A", "Realm", "C" + std::to_string(i));
  for (int i = 0; i < 4000; ++i) wow_fixture::write_file(root / "WTF" / "Account" / ("pad" + std::to_string(i)), "");
  ScratchDir second("corvane-walk-second");
  character(second.path(), "A", "Realm", "Hero");
  EXPECT_EQ(snapshot_files({root, second.path()}).size(), 94u);
  EXPECT_EQ(snapshot_files({second.path(), root}).size(), 1u + 91u);  // 3 units go to the first root
}

TEST_F(Walk, AtMost512FilesAndEightRoots) {
  for (int i = 0; i < 300; ++i) {
    character(root, "A", "Realm One", "C" + std::to_string(i));
    character(root, "A", "Realm Two", "C" + std::to_string(i));
  }
  EXPECT_EQ(snapshot_files({root}).size(), kMaxSnapshotFiles);

  std::vector<ScratchDir> dirs(9);
  std::vector<fs::path> roots;
  for (auto& dir : dirs) {
    character(dir.path(), "A", "Realm", "Hero");
    roots.push_back(dir.path());
  }
  const auto found = snapshot_files(roots);
  ASSERT_EQ(found.size(), 8u);
  for (std::size_t i = 0; i < found.size(); ++i) {  // in root order, the ninth never searched
    EXPECT_EQ(found[i].string().rfind(fs::canonical(dirs[i].path()).string(), 0), 0u) << found[i];
  }
}

}  // namespace
}  // namespace corvane
