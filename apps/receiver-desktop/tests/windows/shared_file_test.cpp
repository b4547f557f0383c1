// Reading store.json while the local agent replaces it: the receiver's open must let the agent
// rename and delete the file. Wine refuses to replace an open file in one rename whatever its
// sharing (it checks for open handles on the target), so the agent's step is shown here as a rename
// of the open file away followed by the new file renamed in.
#include "receiver/base/file_stamp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "receiver/base/errors.hpp"

#include "receiver/profiles/profile_store.hpp"
#include "support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// The agent's moves, each true when Windows allowed it.
struct AgentSteps {
  bool renamed_away, renamed_in, deleted;
};

AgentSteps agent_replaces(const fs::path& store) {
  const fs::path fresh = store.parent_path() / "agent.tmp";
  const fs::path old = store.parent_path() / "store.old";
  write_bytes(fresh, "{\"agent\": 2}");
  AgentSteps steps{};
  steps.renamed_away = MoveFileExW(store.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
  steps.renamed_in = MoveFileExW(fresh.c_str(), store.c_str(), MOVEFILE_REPLACE_EXISTING);
  steps.deleted = DeleteFileW((steps.renamed_away ? old : store).c_str());
  return steps;
}

TEST(SharedFile, TheAgentMayRenameAndDeleteAFileTheReceiverHasOpen) {
  ScratchDir dir;
  const fs::path store = dir / "store.json";
  write_bytes(store, "{\"agent\": 1}");
  {
    SharedFile open(store);
    const AgentSteps steps = agent_replaces(store);
    EXPECT_TRUE(steps.renamed_away && steps.renamed_in && steps.deleted);
    char buffer[32] = {};
    EXPECT_EQ(open.read(buffer, sizeof buffer - 1), 12u);  // the open file is still the old one
    EXPECT_STREQ(buffer, "{\"agent\": 1}");
  }
  EXPECT_EQ(bounded_read(store, 100).bytes, "{\"agent\": 2}");
  EXPECT_THROW(bounded_read(store, 5), ProfileError);

  // The C runtime's stream shares no deletion: with it open, every step of the agent is refused.
  {
    std::ifstream stream(store, std::ios::binary);
    const AgentSteps steps = agent_replaces(store);
    EXPECT_FALSE(steps.renamed_away || steps.deleted);
  }
}

TEST(SharedFile, MissingFileIsNoSuchFile) {
  ScratchDir dir;
  try {
    bounded_read(dir / "store.json", 10);
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// Only a file on a disk is read: a directory, a device or (where refused) a link fails at once,
// as an operating-system failure.
TEST(SharedFile, AnythingButARegularFileIsRefused) {
  ScratchDir dir;
  fs::create_directory(dir / "settings.json");
  write_bytes(dir / "real.json", "{}");
  const bool linked = CreateSymbolicLinkW((dir / "oauth-callback.json").c_str(), (dir / "real.json").c_str(), 0);
  struct Case {
    fs::path path;
    Links links;
  };
  std::vector<Case> cases = {{dir / "settings.json", Links::follow}, {L"NUL", Links::follow}, {L"CONIN$", Links::follow}};
  if (linked) cases.push_back({dir / "oauth-callback.json", Links::refuse});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      bounded_read(c.path, 10, c.links);
      ADD_FAILURE() << "read";
    } catch (const std::system_error&) {
      // Wine's links resolve differently from Windows' own; refused either way.
    }
  }
}

TEST(SharedFile, TheProfileStoreWritesUnderItsLockAndReadsTheAgentsReplacement) {
  ScratchDir dir;
  ProfileStore store(dir / "profiles", testing::test_folder() / "BuiltInProfiles.json");
  EXPECT_FALSE(fs::exists(store.store_path()));
  const json::Value written = store.transaction([](json::Value&) {});
  EXPECT_FALSE(fs::exists(store.lock_path()));
  EXPECT_EQ(store.read(), written);

  // The agent adds a key of its own and swaps the file in.
  json::Value changed = written;
  changed.as_object().set("agentNote", 1);
  write_bytes(dir / "profiles/agent.tmp", json::sorted_ascii(changed));
  ASSERT_TRUE(MoveFileExW((dir / "profiles/agent.tmp").c_str(), store.store_path().c_str(), MOVEFILE_REPLACE_EXISTING));
  const json::Value read = store.read();
  ASSERT_NE(read.find("agentNote"), nullptr);
  EXPECT_EQ(*read.find("agentNote"), json::Value(1));
}

TEST(FileStamp, TheModificationTimeInNanosecondsSinceTheUnixEpochAndTheSize) {
  ScratchDir dir;
  write_bytes(dir / "file.lua", "12345");
  // 2020-01-01 00:00:00.5 UTC as FILETIME: 100 ns steps since 1601.
  const ULONGLONG ticks = 116444736000000000ULL + 15778368000000000ULL + 5000000ULL;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE file = CreateFileW((dir / "file.lua").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
  const std::optional<FileStamp> stamp = file_stamp(dir / "file.lua");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->modified_ns, 1577836800500000000);
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_FALSE(file_stamp(dir / "missing"));
}

}  // namespace
}  // namespace corvane
