// The stop signals' saved handlers, on this system (also run under Wine by the Windows tests): a
// headless run must leave whatever was installed before it, not the defaults.
#include "receiver/app/run_platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace corvane {
namespace {

void marker(int) {}

TEST(StopSignals, CtrlCIsOneOfThem) {
  const auto numbers = platform::stop_signals();
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), SIGINT), numbers.end());
}

TEST(StopSignals, TheHandlersInPlaceBeforeAreRestored) {
  for (int number : platform::stop_signals()) {
    SCOPED_TRACE(number);
    const auto before = std::signal(number, marker);
    {
      platform::SavedSignalHandlers saved;
      // What the run's own signal handling leaves behind.
      std::signal(number, SIG_IGN);
      saved.restore();
    }
    EXPECT_EQ(std::signal(number, before), &marker);
  }
}

TEST(StopSignals, SavingChangesNoHandler) {
  for (int number : platform::stop_signals()) {
    SCOPED_TRACE(number);
    const auto before = std::signal(number, marker);
    platform::SavedSignalHandlers saved;
    EXPECT_EQ(std::signal(number, before), &marker);
  }
}

}  // namespace
}  // namespace corvane
