// The OS gamepad probe: reads the virtual controller back through the operating system's own
// gamepad interface (XInput on Windows, the controller's evdev event device on Linux), so that the
// native self-test verifies what a game would see rather than what the receiver believes it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "receiver/base/clock.hpp"
#include "receiver/output/gamepad_report.hpp"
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

// ---- Linux ---------------------------------------------------------------------------------------

// What the Linux probe reads of an event device.
class EventReader {
 public:
  virtual ~EventReader() = default;
  // The key codes currently pressed (EVIOCGKEY), in any order.
  virtual std::vector<std::uint16_t> pressed_keys() = 0;
  // The current value of one absolute axis (EVIOCGABS).
  virtual std::int32_t axis_value(std::uint16_t code) = 0;
  // Both raise std::system_error when the device cannot be read (it was removed, say).
};

class LinuxOutput;

class LinuxProbe : public GamepadProbe {
 public:
  // Opens the event device the kernel made for the backend's uinput device. Fails with
  // RuntimeFailure kNoEventDevice when there is none (or it cannot be opened).
  explicit LinuxProbe(LinuxOutput& backend);
  // Over any reader (tests use a fake device).
  explicit LinuxProbe(std::unique_ptr<EventReader> reader);

  // The pressed keys must be exactly the keys of the expected mask (any extra or missing key gives
  // false at once); then all 8 axes must hold what the backend writes for the state. A device that
  // cannot be read reports nothing, so it matches nothing.
  bool matches(const State& expected) override;

 private:
  std::unique_ptr<EventReader> reader_;
};

// ---- Windows -------------------------------------------------------------------------------------

// One XInput slot's gamepad reading, or nullopt when XInputGetState reports no controller there.
using SlotReader = std::function<std::optional<XboxReport>(unsigned slot)>;

class WindowsProbe : public GamepadProbe {
 public:
  static constexpr unsigned kSlots = 4;

  // Loads XInput 1.4 (xinput1_4.dll from System32). Windows only; fails with OsError when the
  // library or its XInputGetState is missing.
  WindowsProbe();
  // Over any reader (tests use fake slots).
  explicit WindowsProbe(SlotReader reader);

  // Looks at slots 0..3 until one matches, then only at that slot: the first verified state is the
  // held one, so the slot found is the virtual controller's and not a neutral physical pad.
  bool matches(const State& expected) override;
  std::optional<unsigned> slot() const { return slot_; }

 private:
  SlotReader reader_;
  std::optional<unsigned> slot_;
};

// ---- Both ------------------------------------------------------------------------------------------

// A WindowsProbe on Windows, a LinuxProbe elsewhere (the backend must then be a LinuxOutput).
std::unique_ptr<GamepadProbe> probe(Backend& backend);

using Sleep = std::function<void(double seconds)>;

// Returns once probe.matches(state); tries every kProbePoll seconds until kProbeWait seconds have
// passed on `clock` (the ordinary monotonic clock), then fails with RuntimeFailure kOsStateMismatch.
void wait_for(GamepadProbe& probe, const State& state, Clock clock = steady, Sleep sleep = {});

}  // namespace corvane
