// A writer process killed at random moments during its transactions never leaves store.json
// partial or invalid, and the lock it leaves, marked as the receiver's own, blocks nothing for long.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "receiver/base/errors.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/store_support.hpp"

namespace corvane {
namespace {

TEST(StoreCrash, KilledWritersLeaveACompleteValidStore) {
  store_test::TempDir tmp;
  const auto dir = tmp.path() / "profiles";
  const auto builtins = store_test::write_builtins(
      tmp.path(), json::Array{store_test::button_profile("consoleport-standard", "Standard", true),
                              store_test::button_profile("plain-pad", "Plain")});
  ProfileStore store(dir, builtins);
  // Made before any kill, so it meets a stale lock only when its wait for the lock times out.
  const StoreClocks impatient_clocks{[n = 0.0]() mutable { return n += 1.0; }, corvane::wall, [](double) {}};
  ProfileStore running(dir, builtins, impatient_clocks);
  std::mt19937 random(20240601);
  std::int64_t last_revision = 0;
  int stale_locks = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    store_test::Child writer =
        store_test::spawn(store_test::tool_path("store_crash_writer"), {dir.string(), builtins.string()});
    ASSERT_EQ(store_test::read_line(writer), "ready");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 80000));
    ASSERT_EQ(::kill(writer.pid, SIGKILL), 0);
    const int status = store_test::wait_for(writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    // Whatever moment the kill hit, the file is one whole store, never a mix or a prefix.
    json::Value read;
    ASSERT_NO_THROW(read = store.read());
    ASSERT_NO_THROW(check_store(json::load_json(store_test::slurp(dir / "store.json"))));
    const std::int64_t revision = ProfileStore::activation_revision(read);
    EXPECT_GE(revision, last_revision);
    last_revision = revision;
    if (std::filesystem::exists(dir / "write.lock")) {
      // Killed inside a transaction: the lock stays, naming the writer that died.
      ++stale_locks;
      EXPECT_TRUE(std::filesystem::exists(dir / "write.lock" / "receiver-owner.json"));
      if (round % 2 == 0) {
        // A receiver that starts removes it.
        ProfileStore starting(dir, builtins, impatient_clocks);
        EXPECT_FALSE(std::filesystem::exists(dir / "write.lock"));
        EXPECT_NO_THROW(starting.transaction([](json::Value&) {}));
      } else {
        // A running one removes it once its wait for the lock times out.
        EXPECT_NO_THROW(running.transaction([](json::Value&) {}));
      }
      EXPECT_FALSE(std::filesystem::exists(dir / "write.lock"));
    }
  }
  EXPECT_GT(last_revision, 0);
  EXPECT_GT(stale_locks, 0) << "no kill landed inside a transaction";
}

}  // namespace
}  // namespace corvane
