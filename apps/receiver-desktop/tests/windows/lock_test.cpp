// The data-directory lock on Windows: one byte locked at offset 0 of receiver.lock.
#include "receiver/base/lock.hpp"

#include <gtest/gtest.h>

#include <string>

#include "receiver/base/errors.hpp"
#include "support.hpp"

namespace corvane {

// The exit statuses of the child mode (main, below).
constexpr int kChildLocked = 0;
// Differs from the 1 that a failed GoogleTest run returns, so a refusal cannot be confused with
// failing tests.
constexpr int kChildRefused = 3;

namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// This executable, started again to take the lock from another process.
DWORD lock_from_child(const fs::path& directory) {
  // The name must match the built executable. The quotes below keep a path with spaces in one
  // argument, which main's argc == 3 test relies on.
  const fs::path self = testing::test_folder() / "lock_test.exe";
  return testing::run_process(L"\"" + self.wstring() + L"\" --lock-child \"" + directory.wstring() + L"\"");
}

void expect_busy(const fs::path& directory) {
  try {
    DirectoryLock second(directory);
    ADD_FAILURE() << "a second lock was granted";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Another receiver is already using this data directory");
    // Without a nested cause rethrow_if_nested simply returns, and the check fails: the refusal
    // must carry the system's error.
    EXPECT_THROW(std::rethrow_if_nested(e), std::system_error);
  }
}

// The first refusal is inside one process and the second across processes. The child's lock ends
// with the child, so the last line can take it again.
TEST(WindowsLock, SecondHandleAndChildRefusedUntilReleased) {
  ScratchDir dir;
  const fs::path data = dir / "data";
  DirectoryLock first(data);
  expect_busy(data);
  EXPECT_EQ(lock_from_child(data), static_cast<DWORD>(kChildRefused));
  first.close();
  EXPECT_EQ(lock_from_child(data), static_cast<DWORD>(kChildLocked));
  EXPECT_NO_THROW(DirectoryLock again(data));
}

TEST(WindowsLock, TheFileHoldsOneZeroByteHoweverManyRuns) {
  ScratchDir dir;
  // The lock is destroyed at the end of each pass, so each run meets the file left by the one
  // before.
  for (int run = 0; run < 3; ++run) DirectoryLock lock(dir.path());
  EXPECT_EQ(read_bytes(dir / "receiver.lock"), std::string(1, '\0'));
  write_bytes(dir / "receiver.lock", "left by someone");
  { DirectoryLock lock(dir.path()); }
  EXPECT_EQ(read_bytes(dir / "receiver.lock"), "left by someone");
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  // Handled before GoogleTest starts, so the child only tries the lock and runs no tests.
  if (argc == 3 && std::string(argv[1]) == "--lock-child") {
    try {
      corvane::DirectoryLock lock(argv[2]);
      return corvane::kChildLocked;
    } catch (const corvane::RuntimeFailure&) {
      return corvane::kChildRefused;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
