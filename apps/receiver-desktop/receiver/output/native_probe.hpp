// The OS gamepad probe: reads the virtual controller back through the operating system's own
// gamepad interface (XInput on Windows, the controller's evdev event device on Linux), so that the
// native self-test verifies what a game would see rather than what the receiver believes it wrote.
#pragma once

#include <functional>
#include <memory>

#include "receiver/base/clock.hpp"
#include "receiver/output/output.hpp"
#include "receiver/output/state.hpp"

namespace corvane {

inline constexpr const char* kNoEventDevice = "The uinput gamepad did not enumerate as an evdev input device";
inline constexpr const char* kOsStateMismatch = "OS gamepad state did not match the authenticated phone input";
inline constexpr double kProbeWait = 1.0;   // seconds wait_for gives the OS to report a state
inline constexpr double kProbePoll = 0.005;  // seconds between two readings

class GamepadProbe {
 public:
  virtual ~GamepadProbe() = default;
  // True when the operating system reports exactly `expected` for the virtual controller.
  virtual bool matches(const State& expected) = 0;
};

// The probe of this system: a WindowsProbe on Windows (native_probe_windows.hpp), a LinuxProbe on
// Linux (native_probe_linux.hpp; the backend must then be a LinuxOutput).
std::unique_ptr<GamepadProbe> native_probe(Backend& backend);

using Sleep = std::function<void(double seconds)>;

// Returns once probe.matches(state); tries every kProbePoll seconds until kProbeWait seconds have
// passed on `clock` (the ordinary monotonic clock), then fails with RuntimeFailure kOsStateMismatch.
void wait_for(GamepadProbe& probe, const State& state, Clock clock = steady, Sleep sleep = {});

}  // namespace corvane
