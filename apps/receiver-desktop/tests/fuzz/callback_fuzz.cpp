// Arbitrary bytes as one exchange with the callback listener, parsed the way the listener reads it:
// the header block, its rules, the body it announces and the callback inside. The same bytes are
// also checked as a callback URI on their own. The only allowed failures are validation failures,
// and whatever passes must meet the rules that let it through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/cloud/callback.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/https/form.hpp"

namespace {

using namespace corvane;

constexpr const char* kState = "fuzz-state";
constexpr const char* kIssuer = "https://service.test/api/auth";

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_callback(std::string_view uri) {
  try {
    const CallbackValues values = callback_values(uri, kState, kIssuer);
    check(utf8::code_points(uri) <= kMaxCallbackCharacters && uri.find('#') == std::string_view::npos);
    check(values.at("state").size() == 1 && values.at("state").front() == kState);
    check(values.at("iss").size() == 1 && values.at("iss").front() == kIssuer);
    const std::string code = callback_code(uri, kState, kIssuer);
    check(!code.empty() && utf8::code_points(code) <= kMaxCodeCharacters && !values.count("error"));
  } catch (const ValueError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_callback(bytes);
  try {
    // The listener reads at most its buffer before the block must have ended.
    const std::size_t block = header_block_length(bytes.substr(0, kListenerBuffer));
    if (block == 0) return 0;
    check(block <= kMaxHeaderBlock && bytes.substr(block - 4, 4) == "\r\n\r\n");
    const std::size_t length = callback_body_length(bytes.substr(0, block));
    check(length >= 1 && length <= kMaxCallbackBody);
    if (bytes.size() < block + length) return 0;
    const json::Object body = callback_body(bytes.substr(block, length));
    const json::Value* callback = body.find("callback");
    if (callback && callback->is_string()) check_callback(callback->as_string());
  } catch (const ValueError&) {
  }
  return 0;
}
