// The phone's controller state and its Xbox 360 views.
#pragma once

#include <array>
#include <cstdint>

#include "receiver/base/json.hpp"

namespace corvane {

inline constexpr std::int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1

// True exactly for a JSON integer (never a boolean or a real) within [minimum, maximum].
bool integer(const json::Value& value, std::int64_t minimum = 0, std::int64_t maximum = kMaxRevision);
// True for an integer or a real (never a boolean) with a finite double value.
bool number(const json::Value& value);
// Nearest integer, halves away from zero.
std::int64_t rounded(double x);
// A trigger value 0..1 as its report byte 0..255.
std::uint8_t trigger_byte(double t);

struct State {
  int buttons = 0;
  double lx = 0, ly = 0, rx = 0, ry = 0, lt = 0, rt = 0;

  // Parses the `state` field of an input frame (null when missing). Fails with ValueError:
  // "Expected exactly seven state fields", "Invalid buttons" or "Invalid axis".
  static State parse(const json::Value& value);

  // The Xbox 360 button mask, opposite d-pad directions cancelled.
  std::uint16_t mask() const;
  // Left X, left Y, right X, right Y as signed 16-bit values (Y positive up).
  std::array<std::int16_t, 4> axes() const;

  // Numeric equality of all seven fields (0 == -0.0).
  friend bool operator==(const State& a, const State& b) {
    return a.buttons == b.buttons && a.lx == b.lx && a.ly == b.ly && a.rx == b.rx && a.ry == b.ry &&
           a.lt == b.lt && a.rt == b.rt;
  }
};

inline constexpr State kNeutralState{};

}  // namespace corvane
