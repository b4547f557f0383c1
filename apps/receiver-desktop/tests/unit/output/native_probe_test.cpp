// The probe's decisions over fake devices: the real reads happen in the real-kernel VM.
#include "receiver/output/native_probe_linux.hpp"
#include "receiver/output/native_probe_windows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "receiver/base/errors.hpp"

namespace corvane {
namespace {

// Every stick axis and trigger is away from zero, so a neutral pad cannot pass for this state on
// any of them.
const State HELD{.buttons = 1, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75};

// The held state's readings on the event device, written out by hand: A pressed, Y axes pointing
// down, trigger bytes.
const std::set<std::uint16_t> HELD_KEYS = {0x130};
// The codes 0x00 and 0x01 are the left stick, 0x03 and 0x04 the right, 0x02 and 0x05 the triggers.
// Left Y at 0.5 up reads -16384, right Y at -1 reads 32767, and the left trigger at 0.25 of 255
// rounds to 64.
const std::map<std::uint16_t, std::int32_t> HELD_AXES = {{0x00, -8192}, {0x01, -16384}, {0x03, 24575},
                                                         {0x04, 32767}, {0x02, 64},     {0x05, 191}};

// Stands in for the event device. Its fields are public so that a test can change the readings
// while a probe already owns it.
struct FakeDevice : EventReader {
  std::set<std::uint16_t> keys;
  std::map<std::uint16_t, std::int32_t> axes;  // unlisted axes read 0
  bool broken = false;
  int axis_reads = 0;

