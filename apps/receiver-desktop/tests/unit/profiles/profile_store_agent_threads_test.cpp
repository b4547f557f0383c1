// The store and a stand-in local agent (a separate process) writing the same directory at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "receiver/base/errors.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/profiles/profiles.hpp"
#include "support/store_support.hpp"

namespace corvane {
namespace {

using json::Array;
using json::Value;
using store_test::button_profile;
using store_test::cloud_source;

class AgentTest : public ::testing::Test {
 protected:
  store_test::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "profiles";
  std::filesystem::path builtins = store_test::write_builtins(
      tmp.path(), Array{button_profile("consoleport-standard", "Standard", true),
                        button_profile("plain-pad", "Plain"), button_profile("third-pad", "Third")});
};

TEST_F(AgentTest, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
  constexpr int kAgentChanges = 300;
  ProfileStore store(dir, builtins);
  store.select("consoleport-standard", 1, 0);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> read_failures;
  std::thread reader([&] {
    ProfileStore own(dir, builtins);
    while (!done.load()) {
      try {
        own.read();
        ++reads;
      } catch (const std::exception& e) {
        read_failures.push_back(e.what());
      }
    }
  });

  store_test::Child agent = store_test::spawn(store_test::tool_path("stand_in_agent"),
                                              {"churn", dir.string(), std::to_string(kAgentChanges)});
  std::int64_t own_activations = 0;
  int successes = 0, stale = 0, busy = 0;
  bool agent_running = true;
  int agent_status = 0;
  // Runs while the agent does, then until 40 writes succeeded (bounded, so a stuck lock fails the
  // test instead of hanging it).
  for (int i = 0, after = 0; agent_running || (successes < 40 && after < 400); ++i, after += !agent_running) {
    try {
      const std::int64_t expected = ProfileStore::activation_revision(store.read());
      Activation result;
      if (i % 2 == 0) {
        const char* ids[] = {"consoleport-standard", "plain-pad", "third-pad"};
        result = store.select(ids[(i / 2) % 3], 1, expected);
      } else {
        const std::string id = "cloud-" + std::to_string((i / 2) % 5);
        result = store.adopt(button_profile(id, "Cloud"), cloud_source(id), expected);
      }
      const std::int64_t now = result.active.find("revision")->as_int();
      if (now != expected && now != expected + 1) {
        ADD_FAILURE() << "activation went from " << expected << " to " << now;
        break;
      }
      own_activations += now - expected;
      ++successes;
    } catch (const ProfileError& e) {
      const std::string what = e.what();
      if (what == kProfilesChanged) {
        ++stale;
      } else if (what == kProfilesBusy) {
        ++busy;
      } else {
        ADD_FAILURE() << what;
        break;
      }
    } catch (const std::exception& e) {
      // Anything else (a torn file, a failed write) ends the run; the reader must be joined first.
      ADD_FAILURE() << e.what();
      break;
    }
    if (agent_running && ::waitpid(agent.pid, &agent_status, WNOHANG) == agent.pid) {
      agent_running = false;
      // An agent that died may hold the lock for good; nothing more can succeed then.
      if (!WIFEXITED(agent_status) || WEXITSTATUS(agent_status) != 0) break;
    }
  }
  done = true;
  reader.join();
  const std::string printed = store_test::read_rest(agent);
  ::close(agent.out);

  ASSERT_TRUE(WIFEXITED(agent_status)) << agent_status;
  ASSERT_EQ(WEXITSTATUS(agent_status), 0) << "the agent saw an incomplete store or failed to write";
  EXPECT_EQ(printed, std::to_string(kAgentChanges) + "\n");
  EXPECT_TRUE(read_failures.empty()) << read_failures.size()
                                     << " failed reads, first: " << read_failures.front();
  EXPECT_GT(reads.load(), 0);
  EXPECT_GE(successes, 40);
  RecordProperty("stale", stale);
  RecordProperty("busy", busy);

  const Value final_store = store.read();
  EXPECT_EQ(ProfileStore::activation_revision(final_store), 1 + kAgentChanges + own_activations)
      << "every activation of both writers counted";
  EXPECT_EQ(*final_store.find("agentTicks"), Value(kAgentChanges));
  EXPECT_EQ(*final_store.find("profiles")->as_array()[0].find("agentSeen"), Value(kAgentChanges));
  EXPECT_NE(final_store.find("agentLog"), nullptr);
  EXPECT_NE(store.summary().find("agentConnection"), nullptr);
  // The five cloud profiles the receiver adopted are each saved once.
  int cloud_entries = 0;
  for (const auto& e : final_store.find("profiles")->as_array())
    cloud_entries += e.find("cloudSource") != nullptr;
  EXPECT_EQ(cloud_entries, 5);
  EXPECT_FALSE(std::filesystem::exists(dir / "write.lock"));
}

TEST_F(AgentTest, LockLeftByAKilledAgentKeepsWritesBusy) {
  ProfileStore store(dir, builtins);
  store.select("plain-pad", 1, 0);
  const std::string before = store_test::slurp(dir / "store.json");

  store_test::Child agent =
      store_test::spawn(store_test::tool_path("stand_in_agent"), {"hold", dir.string()});
  ASSERT_EQ(store_test::read_line(agent), "held");
  ASSERT_EQ(::kill(agent.pid, SIGKILL), 0);
  const int status = store_test::wait_for(agent);
  ASSERT_TRUE(WIFSIGNALED(status));

  try {
    store.select("plain-pad", 1, 1);
    ADD_FAILURE() << "wrote through a held lock";
  } catch (const ProfileError& e) {
    EXPECT_STREQ(e.what(), kProfilesBusy);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "write.lock")) << "the lock is never broken";
  EXPECT_EQ(store_test::slurp(dir / "store.json"), before);
  // Readers and the status file need no lock.
  EXPECT_EQ(ProfileStore::activation_revision(store.read()), 1);
  EXPECT_NO_THROW(store.write_status(json::Object{{"connected", false}}));

  std::filesystem::remove(dir / "write.lock");
  EXPECT_EQ(store.select("plain-pad", 1, 1).active.find("revision")->as_int(), 2);
}

}  // namespace
}  // namespace corvane
