// The Windows probe: reads the virtual controller back through XInput. The slot search is portable
// (native_probe.cpp), so it is tested on every system over fake slots.
#pragma once

#include <functional>
#include <optional>

#include "receiver/output/gamepad_report.hpp"
#include "receiver/output/native_probe.hpp"

namespace corvane {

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

}  // namespace corvane
