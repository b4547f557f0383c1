// What the native backends put on a virtual Xbox 360 controller for a State, as plain values: the
// report the Windows bus driver takes and the evdev events of the Linux device. Platform-neutral,
// so both mappings are checked on any host.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "receiver/output/output.hpp"
#include "receiver/output/state.hpp"

namespace corvane {

// The Xbox 360 gamepad report (XInput's gamepad layout).
struct XboxReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_x = 0;
  std::int16_t left_y = 0;
  std::int16_t right_x = 0;
  std::int16_t right_y = 0;
  bool operator==(const XboxReport&) const = default;
};

// Built from zero for every state: nothing of an earlier report survives.
XboxReport xbox_report(const State& state);

// A virtual Xbox 360 pad on a bus driver, as the Windows backend needs it.
class XboxPad {
 public:
  virtual ~XboxPad() = default;
  // Hands one complete report to the driver; raises on failure.
  virtual void submit(const XboxReport& report) = 0;
  // Unplugs and frees the pad; raises on failure. Called once.
  virtual void unplug() = 0;
};

// The backend over an XboxPad: one submission per write; close() writes kNeutralState and then unplugs
// even when that write failed (the write's failure then propagates).
class XboxPadOutput : public Backend {
 public:
  explicit XboxPadOutput(std::unique_ptr<XboxPad> pad);
  ~XboxPadOutput() override;
  void write(const State& state) override;
  void close() override;

 private:
  std::unique_ptr<XboxPad> pad_;
};

// Linux input event codes, as the kernel's input ABI numbers them (lower case: the kernel's own
// upper-case names are macros).
namespace evcode {
inline constexpr std::uint16_t ev_syn = 0x00, ev_key = 0x01, ev_abs = 0x03;
inline constexpr std::uint16_t syn_report = 0;
inline constexpr std::uint16_t btn_south = 0x130, btn_east = 0x131, btn_x = 0x133, btn_y = 0x134,
                               btn_tl = 0x136, btn_tr = 0x137, btn_select = 0x13a, btn_start = 0x13b,
                               btn_mode = 0x13c, btn_thumbl = 0x13d, btn_thumbr = 0x13e;
inline constexpr std::uint16_t abs_x = 0x00, abs_y = 0x01, abs_z = 0x02, abs_rx = 0x03, abs_ry = 0x04,
                               abs_rz = 0x05, abs_hat0x = 0x10, abs_hat0y = 0x11;
inline constexpr std::uint16_t bus_usb = 0x03;
}  // namespace evcode

// The Linux device's identity.
inline constexpr const char* kPadName = "Corvane Xbox Controller";
inline constexpr std::uint16_t kPadVendor = 0x045E;
inline constexpr std::uint16_t kPadProduct = 0x028E;
inline constexpr std::uint16_t kPadVersion = 0x0110;

struct PadKey {
  std::uint16_t code;
  std::uint16_t mask;  // the button's bit in the Xbox 360 mask
};

// The 11 keys, in the order they are declared and written. X and Y sit on 0x133 (BTN_X, also named
// BTN_NORTH) and 0x134 (BTN_Y, also BTN_WEST) as the kernel's own Xbox 360 driver reports them:
// SDL's and Steam's mappings for this vendor and product read 0x133 as X, so the other way round a
// game would see X and Y swapped.
inline constexpr std::array<PadKey, 11> kPadKeys{{
    {evcode::btn_south, 0x1000},
    {evcode::btn_east, 0x2000},
    {evcode::btn_x, 0x4000},
    {evcode::btn_y, 0x8000},
    {evcode::btn_tl, 0x0100},
    {evcode::btn_tr, 0x0200},
    {evcode::btn_select, 0x0020},
    {evcode::btn_start, 0x0010},
    {evcode::btn_thumbl, 0x0040},
    {evcode::btn_thumbr, 0x0080},
    {evcode::btn_mode, 0x0400},
}};

struct PadAxis {
  std::uint16_t code;
  std::int32_t minimum;
  std::int32_t maximum;
};

// The 8 absolute axes, in the order they are declared and written; each starts at 0 with no fuzz,
// flat or resolution.
inline constexpr std::array<PadAxis, 8> kPadAxes{{
    {evcode::abs_x, -32768, 32767},
    {evcode::abs_y, -32768, 32767},
    {evcode::abs_rx, -32768, 32767},
    {evcode::abs_ry, -32768, 32767},
    {evcode::abs_z, 0, 255},
    {evcode::abs_rz, 0, 255},
    {evcode::abs_hat0x, -1, 1},
    {evcode::abs_hat0y, -1, 1},
}};

struct PadEvent {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
  bool operator==(const PadEvent&) const = default;
};

// A stick value with Y turned to point down, as evdev pads report it. The scale follows the sign
// of the phone's value, so the result stays in range (-(-32768) has no 16-bit value).
std::int32_t inverted_axis(double v);

// The 8 axis values for a state, in kPadAxes order.
std::array<std::int32_t, 8> pad_axis_values(const State& state);

// One complete frame: the 11 keys, the 8 axes (every value, changed or not), then syn_report.
using PadFrame = std::array<PadEvent, 20>;
PadFrame pad_frame(const State& state);

}  // namespace corvane
