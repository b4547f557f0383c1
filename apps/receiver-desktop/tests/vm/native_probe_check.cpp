// The gamepad probe against a real kernel: it reads the uinput pad back through the kernel's event
// device, and refuses a pad that reports anything but the expected state. Runs as root in the VM.
#include <gtest/gtest.h>

#include <memory>

#include "receiver/base/errors.hpp"
#include "receiver/output/native_probe_linux.hpp"
#include "receiver/output/output_linux.hpp"

namespace corvane {
namespace {

const State HELD{.buttons = 1, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75};

TEST(NativeProbe, FollowsTheHeldStateAndItsReturnToNeutral) {
  auto backend = native_output();
  auto pad = native_probe(*backend);
  EXPECT_TRUE(pad->matches(kNeutralState));
  EXPECT_FALSE(pad->matches(HELD));
  backend->write(HELD);
  wait_for(*pad, HELD);
  EXPECT_FALSE(pad->matches(kNeutralState));
  backend->write(kNeutralState);
  wait_for(*pad, kNeutralState);
  backend->close();
}

TEST(NativeProbe, AnExtraKeyPressedMakesTheProbeRefuse) {
  auto backend = native_output();
  auto pad = native_probe(*backend);
  State extra = HELD;
  extra.buttons |= 1 << 1;  // B as well as A; sticks and triggers as held
  backend->write(extra);
  ASSERT_TRUE(pad->matches(extra));
  EXPECT_FALSE(pad->matches(HELD));
  try {
    wait_for(*pad, HELD);
    ADD_FAILURE() << "wait_for accepted an extra key";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "OS gamepad state did not match the authenticated phone input");
  }
  // Guide only: a key the expected state never names.
  backend->write(State{.buttons = 1 << 14});
  EXPECT_FALSE(pad->matches(kNeutralState));
  backend->close();
}

TEST(NativeProbe, ARemovedPadHasNoEventDevice) {
  LinuxOutput out;
  out.close();
  try {
    LinuxProbe probe(out);
    ADD_FAILURE() << "a probe was made for a removed pad";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "The uinput gamepad did not enumerate as an evdev input device");
  }
  MemoryOutput memory;
  EXPECT_THROW(native_probe(memory), RuntimeFailure);
}

// Once the device is gone the probe matches nothing, so a verification fails rather than passes.
TEST(NativeProbe, AProbeOfARemovedPadMatchesNothing) {
  auto backend = native_output();
  auto pad = native_probe(*backend);
  backend->close();
  EXPECT_FALSE(pad->matches(kNeutralState));
}

}  // namespace
}  // namespace corvane
