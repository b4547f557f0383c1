#include "receiver/output/gamepad_report.hpp"

#include <utility>

namespace corvane {

XboxReport xbox_report(const State& state) {
  XboxReport report{};
  if (const auto mask = state.mask(); mask != 0) report.buttons = mask;
  const auto axes = state.axes();
  report.left_x = axes[0];
  report.left_y = axes[1];
  report.right_x = axes[2];
  report.right_y = axes[3];
  report.left_trigger = trigger_byte(state.lt);
  report.right_trigger = trigger_byte(state.rt);
  return report;
}

XboxPadOutput::XboxPadOutput(std::unique_ptr<XboxPad> pad) : pad_(std::move(pad)) {}

XboxPadOutput::~XboxPadOutput() {
  // The guarded output always closes its backend; this only covers a backend dropped unused.
  if (pad_) {
    try {
      close();
    } catch (const std::exception&) {  // nowhere to report from a destructor
    }
  }
}

void XboxPadOutput::write(const State& state) {
  if (!pad_) throw RuntimeFailure("The virtual gamepad was released");
  pad_->submit(xbox_report(state));
}

void XboxPadOutput::close() {
  if (!pad_) return;
  auto pad = std::move(pad_);
  try {
    pad->submit(xbox_report(kNeutralState));
  } catch (...) {
    // The pad is released whatever happened to the neutral report; that failure is the one reported.
    try {
      pad->unplug();
    } catch (...) {
    }
    throw;
  }
  pad->unplug();
}

// For example, 1.0 gives -32768 and -1.0 gives 32767.
std::int32_t inverted_axis(double v) {
  return static_cast<std::int32_t>(v > 0 ? rounded(-v * 32768) : rounded(-v * 32767));
}

std::array<std::int32_t, 8> pad_axis_values(const State& state) {
  const auto mask = state.mask();
  const auto axes = state.axes();
  // If both bits of a pair are set, the first test wins: mask 0x000C gives hat_x 1, not 0.
  const std::int32_t hat_x = (mask & 0x0008) ? 1 : (mask & 0x0004) ? -1 : 0;
  const std::int32_t hat_y = (mask & 0x0002) ? 1 : (mask & 0x0001) ? -1 : 0;
  return {axes[0],
          inverted_axis(state.ly),
          axes[2],
          inverted_axis(state.ry),
          trigger_byte(state.lt),
          trigger_byte(state.rt),
          hat_x,
          hat_y};
}

PadFrame pad_frame(const State& state) {
  PadFrame frame{};
  const auto mask = state.mask();
  std::size_t i = 0;
  for (const auto& key : kPadKeys) frame[i++] = {evcode::ev_key, key.code, (mask & key.mask) ? 1 : 0};
  const auto values = pad_axis_values(state);
  for (std::size_t a = 0; a < kPadAxes.size(); ++a)
    frame[i++] = {evcode::ev_abs, kPadAxes[a].code, values[a]};
  frame[i] = {evcode::ev_syn, evcode::syn_report, 0};
  return frame;
}

}  // namespace corvane
