// The loop thread reads the follower's status while the profile worker polls and reconfigures it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/base/clock.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/consoleport/sync.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/scratch_files.hpp"
#include "support/wow_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(SyncThreads, StatusIsReadWhileThePollRuns) {
  testing::ScratchDir tmp("corvane-sync-threads");
  const fs::path game = tmp.path() / "game";
  const fs::path file = wow_fixture::write_character(game, "A", "Realm", "Hero", wow_fixture::snapshot("Hero", "g-1", wall()));
  const char* bin = std::getenv("CORVANE_BIN");
  ASSERT_NE(bin, nullptr);
  auto store = std::make_shared<ProfileStore>(tmp.path() / "profiles", fs::path(bin) / "BuiltInProfiles.json");
  auto lookup = std::make_shared<IconLookup>([](const HttpsRequest&) -> json::Object {
    throw RuntimeFailure("offline");
  }, steady, "https://tooltips.invalid");
  ConsolePortSync sync(store, {game}, wall, lookup);

  const std::set<std::string> texts = {kSyncWaiting, kSyncOff, "ConsolePort: Hero synced after reload"};
  std::atomic<bool> done = false;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      sync.configure(i % 2 ? std::vector<fs::path>{} : std::vector<fs::path>{game});
      fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(i));
      sync.poll(false);
    }
    done = true;
  });
  std::size_t reads = 0;
  while (!done) {
    const std::string detail = sync.detail();
    EXPECT_TRUE(texts.count(detail)) << detail;
    (void)sync.enabled();
    (void)sync.due();
    ++reads;
  }
  worker.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(sync.detail(), kSyncOff);  // the last configuration had no folders
}

}  // namespace
}  // namespace corvane
