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

TEST(WalkPlatform, StampIsTheModificationTimeInNanosecondsAndTheSize) {
  ScratchDir dir;
  write_bytes(dir / "file.lua", "12345");
  // 2020-01-01 00:00:00.5 UTC as FILETIME: 100 ns steps since 1601.
  const ULONGLONG ticks = 116444736000000000ULL + 15778368000000000ULL + 5000000ULL;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // Opened with no sharing, so the handle is closed again before file_stamp looks at the file.
  HANDLE file = CreateFileW((dir / "file.lua").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
  // The first term of ticks is the gap from 1601 to 1970 and drops out; the remaining
  // 15778368005000000 steps times 100 give the nanoseconds since 1970.
  EXPECT_EQ(walk_platform::file_stamp(dir / "file.lua"), (walk_platform::Stamp{1577836800500000000, 5}));
  EXPECT_THROW(walk_platform::file_stamp(dir / "missing"), std::system_error);
}

}  // namespace
}  // namespace corvane
