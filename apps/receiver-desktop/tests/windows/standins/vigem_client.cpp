// A stand-in for the ViGEmBus client library: the entry points the Windows backend uses, each
// recording its call, with failures on request.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "standins.hpp"

namespace {

// Imitates the client library in memory, without a driver. Each library entry point goes through
// record, which adds a line to calls and takes the answer from failures, or success if none is
// set. A test steers and reads this state through the standin_ exports; it lasts as long as the
// DLL stays loaded, so a reset is what separates one test from the next.
constexpr unsigned kSuccess = 0x20000000;

struct Report {
  std::uint16_t buttons;
  std::uint8_t left_trigger;
  std::uint8_t right_trigger;
  std::int16_t left_x;
  std::int16_t left_y;
  std::int16_t right_x;
  std::int16_t right_y;
};
// The update call logs the raw bytes, so padding would change the text tests compare.
static_assert(sizeof(Report) == 12);

// Only the addresses matter; the values are not used.
int client_object, target_object;  // the addresses handed out
std::string calls;
std::map<std::string, unsigned> failures;

unsigned record(const std::string& call, const void* client = &client_object, const void* target = &target_object) {
  calls += call;
  if (client != &client_object || target != &target_object) calls += " wrong-handle";
  calls += "\n";
  // Looks up the name before the first space, so a failure set for "update" applies whatever the
  // report bytes are.
  const auto failure = failures.find(call.substr(0, call.find(' ')));
  return failure == failures.end() ? kSuccess : failure->second;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* vigem_alloc() { return record("alloc") == kSuccess ? &client_object : nullptr; }
__declspec(dllexport) void vigem_free(void* client) { record("free", client); }
__declspec(dllexport) unsigned vigem_connect(void* client) { return record("connect", client); }
__declspec(dllexport) void vigem_disconnect(void* client) { record("disconnect", client); }
__declspec(dllexport) void* vigem_target_x360_alloc() { return record("target_alloc") == kSuccess ? &target_object : nullptr; }
__declspec(dllexport) void vigem_target_free(void* target) { record("target_free", &client_object, target); }
__declspec(dllexport) unsigned vigem_target_add(void* client, void* target) { return record("target_add", client, target); }
__declspec(dllexport) unsigned vigem_target_remove(void* client, void* target) {
  return record("target_remove", client, target);
}
// Bytes are logged in memory order, low byte first: buttons 0x1000 with all else zero gives
// "update 0010" and twenty more zeros.
__declspec(dllexport) unsigned vigem_target_x360_update(void* client, void* target, Report report) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&report);
  std::string text = "update ";
  for (std::size_t i = 0; i < sizeof report; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return record(text, client, target);
}

// The pointer leads into calls itself, so copy the text before the next recorded call or reset.
__declspec(dllexport) const char* standin_vigem_calls() { return calls.c_str(); }
__declspec(dllexport) void standin_vigem_fail(const char* call, unsigned status) { failures[call] = status; }
__declspec(dllexport) void standin_vigem_reset() {
  calls.clear();
  failures.clear();
}

}  // extern "C"
