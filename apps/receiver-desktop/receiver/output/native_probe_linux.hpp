// The Linux probe: reads the uinput controller back through its evdev event device. The reading rule
// is portable (native_probe.cpp), so it is tested on every system over a fake device.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "receiver/output/native_probe.hpp"

namespace corvane {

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

}  // namespace corvane
