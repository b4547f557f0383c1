/*
 * Checks on real scratch directories that a DirectoryLock shuts out a second holder, in the same
 * process or a forked one, until it is closed or destroyed. A refused lock gives a RuntimeFailure
 * with the system's error nested inside, while trouble with the directory itself gives a plain
 * system_error. The file receiver.lock outlives the lock and keeps its content.
 */
#include "receiver/base/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

constexpr const char* kBusy = "Another receiver is already using this data directory";

// Expects the busy failure with the operating system's refusal nested inside it.
void expect_busy(const fs::path& directory) {
  try {
    DirectoryLock second(directory);
    ADD_FAILURE() << "a second lock was granted";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), kBusy);
    try {
      // Returns quietly when nothing is nested, so reaching the next line means the cause is
      // missing.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause carried";
    } catch (const std::system_error& cause) {
      EXPECT_EQ(cause.code(), std::errc::operation_would_block);
    }
  }
}

TEST(DirectoryLock, SecondLockInTheSameProcessFailsUntilTheFirstCloses) {
  ScratchDir dir;
  fs::path data = dir / "data";
  DirectoryLock first(data);
  expect_busy(data);
  // Asked twice to show that a refused attempt does not release the first lock.
  expect_busy(data);
  first.close();
  first.close();  // closing twice is harmless
  DirectoryLock again(data);
  EXPECT_TRUE(fs::exists(data / "receiver.lock"));
}

TEST(DirectoryLock, LockHeldByAnotherProcessThenReleased) {
  ScratchDir dir;
  fs::path data = dir / "data";
  // The child reports over ready that it holds the lock, then waits on release, so the order is
  // fixed without sleeping.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status tells the parent what failed: 1 an exception, 2 the write, 3 the read.
    // Leaving through _exit skips the destructor of the inherited ScratchDir, which stays the
    // parent's to clean up.
    int status = 0;
    try {
      DirectoryLock held(data);
      char c = 'L';
      if (::write(ready[1], &c, 1) != 1) status = 2;
      if (::read(release[0], &c, 1) != 1) status = 3;
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  expect_busy(data);
  ASSERT_EQ(::write(release[1], "go", 1), 1);
  int status = 0;
  // Waiting for the child to end ensures its lock is gone before the parent tries again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NO_THROW(DirectoryLock after(data));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(DirectoryLock, CreatesAMissingDirectoryWithMode700AndKeepsAnExistingOnesMode) {
  ScratchDir dir;
  {
    DirectoryLock lock(dir / "new" / "data");
    EXPECT_EQ(mode_of(dir / "new" / "data"), 0700u);
  }
  fs::create_directory(dir / "old");
  // Set explicitly because the process umask affects the mode of a newly created directory.
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0750), 0);
  DirectoryLock lock(dir / "old");
  EXPECT_EQ(mode_of(dir / "old"), 0750u);
}

TEST(DirectoryLock, TheLockFileStaysAndIsNeverTruncated) {
  ScratchDir dir;
  {
    DirectoryLock lock(dir.path());
    EXPECT_EQ(read_bytes(dir / "receiver.lock"), "");
  }
  EXPECT_TRUE(fs::exists(dir / "receiver.lock"));
  write_bytes(dir / "receiver.lock", "left by someone");
  DirectoryLock lock(dir.path());
  EXPECT_EQ(read_bytes(dir / "receiver.lock"), "left by someone");
}

TEST(DirectoryLock, DirectoryFailureIsAnOperatingSystemErrorNotTheBusyMessage) {
  ScratchDir dir;
  write_bytes(dir / "file", "x");
  try {
    // A regular file stands where a parent directory is needed, so creating the path fails before
    // any lock is tried.
    DirectoryLock lock(dir / "file" / "data");
    ADD_FAILURE() << "locked under a file";
  } catch (const RuntimeFailure&) {
    ADD_FAILURE() << "reported as busy";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
}

}  // namespace
}  // namespace corvane
