#include "receiver/base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "receiver/base/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/store_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ChildProcess, PassesArgumentsAndInputAndReturnsOutputAndStatus) {
  // After -c and its script, sh binds the next arguments to $0 and $1. The space in "one two"
  // shows that arguments arrive unsplit, and cat copies the input, non-ASCII bytes included, after
  // the last comma.
  const ChildResult echoed = run_child("/bin/sh", {"-c", "printf '%s,' \"$0\" \"$1\"; cat", "one two", "3"}, "in\xc3\xa9", 5);
  EXPECT_EQ(echoed.status, 0);
  EXPECT_EQ(echoed.output, "one two,3,in\xc3\xa9");
  EXPECT_EQ(run_child("/bin/sh", {"-c", "echo err >&2; exit 7"}, {}, 5).status, 7);
  // The shell dies by signal 9 and so has no exit code; -1 reports that.
  EXPECT_EQ(run_child("/bin/sh", {"-c", "kill -9 $$"}, {}, 5).status, -1);
  // A child that ignores its input is no trouble.
  EXPECT_EQ(run_child("/bin/true", {}, std::string(4096, 'x'), 5).status, 0);
}

TEST(ChildProcess, TheChildSeesOnlyItsThreeStandardDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaky, 0);
  // An inherited leaky would be listed as one more number after 2.
  const ChildResult listed = run_child("/bin/sh", {"-c", "ls /proc/$$/fd"}, {}, 5);
  ::close(leaky);
  EXPECT_EQ(listed.output, "0\n1\n2\n");
}

TEST(ChildProcess, AChildOutOfTimeIsKilledAndReaped) {
  store_test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  try {
    // exec turns the shell into sleep under the same pid, so the number in the file is that of the
    // process that has to be killed.
    run_child("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()}, {}, 0.25);
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError&) {
  }
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only probes. A killed but unreaped child would still answer with 0, so ESRCH proves
  // both the kill and the wait.
  EXPECT_EQ(::kill(pid, 0), -1) << "still there (or a zombie)";
  EXPECT_EQ(errno, ESRCH);
}

// Gone, or a zombie its new parent has not collected yet.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return state == "Z";
}

TEST(ChildProcess, AStartedChildIsWaitedForOrKilledWithItsGroup) {
  EXPECT_EQ(start_child("/bin/sh", {"-c", "exit 3"}).wait(5), 3);
  EXPECT_EQ(start_child("/bin/sh", {"-c", "kill -9 $$"}).wait(5), 128 + SIGKILL);
  EXPECT_THROW(start_child("/nonexistent/program", {}), OsError);

  store_test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  pid_t grandchild = 0;
  {
    StartedChild child = start_child("/bin/sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()},
                                     ChildStart{.own_group = true});
    // Until the grandchild's number is written (at most 5 s).
    for (int i = 0; i < 500 && grandchild == 0; ++i) {
      EXPECT_EQ(child.wait(0.01), std::nullopt);
      std::ifstream(pid_file) >> grandchild;
    }
    ASSERT_GT(grandchild, 0);
  }  // still running: killed here, with its group
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended(grandchild);
    if (!gone) start_child("/bin/true", {}).wait(0.01);  // a moment for its new parent to collect it
  }
  EXPECT_TRUE(gone) << "the grandchild outlived its group's kill";
}

TEST(ChildProcess, MissingProgramsAndTheSearchPath) {
  EXPECT_THROW(run_child("/nonexistent/program", {}, {}, 5), std::system_error);
  EXPECT_THROW(run_child("/bin/true", {}, std::string(1 << 20, 'x'), 5), std::system_error);  // more than a pipe holds

  store_test::TempDir dir;
  const fs::path plain = dir.path() / "plain", tool = dir.path() / "tool";
  std::ofstream(plain) << "";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  fs::create_directory(dir.path() / "folder");
  // The search has to get past a missing directory and the empty entry between the two colons
  // before it reaches the tool.
  const std::string path = "/nonexistent::" + dir.path().string();
  testing::ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(find_on_path("tool"), tool);
  {
    // Relative entries never count, even when they lead to the tool from the working directory.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    testing::ScopedEnv relative("PATH", ".:folder/..");
    EXPECT_EQ(find_on_path("tool"), std::nullopt);
    fs::current_path(previous);
  }
  EXPECT_EQ(find_on_path("plain"), std::nullopt);   // not executable
  EXPECT_EQ(find_on_path("folder"), std::nullopt);  // not a file
  EXPECT_EQ(find_on_path("../tool"), std::nullopt);
  testing::ScopedEnv none("PATH", nullptr);
  EXPECT_EQ(find_on_path("sh"), std::nullopt);
}

}  // namespace
}  // namespace corvane
