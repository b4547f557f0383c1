/*
 * Checks how the state directory, the home directory and the running program's folder are found.
 * The XDG and Windows rules take their base and a callable for the home as arguments, so both can
 * be tried with made-up paths, while the other functions read the real environment and process.
 */
#include "receiver/base/paths.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(DataDirectory, Rules) {
  int home_calls = 0;
  const auto home = [&home_calls] {
    ++home_calls;
    return fs::path("/home/u");
  };
  EXPECT_EQ(xdg_data_directory("/s", home), fs::path("/s/corvane"));
  // A non-empty base settles the result, so the home must not be looked up at all.
  EXPECT_EQ(home_calls, 0);
  EXPECT_EQ(xdg_data_directory("", home), fs::path("/home/u/.local/state/corvane"));
  EXPECT_EQ(xdg_data_directory(nullptr, home), fs::path("/home/u/.local/state/corvane"));
  EXPECT_EQ(windows_data_directory(fs::path("/lad"), home), fs::path("/lad/Corvane"));
  EXPECT_EQ(windows_data_directory(std::nullopt, home), fs::path("/home/u/AppData/Local/Corvane"));
  EXPECT_EQ(windows_data_directory(fs::path(), home), fs::path("/home/u/AppData/Local/Corvane"));
  // Empty and null for XDG, then no value and an empty path for Windows, each ask once: 2 + 2 = 4.
  EXPECT_EQ(home_calls, 4);

  testing::ScratchDir home_dir("corvane-paths");
  ScopedEnv h("HOME", home_dir.path().c_str());
  ScopedEnv x("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(data_directory(), home_dir.path() / ".local/state/corvane");
}

TEST(Paths, ExecutableFolderIsTheRunningProgramsNotTheWorkingDirectory) {
  testing::ScratchDir elsewhere("corvane-paths");
  const fs::path before = fs::current_path();
  fs::current_path(elsewhere.path());
  const fs::path folder = executable_folder();
  // Restored before the checks, so a failing one cannot leave later tests in the scratch
  // directory.
  fs::current_path(before);
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_TRUE(fs::exists(folder / executable_path().filename()));
  EXPECT_NE(fs::canonical(folder), fs::canonical(elsewhere.path()));
}

TEST(Paths, HomeFallsBackToThePasswordDatabase) {
  ScopedEnv h("HOME", nullptr);
  const fs::path home = home_directory();
  EXPECT_TRUE(home.is_absolute());
  ScopedEnv set("HOME", "/somewhere/else");
  EXPECT_EQ(home_directory(), fs::path("/somewhere/else"));
}

}  // namespace
}  // namespace corvane
