#include "receiver/output/native_probe.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "receiver/base/errors.hpp"
#include "receiver/output/native_probe_linux.hpp"
#include "receiver/output/native_probe_windows.hpp"

namespace corvane {

// ---- Linux ---------------------------------------------------------------------------------------

LinuxProbe::LinuxProbe(std::unique_ptr<EventReader> reader) : reader_(std::move(reader)) {}

bool LinuxProbe::matches(const State& expected) {
  try {
    std::vector<std::uint16_t> wanted;
    const auto mask = expected.mask();
    for (const auto& key : kPadKeys) {
      if (mask & key.mask) wanted.push_back(key.code);
    }
    std::vector<std::uint16_t> pressed = reader_->pressed_keys();
    std::sort(wanted.begin(), wanted.end());
    std::sort(pressed.begin(), pressed.end());
    pressed.erase(std::unique(pressed.begin(), pressed.end()), pressed.end());
    if (pressed != wanted) return false;

    const auto values = pad_axis_values(expected);
    bool all = true;
    for (std::size_t i = 0; i < kPadAxes.size(); ++i) {
      if (reader_->axis_value(kPadAxes[i].code) != values[i]) all = false;
    }
    return all;
  } catch (const std::system_error&) {
    return false;
  }
}

// ---- Windows -------------------------------------------------------------------------------------

WindowsProbe::WindowsProbe(SlotReader reader) : reader_(std::move(reader)) {}

bool WindowsProbe::matches(const State& expected) {
  const XboxReport wanted = xbox_report(expected);
  const auto agrees = [&](unsigned slot) {
    const std::optional<XboxReport> reading = reader_(slot);
    return reading && *reading == wanted;
  };
  // slot_ is never reset, so a controller that moves to another slot is found only by a new probe.
  if (slot_) return agrees(*slot_);
  for (unsigned slot = 0; slot < kSlots; ++slot) {
    if (agrees(slot)) {
      slot_ = slot;
      return true;
    }
  }
  return false;
}

// ---- Waiting -------------------------------------------------------------------------------------

void wait_for(GamepadProbe& probe, const State& state, Clock clock, Sleep sleep) {
  if (!sleep) {
    sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  }
  // With a 1 s wait and 5 ms pauses, about 200 readings fit at most. A substituted clock has to
  // advance, for instance through sleep, or a state that never matches would keep the loop
  // running.
  const double deadline = clock() + kProbeWait;
  while (clock() < deadline) {
    if (probe.matches(state)) return;
    sleep(kProbePoll);
  }
  throw RuntimeFailure(kOsStateMismatch);
}

}  // namespace corvane
