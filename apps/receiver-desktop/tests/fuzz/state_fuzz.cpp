// Arbitrary bytes through the strict reader and the state parser. Only validation failures may
// escape either; a parsed state must keep its views in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/output/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  json::Value value;
  try {
    value = json::load_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ValueError&) {
    return 0;
  }
  // Both the whole document and an input frame's `state` member (null when missing).
  const json::Value* member = value.find("state");
  const json::Value* candidates[] = {&value, member};
  for (const json::Value* candidate : candidates) {
    const json::Value null;
    const json::Value& v = candidate ? *candidate : null;
    State s;
    try {
      s = State::parse(v);
    } catch (const ValueError& e) {
      // Only the parser's three sentences: any other text is a check it missed.
      const std::string_view what = e.what();
      if (what != "Expected exactly seven state fields" && what != "Invalid buttons" && what != "Invalid axis") {
        std::abort();
      }
      continue;
    }
    if (s.buttons < 0 || s.buttons > 32767) std::abort();
    const std::uint16_t m = s.mask();
    if ((m & 0x0800) || (m & 0x0003) == 0x0003 || (m & 0x000C) == 0x000C) std::abort();
    const double sticks[4] = {s.lx, s.ly, s.rx, s.ry};
    const auto axes = s.axes();
    for (int i = 0; i < 4; ++i) {
      if ((sticks[i] < 0 && axes[i] > 0) || (sticks[i] > 0 && axes[i] < 0)) std::abort();
      if ((sticks[i] == -1 && axes[i] != -32768) || (sticks[i] == 1 && axes[i] != 32767)) std::abort();
    }
    if ((s.lt == 1 && trigger_byte(s.lt) != 255) || (s.rt == 0 && trigger_byte(s.rt) != 0)) std::abort();
    if (!(s == s)) std::abort();  // a NaN got through
  }
  return 0;
}
