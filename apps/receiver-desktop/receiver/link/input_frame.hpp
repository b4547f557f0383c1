// The everyday input frame, read straight from its text.
//
// A phone sends dozens to hundreds of input frames a second, all of one shape. Building a JSON tree
// for each and then looking its members up costs more than everything else the receiver does with
// the frame, so the frame's own text is read here in one pass, without allocating. Only a frame
// the general path (decode_frame, then Session::handle) would take without fault is read this way: any
// other text, however valid, is left to the general path, which then behaves exactly as it always
// does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "receiver/output/state.hpp"

namespace corvane {

struct InputFrame {
  std::int64_t seq = 0;       // a counter: 0 to 2^53 - 1
  std::int64_t revision = 0;  // any 64-bit integer
  std::string_view lease;     // into the text read
  State state;                // a valid state
};

// The frame when `text` is an input frame in the everyday form: a JSON object with exactly the
// members "type": "input", "seq" (a counter), "revision" (an integer), "lease" (text of printable
// ASCII without escapes) and "state" (exactly the seven state members, each valid), each once and
// in any order, nothing but printable ASCII and JSON white space, at most kSmallFrame bytes. For
// such a text `decode_frame` succeeds and yields the same fields; for every other text: nullopt.
std::optional<InputFrame> read_input_frame(std::string_view text);

}  // namespace corvane
