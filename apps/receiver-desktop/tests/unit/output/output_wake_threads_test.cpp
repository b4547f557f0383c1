// The guarded output on the real elapsed clock, where the watchdog also sleeps until the armed
// deadline. Nothing here asserts how fast the watchdog is: the waits are generous bounds, and the
// checks are that a state is withdrawn, never before its deadline, and only the latest deadline
// counts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "receiver/base/clock.hpp"
#include "receiver/output/output.hpp"

namespace corvane {
namespace {

constexpr auto kPatience = std::chrono::seconds(20);
const State kPressed{1, 0.5, -0.5, 0.25, -1, 0.75, 1};

struct Stamped {
  State state;
  double at;  // monotonic() when the report reached the device
};

struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Stamped> writes;

  // Waits for the n-th report (counting from 1); false when it never came.
  bool wait_writes(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kPatience, [&] { return writes.size() >= n; });
  }
  Stamped at(std::size_t i) {
    std::lock_guard lock(m);
    return writes.at(i);
  }
};

class StampingBackend : public Backend {
 public:
  explicit StampingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void write(const State& s) override {
    const double now = monotonic();
    {
      std::lock_guard lock(log_->m);
      log_->writes.push_back({s, now});
    }
    log_->cv.notify_all();
  }
  void close() override {}

 private:
  std::shared_ptr<Log> log_;
};

class RealClockOutput : public ::testing::Test {
 protected:
  std::shared_ptr<Log> log = std::make_shared<Log>();
  GuardedOutput out{std::make_unique<StampingBackend>(log)};  // the default elapsed clock
  void TearDown() override { out.close(); }

  // The generation once any withdrawal under way has finished: the neutral report reaches the
  // device before expire() advances the generation, and deadline() waits for the output's lock.
  std::uint64_t settled_generation() {
    (void)out.deadline();
    return out.generation();
  }

  // Arms kPressed with a deadline `ahead` seconds from now and returns that deadline. A thread held
  // up past so short a deadline before apply runs is refused; it then simply tries again.
  double arm(double ahead) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const double deadline = monotonic() + ahead;
      if (out.apply(kPressed, deadline, settled_generation())) return deadline;
    }
    ADD_FAILURE() << "could not arm a deadline " << ahead << " s ahead";
    return 0;
  }
};

TEST_F(RealClockOutput, ShortDeadlinesAreWithdrawnNeverEarly) {
  // Deadlines shorter than the watchdog's round, longer than it, and one armed from the idle
  // state right after a withdrawal: each ends in one neutral report at or after its deadline.
  std::size_t expected = 1;  // the constructor's neutral report
  for (double ahead : {0.002, 0.005, 0.013, 0.031, 0.001}) {
    const auto generation = settled_generation();
    const double deadline = arm(ahead);
    ASSERT_NE(deadline, 0);
    expected += 2;
    ASSERT_TRUE(log->wait_writes(expected)) << "no withdrawal after " << ahead << " s";
    const Stamped neutral = log->at(expected - 1);
    EXPECT_EQ(neutral.state, kNeutralState);
    EXPECT_GE(neutral.at, deadline) << "withdrawn before its deadline (" << ahead << " s)";
    // deadline() takes the output's lock, so the watchdog's step has finished when it returns.
    EXPECT_EQ(out.deadline(), 0);
    EXPECT_EQ(out.generation(), generation + 1);
  }
}

TEST_F(RealClockOutput, OnlyTheLatestDeadlineCounts) {
  // An earlier deadline replaced by a later one: the watchdog may already plan for the earlier
  // one, and must not withdraw the state there. Should this thread be held up past the early
  // deadline between the two calls, the state is withdrawn first and the pair is tried again.
  std::size_t writes = 1;
  double late = 0;
  for (int attempt = 0; attempt < 50 && late == 0; ++attempt) {
    const auto generation = settled_generation();
    const double early = arm(0.008);
    ASSERT_NE(early, 0);
    writes += 2;  // this state and, in the end, its withdrawal
    const double later = early + 0.040;
    if (out.apply(kPressed, later, generation)) {
      late = later;
      ++writes;
    }
    ASSERT_TRUE(log->wait_writes(writes));
  }
  ASSERT_NE(late, 0) << "never armed the later deadline in time";
  EXPECT_EQ(log->at(writes - 1).state, kNeutralState);
  EXPECT_GE(log->at(writes - 1).at, late);

  // A distant deadline replaced by a near one: the near one is the one that is kept.
  const auto generation = settled_generation();
  const double distant = monotonic() + 3600;
  ASSERT_TRUE(out.apply(kPressed, distant, generation));
  const double near = arm(0.004);
  ASSERT_NE(near, 0);
  writes += 3;
  ASSERT_TRUE(log->wait_writes(writes));
  EXPECT_EQ(log->at(writes - 1).state, kNeutralState);
  EXPECT_GE(log->at(writes - 1).at, near);
  EXPECT_EQ(out.deadline(), 0);
  EXPECT_EQ(out.generation(), generation + 1);
}

TEST_F(RealClockOutput, CloseEndsAWatchdogThatWaitsForADeadline) {
  // The watchdog is asleep towards an armed deadline; close must still end it and close once.
  ASSERT_NE(arm(0.015), 0);
  out.close();
  EXPECT_TRUE(out.closed());
  const auto writes = [&] {
    std::lock_guard lock(log->m);
    return log->writes.size();
  }();
  // The constructor's report and the pressed one; perhaps the withdrawal, if it came first.
  EXPECT_GE(writes, 2u);
  EXPECT_LE(writes, 3u);
  EXPECT_FALSE(out.apply(kPressed, monotonic() + 1, out.generation()));
}

}  // namespace
}  // namespace corvane