  std::vector<std::uint16_t> pressed_keys() override {
    if (broken) throw OsError(19, "Reading the gamepad's keys failed: No such device");
    return {keys.begin(), keys.end()};
  }
  std::int32_t axis_value(std::uint16_t code) override {
    ++axis_reads;
    const auto it = axes.find(code);
    // Looks the code up with find() rather than the index operator, which would add an entry for
    // each unlisted axis that is read.
    return it == axes.end() ? 0 : it->second;
  }
};

struct LinuxCase {
  std::string name;
  State expected;
  std::set<std::uint16_t> keys;
  std::map<std::uint16_t, std::int32_t> axes;
  bool matches;
};

// Works on a copy, so the shared readings stay as they are. A code that is not listed yet, such as
// a hat axis, is added.
std::map<std::uint16_t, std::int32_t> with(std::map<std::uint16_t, std::int32_t> axes, std::uint16_t code,
                                           std::int32_t value) {
  axes[code] = value;
  return axes;
}

TEST(LinuxProbe, ReadingsMatchExactlyTheExpectedState) {
  const std::vector<LinuxCase> cases = {
      {"held state", HELD, HELD_KEYS, HELD_AXES, true},
      {"neutral", kNeutralState, {}, {}, true},
      {"neutral expected, held reported", kNeutralState, HELD_KEYS, HELD_AXES, false},
      {"held expected, neutral reported", HELD, {}, {}, false},
      {"an extra key besides A", HELD, {0x130, 0x13c}, HELD_AXES, false},
      {"an extra key on a neutral pad", kNeutralState, {0x131}, {}, false},
      {"a key the pad does not declare", kNeutralState, {0x120}, {}, false},
      {"A missing", HELD, {}, HELD_AXES, false},
      {"left Y not inverted", HELD, HELD_KEYS, with(HELD_AXES, 0x01, 16384), false},
      {"right Y not inverted", HELD, HELD_KEYS, with(HELD_AXES, 0x04, -32768), false},
      {"left X off by one", HELD, HELD_KEYS, with(HELD_AXES, 0x00, -8191), false},
      {"right X off by one", HELD, HELD_KEYS, with(HELD_AXES, 0x03, 24576), false},
      {"left trigger off by one", HELD, HELD_KEYS, with(HELD_AXES, 0x02, 63), false},
      {"right trigger off by one", HELD, HELD_KEYS, with(HELD_AXES, 0x05, 192), false},
      {"a hat axis moved", HELD, HELD_KEYS, with(HELD_AXES, 0x10, 1), false},
      {"the other hat axis moved", HELD, HELD_KEYS, with(HELD_AXES, 0x11, -1), false},
      // The d-pad is reported on the hat axes, not as keys.
      {"d-pad up and right", State{.buttons = (1 << 10) | (1 << 13)}, {}, {{0x10, 1}, {0x11, -1}}, true},
      {"d-pad up and down cancel", State{.buttons = (1 << 10) | (1 << 11)}, {}, {}, true},
      {"Back, Start and Guide",
       State{.buttons = (1 << 6) | (1 << 7) | (1 << 14)},
       {0x13a, 0x13b, 0x13c},
       {},
       true},
      {"X and Y on their own codes", State{.buttons = (1 << 2) | (1 << 3)}, {0x133, 0x134}, {}, true},
      {"X reported as Y", State{.buttons = 1 << 2}, {0x134}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_unique<FakeDevice>();
    device->keys = c.keys;
    device->axes = c.axes;
    LinuxProbe probe(std::move(device));
    EXPECT_EQ(probe.matches(c.expected), c.matches);
  }
}

TEST(LinuxProbe, KeyMismatchAnswersBeforeAnyAxisIsRead) {
  auto device = std::make_unique<FakeDevice>();
  // Taken before the move: the probe then owns the device, but the object stays where it is, so
  // the reference is good for as long as the probe lives.
  FakeDevice& fake = *device;
  fake.keys = {0x130, 0x131};
  fake.axes = HELD_AXES;
  LinuxProbe probe(std::move(device));
  EXPECT_FALSE(probe.matches(HELD));
  // The extra key 0x131 settles the answer, although the axes would have matched.
  EXPECT_EQ(fake.axis_reads, 0);
  fake.keys = HELD_KEYS;
  EXPECT_TRUE(probe.matches(HELD));
  // A match has to look at all eight axes: four for the sticks, two triggers and two hats.
  EXPECT_EQ(fake.axis_reads, 8);
}

TEST(LinuxProbe, UnreadableDeviceMatchesNothing) {
  auto device = std::make_unique<FakeDevice>();
  device->broken = true;
  LinuxProbe probe(std::move(device));
  EXPECT_FALSE(probe.matches(kNeutralState));
}

// ---- Windows slot search ---------------------------------------------------------------------------

struct FakeSlots {
  std::map<unsigned, XboxReport> connected;  // absent: XInputGetState reports no controller
  std::vector<unsigned> reads;
  // The reader keeps a pointer to this object, so the slots must outlive the probe. It logs each
  // slot it is asked for, connected or not, which lets the tests check the order of the search.
  SlotReader reader() {
    return [this](unsigned slot) -> std::optional<XboxReport> {
      reads.push_back(slot);
      const auto it = connected.find(slot);
      if (it == connected.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(WindowsProbe, NeutralPhysicalPadInSlotZeroDoesNotCaptureTheProbe) {
  FakeSlots slots;
  slots.connected[0] = xbox_report(kNeutralState);  // a physical pad nobody touches
  slots.connected[2] = xbox_report(HELD);     // the virtual controller
  WindowsProbe probe(slots.reader());
  EXPECT_FALSE(probe.slot());
  EXPECT_TRUE(probe.matches(HELD));
  EXPECT_EQ(slots.reads, (std::vector<unsigned>{0, 1, 2}));
  EXPECT_EQ(probe.slot(), 2u);

  // The watchdog's neutral: only the remembered slot is read, so the physical pad cannot answer.
  slots.reads.clear();
  slots.connected[2] = xbox_report(kNeutralState);
  EXPECT_TRUE(probe.matches(kNeutralState));
  EXPECT_EQ(slots.reads, (std::vector<unsigned>{2}));

  // Once found, a mismatch in that slot is a mismatch even when another slot would agree.
  slots.reads.clear();
  slots.connected[2] = xbox_report(HELD);
  EXPECT_FALSE(probe.matches(kNeutralState));
  EXPECT_EQ(slots.reads, (std::vector<unsigned>{2}));
}

TEST(WindowsProbe, NoMatchingSlotRemembersNothing) {
  FakeSlots slots;
  slots.connected[0] = xbox_report(kNeutralState);
  XboxReport almost = xbox_report(HELD);
  almost.right_trigger = static_cast<std::uint8_t>(almost.right_trigger + 1);
  slots.connected[3] = almost;
  WindowsProbe probe(slots.reader());
  EXPECT_FALSE(probe.matches(HELD));
  EXPECT_EQ(slots.reads, (std::vector<unsigned>{0, 1, 2, 3}));
  EXPECT_FALSE(probe.slot());
  slots.connected[3] = xbox_report(HELD);
  EXPECT_TRUE(probe.matches(HELD));
  EXPECT_EQ(probe.slot(), 3u);
}

TEST(WindowsProbe, EveryFieldTakesPart) {
  const XboxReport held = xbox_report(HELD);
  // One copy for each of the seven fields, with a single field altered in each. A probe that
  // ignored a field would match the copy where that one differs.
  std::vector<XboxReport> changed(7, held);
  // Keeps the bit of A, 0x1000, and adds one more, so a test for the expected bits alone would not
  // be enough.
  changed[0].buttons = 0x3000;
  changed[1].left_trigger = 0;
  changed[2].right_trigger = 0;
  changed[3].left_x = 0;
  // Turns 16384 into -16384, the error of mixing up the Y directions. Negation yields an int,
  // hence the cast back to 16 bits.
  changed[4].left_y = static_cast<std::int16_t>(-held.left_y);
  changed[5].right_x = 0;
  changed[6].right_y = 0;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    FakeSlots slots;
    slots.connected[0] = changed[i];
    WindowsProbe probe(slots.reader());
    EXPECT_FALSE(probe.matches(HELD));
  }
}

// ---- wait_for --------------------------------------------------------------------------------------

// Reports the expected state from its n-th reading on.
struct LateProbe : GamepadProbe {
  int answer_after;
  int readings = 0;
  explicit LateProbe(int n) : answer_after(n) {}
  // Counts first and compares afterwards, so with 3 the first three readings are false and the
  // fourth is true; with 0 the first one already matches.
  bool matches(const State&) override { return ++readings > answer_after; }
};

// A clock that moves just when something sleeps. No real time passes, and the number of readings
// follows from the poll interval alone. Both functions refer to this object, so it must outlive
// their use.
struct ManualTime {
  double now = 100.0;
  std::vector<double> sleeps;
  Clock clock() {
    return [this] { return now; };
  }
  Sleep sleep() {
    return [this](double s) {
      sleeps.push_back(s);
      now += s;
    };
  }
};

TEST(WaitFor, ReturnsAsSoonAsTheStateIsReported) {
  ManualTime time;
  LateProbe probe(3);
  wait_for(probe, HELD, time.clock(), time.sleep());
  // Three misses and one match, with a pause after each miss and none after the match.
  EXPECT_EQ(probe.readings, 4);
  EXPECT_EQ(time.sleeps, (std::vector<double>(3, 0.005)));

  LateProbe at_once(0);
  time.sleeps.clear();
  wait_for(at_once, HELD, time.clock(), time.sleep());
  EXPECT_TRUE(time.sleeps.empty());
}

TEST(WaitFor, FailsOnceOneSecondHasPassed) {
  ManualTime time;
  LateProbe never(1 << 30);
  try {
    wait_for(never, kNeutralState, time.clock(), time.sleep());
    FAIL() << "wait_for returned";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "OS gamepad state did not match the authenticated phone input");
  }
  EXPECT_GE(time.now, 101.0);
  // Polled every 5 ms throughout the second, and not read again after the deadline.
  EXPECT_NEAR(static_cast<double>(never.readings), 200.0, 1.0);
  EXPECT_EQ(never.readings, static_cast<int>(time.sleeps.size()));
}

TEST(WaitFor, AStateReportedJustBeforeTheDeadlineCounts) {
  ManualTime time;
  LateProbe late(199);  // the 200th reading, at 0.995 s
  // Must return without throwing: together with the failing case above, this pins the deadline to
  // within one poll.
  wait_for(late, HELD, time.clock(), time.sleep());
  EXPECT_EQ(late.readings, 200);
}

}  // namespace
}  // namespace corvane
