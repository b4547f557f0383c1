#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "receiver/base/private_files.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

// Several threads write one target at once: each uses its own temporary file, so the target is
// always one whole value and no temporary file is left over.
TEST(PrivateJsonThreads, ConcurrentWritersOfOneTargetNeverMixTheirFiles) {
  testing::ScratchDir dir;
  const auto target = dir / "pairing-code.json";
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        private_json(target, json::Object{{"writer", t}, {"n", i}, {"pad", std::string(1000 + 100 * t, 'x')}});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  json::Value last = json::parse_json(testing::read_bytes(target));
  int writer = static_cast<int>(last.find("writer")->as_int());
  ASSERT_GE(writer, 0);
  ASSERT_LT(writer, kThreads);
  EXPECT_EQ(last.find("n")->as_int(), kWrites - 1);  // a writer's last rename wins over its earlier ones
  EXPECT_EQ(last.find("pad")->as_string(), std::string(1000 + 100 * writer, 'x'));
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"pairing-code.json"});
  EXPECT_EQ(testing::mode_of(target), 0600u);
}

}  // namespace
}  // namespace corvane
