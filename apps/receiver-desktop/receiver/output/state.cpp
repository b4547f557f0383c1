#include "receiver/output/state.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "receiver/base/errors.hpp"

namespace corvane {

bool integer(const json::Value& value, std::int64_t minimum, std::int64_t maximum) {
  // A big integer lies outside every int64 bound, so only the 64-bit form can pass.
  if (!value.is_int64()) return false;
  const std::int64_t v = value.as_int();
  return minimum <= v && v <= maximum;
}

bool number(const json::Value& value) {
  if (value.is_int64()) return true;
  if (value.is_integer() || value.is_real()) return std::isfinite(value.as_double());
  return false;
}

std::int64_t rounded(double x) {
  // std::round is exactly "nearest, halves away from zero" without the x + 0.5 double-rounding
  // slip (0.49999999999999994 + 0.5 == 1.0). Out-of-range input saturates instead of overflowing.
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  constexpr double kTwoTo63 = 9223372036854775808.0;  // 2^63
  if (r >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::uint8_t trigger_byte(double t) {
  const std::int64_t b = rounded(t * 255);
  return static_cast<std::uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
}

namespace {

// Phone bit i of `buttons` -> Xbox 360 report mask value.
constexpr std::uint16_t kMaskOf[15] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100, 0x0200, 0x0020, 0x0010,
                                       0x0040, 0x0080, 0x0001, 0x0002, 0x0004, 0x0008, 0x0400};

constexpr std::string_view kAxisKeys[6] = {"lx", "ly", "rx", "ry", "lt", "rt"};

std::int16_t stick(double v) {
  const std::int64_t r = v < 0 ? rounded(v * 32768) : rounded(v * 32767);
  // Parsed states stay within -1..1; a state built by hand is clamped rather than wrapped.
  return static_cast<std::int16_t>(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
}

}  // namespace

State State::parse(const json::Value& value) {
  // Exactly the seven keys: with no duplicates (the strict reader refuses them and Object::set
  // replaces), seven members that include all seven names are exactly those names.
  const bool seven = [&] {
    if (!value.is_object() || value.as_object().size() != 7) return false;
    if (!value.find("buttons")) return false;
    for (auto key : kAxisKeys) {
      if (!value.find(key)) return false;
    }
    return true;
  }();
  if (!seven) throw ValueError("Expected exactly seven state fields");

  const json::Value& buttons = *value.find("buttons");
  if (!integer(buttons, 0, 32767)) throw ValueError("Invalid buttons");

  double axis[6];
  for (int i = 0; i < 6; ++i) {
    const json::Value& v = *value.find(kAxisKeys[i]);
    const double low = i < 4 ? -1.0 : 0.0;
    if (!number(v)) throw ValueError("Invalid axis");
    const double d = v.as_double();
    if (!(low <= d && d <= 1.0)) throw ValueError("Invalid axis");
    axis[i] = d;
  }

  State s;
  s.buttons = static_cast<int>(buttons.as_int());
  s.lx = axis[0];
  s.ly = axis[1];
  s.rx = axis[2];
  s.ry = axis[3];
  s.lt = axis[4];
  s.rt = axis[5];
  return s;
}

std::uint16_t State::mask() const {
  std::uint16_t m = 0;
  for (int bit = 0; bit < 15; ++bit) {
    if (buttons & (1 << bit)) m = static_cast<std::uint16_t>(m | kMaskOf[bit]);
  }
  if ((m & 0x0003) == 0x0003) m = static_cast<std::uint16_t>(m & ~0x0003);  // up + down
  if ((m & 0x000C) == 0x000C) m = static_cast<std::uint16_t>(m & ~0x000C);  // left + right
  return m;
}

std::array<std::int16_t, 4> State::axes() const {
  return {stick(lx), stick(ly), stick(rx), stick(ry)};
}

}  // namespace corvane
