// Strict JSON reader on arbitrary bytes. Whatever it accepts must survive the canonical writer: the
// canonical text reads back to an equal value and is a fixed point of encode-then-read, and the
// ordinary reader agrees with it. The other writers must read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/base/json.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  json::Value ordinary;
  bool ordinary_ok = true;
  try {
    ordinary = json::parse_json(input);
  } catch (const ValueError&) {
    ordinary_ok = false;
  }
  json::Value value;
  try {
    value = json::load_json(input);
  } catch (const ValueError&) {
    return 0;
  }
  // Whatever the strict reader accepts has no repeated key, so the ordinary reader gives the same.
  if (!ordinary_ok || !(ordinary == value)) std::abort();
  std::string canonical;
  try {
    canonical = json::encoded(value);
  } catch (const ValueError&) {
    // A non-finite real or an unpaired surrogate: the UTF-8 writer refuses both; the ASCII forms
    // refuse a non-finite real but carry a surrogate as its escape, which must read back equal.
    try {
      json::compact_utf8(value);
      std::abort();
    } catch (const ValueError&) {
    }
    for (auto writer : {json::compact_ascii, json::sorted_ascii}) {
      std::string text;
      try {
        text = writer(value);
      } catch (const ValueError&) {
        continue;
      }
      if (!(json::load_json(text) == value)) std::abort();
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
