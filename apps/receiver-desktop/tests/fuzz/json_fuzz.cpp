// Strict JSON reader on arbitrary bytes. Whatever it accepts must survive the canonical writer: the
// canonical text reads back to an equal value and is a fixed point of encode-then-read. The other
// writers and the ordinary reader must not crash on the same input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/json.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    json::parse_json(input);
  } catch (const ValueError&) {
  }
  json::Value value;
  try {
    value = json::load_json(input);
  } catch (const ValueError&) {
    return 0;
  }
  std::string canonical;
  try {
    canonical = json::encoded(value);
  } catch (const ValueError&) {
    // A non-finite real or an unpaired surrogate: every writer must refuse it too.
    for (auto writer : {json::compact_ascii, json::sorted_ascii, json::compact_utf8}) {
      try {
        writer(value);
        std::abort();
      } catch (const ValueError&) {
      }
    }
    return 0;
  }
  const json::Value back = json::load_json(canonical);
  if (!(back == value) || json::encoded(back) != canonical) std::abort();
  for (auto writer : {json::compact_ascii, json::sorted_ascii, json::compact_utf8}) {
    if (!(json::load_json(writer(value)) == value)) std::abort();
  }
  return 0;
}
