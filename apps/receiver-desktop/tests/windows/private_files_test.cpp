// Owner-only files on Windows: the account tool run without a console, the access list applied with
// the security-descriptor calls, and the replace-by-rename writers.
#include "receiver/base/private_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/base/windows_sid.hpp"
#include "support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_bytes;

constexpr const wchar_t* kAccountLine = L"\"desktop\\player\",\"S-1-5-21-1004336348-1177238915-682003330-1001\"\r\n";

// SystemRoot points at a folder whose System32 holds the stand-in account tool.
class AccountTool : public ::testing::Test {
 protected:
  // Declared first because the members below build their values from it, and destroyed last, after
  // the variables have their old values back.
  ScratchDir dir;
  fs::path log = dir / "whoami.log";
  ScopedEnv root{L"SystemRoot", (dir / "Windows").c_str()};
  ScopedEnv log_env{L"CORVANE_WHOAMI_LOG", log.c_str()};
  ScopedEnv output{L"CORVANE_WHOAMI_OUTPUT", kAccountLine};

  void SetUp() override {
    fs::create_directories(dir / "Windows/System32");
    fs::copy_file(testing::test_folder() / "whoami.exe", dir / "Windows/System32/whoami.exe");
  }
};

TEST_F(AccountTool, ProtectAsksTheToolOnceAndAppliesTheList) {
  write_bytes(dir / "a.json", "{}");
  write_bytes(dir / "b.json", "{}");
  protect(dir / "a.json");
  protect(dir / "b.json");
  EXPECT_EQ(read_bytes(log), "/user /fo csv /nh\n");  // once, with exactly these arguments
}

TEST_F(AccountTool, UnusableAnswersFailAndWriteNothing) {
  // In order: two records, a letter inside the SID, and a third field.
  const std::wstring outputs[] = {L"\"a\\b\",\"S-1-5-21-1\"\r\n\"c\\d\",\"S-1-5-21-2\"\r\n", L"\"a\\b\",\"S-1-5-x\"",
                                  L"\"a\\b\",\"S-1-5-21-1\",\"extra\""};
  for (const std::wstring& answer : outputs) {
    ScopedEnv bad(L"CORVANE_WHOAMI_OUTPUT", answer.c_str());
    try {
      private_json(dir / "identity.json", json::Object{{"v", 1}});
      ADD_FAILURE() << "written with a bad account answer";
    } catch (const std::system_error& e) {
      EXPECT_STREQ(e.what(), kUnknownAccount);
    }
  }
  {
    // The fixture's good answer is back in force here, so only the exit status can cause this
    // failure.
    ScopedEnv status(L"CORVANE_WHOAMI_STATUS", L"1");
    EXPECT_THROW(protect(dir / "whoami.log"), std::system_error);
  }
  fs::remove(dir / "Windows/System32/whoami.exe");
  EXPECT_THROW(private_json(dir / "identity.json", json::Object{{"v", 1}}), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "identity.json"));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  // A failure is not kept: the tool back in place, the next call succeeds.
  fs::copy_file(testing::test_folder() / "whoami.exe", dir / "Windows/System32/whoami.exe");
  EXPECT_NO_THROW(private_json(dir / "identity.json", json::Object{{"v", 1}}));
}

TEST_F(AccountTool, WritersReplaceExistingTargets) {
  write_bytes(dir / "identity.json", "old");
  write_bytes(dir / "settings.json", "old");
  private_json(dir / "identity.json", json::Object{{"b", 1}, {"a", "\xc3\xa9"}});
  atomic_json(dir / "settings.json", json::Object{{"b", 1}, {"a", 2}});
  EXPECT_EQ(read_bytes(dir / "identity.json"), "{\"b\":1,\"a\":\"\\u00e9\"}");
  EXPECT_EQ(read_bytes(dir / "settings.json"), "{\"a\": 2, \"b\": 1}");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

// The temporary of an atomic write is created new under a drawn name: a leftover of ours at the old
// fixed name or at a drawn one goes, a link planted there is never followed, a file of another
// target's stays.
TEST_F(AccountTool, AtomicWritesCreateTheirTemporaryNewAndNeverThroughALink) {
  write_bytes(dir / "store.json.tmp", "leftover");
  write_bytes(dir / "store.json.0123456789abcdef.tmp", "leftover");
  write_bytes(dir / "other.json.0123456789abcdef.tmp", "kept");
  write_bytes(dir / "victim.txt", "the user's own file");
  // Wine shows its links as plain files, which may then go as leftovers; the target stays either way.
  CreateSymbolicLinkW((dir / "store.json.00000000000000aa.tmp").c_str(), (dir / "victim.txt").c_str(), 0);
  for (int round = 0; round < 3; ++round) atomic_json(dir / "store.json", json::Object{{"round", round}});
  EXPECT_EQ(read_bytes(dir / "store.json"), "{\"round\": 2}");
  EXPECT_EQ(read_bytes(dir / "victim.txt"), "the user's own file");
  EXPECT_EQ(read_bytes(dir / "other.json.0123456789abcdef.tmp"), "kept");
  EXPECT_FALSE(fs::exists(dir / "store.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "store.json.0123456789abcdef.tmp"));
}

}  // namespace
}  // namespace corvane
