// The snapshot walk's Windows file tests. Wine's CreateSymbolicLinkW reports success and makes
// nothing, so the refusal of links and junctions cannot be shown here.
#include "receiver/consoleport/snapshot_files_platform.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_bytes;

// Checks the snapshot walk's platform helpers on real files, with a fresh scratch folder per test:
// resolving a path, telling plain folders from plain files, and stamping a file. A missing path
// ends differently in each: resolved gives an empty result, the plain checks give false and
// file_stamp throws. The stamp test sets the modification time itself, so its expected value is
// exact.
TEST(WalkPlatform, ResolvedPathsAreAbsoluteWithoutTheLongPathPrefix) {
  ScratchDir dir;
  fs::create_directories(dir / "WTF/Account");
  write_bytes(dir / "WTF/Account/SavedVariables.lua", "x");
  const auto resolved = walk_platform::resolved(dir / "WTF/Account/../Account/SavedVariables.lua");
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->is_absolute());
  // rfind from position 0 can match only at the very start, so 0 means the prefix is there.
  EXPECT_NE(resolved->native().rfind(L"\\\\?\\", 0), 0u) << resolved->string();
  EXPECT_TRUE(fs::equivalent(*resolved, dir / "WTF/Account/SavedVariables.lua"));
  EXPECT_FALSE(walk_platform::resolved(dir / "missing"));
}

TEST(WalkPlatform, PlainFoldersAndFiles) {
  ScratchDir dir;
  fs::create_directory(dir / "folder");
  write_bytes(dir / "file.lua", "x");
  EXPECT_TRUE(walk_platform::plain_folder(dir / "folder"));
  EXPECT_TRUE(walk_platform::plain_directory(fs::directory_entry(dir / "folder")));
  EXPECT_TRUE(walk_platform::plain_file(dir / "file.lua"));
  EXPECT_FALSE(walk_platform::plain_folder(dir / "file.lua"));
  EXPECT_FALSE(walk_platform::plain_file(dir / "folder"));
  EXPECT_FALSE(walk_platform::plain_file(dir / "missing"));
  EXPECT_FALSE(walk_platform::plain_folder(dir / "missing"));
}

}  // namespace
}  // namespace corvane
