// The watchdog's sleep: it ends at its time on the elapsed clock, never before, or at a wake from
// another thread; a wake given before the sleep is kept for it. No duration is asserted.
#include <gtest/gtest.h>

#include <thread>

#include "receiver/base/alarm.hpp"
#include "receiver/base/clock.hpp"

namespace corvane {
namespace {

TEST(Alarm, EndsAtItsTimeNeverBefore) {
  Alarm alarm;
  for (double ahead : {-1.0, 0.0, 0.001, 0.012}) {
    const double at = monotonic() + ahead;
    EXPECT_FALSE(alarm.sleep_until(at)) << ahead;
    EXPECT_GE(monotonic(), at) << ahead;
  }
}

TEST(Alarm, AWakeEndsTheSleepAndIsKeptUntilOneSleeps) {
  Alarm alarm;
  // Given before the sleep: the next sleep, even one without a time, ends at once; only that one.
  alarm.wake();
  EXPECT_TRUE(alarm.sleep_until(std::nullopt));
  const double at = monotonic() + 0.005;
  EXPECT_FALSE(alarm.sleep_until(at));
  EXPECT_GE(monotonic(), at);

  // From another thread, into a sleep with no time or a distant one.
  for (std::optional<double> at : {std::optional<double>(), std::optional<double>(monotonic() + 3600)}) {
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      alarm.wake();
    });
    EXPECT_TRUE(alarm.sleep_until(at));
    waker.join();
  }
}

}  // namespace
}  // namespace corvane
