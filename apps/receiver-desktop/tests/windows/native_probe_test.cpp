// The XInput probe against the stand-in xinput1_4.dll, which the test run puts in the prefix's
// System32 (the probe loads it from there only) and prefers over Wine's own with
// WINEDLLOVERRIDES=xinput1_4=n,b.
#include "receiver/output/native_probe_windows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "standins/standins.hpp"

namespace corvane {
namespace {

constexpr unsigned kConnected = 0;
const State kHeld{.buttons = 1, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75};

class WindowsProbeTest : public ::testing::Test {
 protected:
  std::unique_ptr<WindowsProbe> probe = std::make_unique<WindowsProbe>();
  StandInXinputSet set = testing::standin_entry<StandInXinputSet>(L"xinput1_4.dll", "standin_xinput_set");
  StandInXinputAsked asked = testing::standin_entry<StandInXinputAsked>(L"xinput1_4.dll", "standin_xinput_asked");
  StandInXinputReset reset = testing::standin_entry<StandInXinputReset>(L"xinput1_4.dll", "standin_xinput_reset");

  void SetUp() override { reset(); }

  // A connected pad in `slot` reporting `report`, under some packet number.
  void pad(unsigned slot, const XboxReport& report) {
    unsigned char state[16] = {};
    const std::uint32_t packet = 7 + slot;
    const std::uint16_t fields[] = {report.buttons,
                                    static_cast<std::uint16_t>(report.left_trigger | (report.right_trigger << 8)),
                                    static_cast<std::uint16_t>(report.left_x),
                                    static_cast<std::uint16_t>(report.left_y),
                                    static_cast<std::uint16_t>(report.right_x),
                                    static_cast<std::uint16_t>(report.right_y)};
    std::memcpy(state, &packet, 4);
    std::memcpy(state + 4, fields, sizeof fields);
    set(slot, kConnected, state);
  }
};

TEST_F(WindowsProbeTest, SearchesTheSlotsUntilOneMatchesThenKeepsToIt) {
  pad(0, xbox_report(kNeutralState));  // a physical pad at rest must not capture the probe
  pad(2, xbox_report(kHeld));
  EXPECT_FALSE(probe->matches(State{.buttons = 2}));
  EXPECT_STREQ(asked(), "0,1,2,3,");
  EXPECT_FALSE(probe->slot());

  EXPECT_TRUE(probe->matches(kHeld));
  EXPECT_STREQ(asked(), "0,1,2,3,0,1,2,");
  EXPECT_EQ(probe->slot(), 2u);

  reset();
  pad(0, xbox_report(kNeutralState));
  pad(2, xbox_report(kHeld));
  EXPECT_FALSE(probe->matches(kNeutralState));  // slot 0 would match, but only slot 2 is ours now
  pad(2, xbox_report(kNeutralState));
  EXPECT_TRUE(probe->matches(kNeutralState));
  EXPECT_STREQ(asked(), "2,2,");
}

TEST_F(WindowsProbeTest, EverySevenValuesMustAgree) {
  XboxReport report = xbox_report(kHeld);
  report.right_y = static_cast<std::int16_t>(report.right_y + 1);
  pad(1, report);
  EXPECT_FALSE(probe->matches(kHeld));
  pad(1, xbox_report(kHeld));
  EXPECT_TRUE(probe->matches(kHeld));
}

}  // namespace
}  // namespace corvane
