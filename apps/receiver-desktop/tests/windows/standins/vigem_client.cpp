// A stand-in for the ViGEmBus client library: the entry points the Windows backend uses, each
// recording its call, with failures on request. With CORVANE_VIGEM_LOG set, every call is also
// appended to that file as it happens (a whole receiver under test has no other way to show them),
// and the last report stays readable for the XInput stand-in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int client_object, target_object;  // the addresses handed out
std::string calls;
std::map<std::string, unsigned> failures;
Report last_report{};
bool target_plugged = false;

void append_to_log(const std::string& line) {
  const char* path = std::getenv("CORVANE_VIGEM_LOG");
  if (!path || !*path) return;
  if (std::FILE* file = std::fopen(path, "ab")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

unsigned record(const std::string& call, const void* client = &client_object, const void* target = &target_object) {
  std::string line = call;
  if (client != &client_object || target != &target_object) line += " wrong-handle";
  line += "\n";
  calls += line;
  append_to_log(line);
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
__declspec(dllexport) unsigned vigem_target_add(void* client, void* target) {
  const unsigned status = record("target_add", client, target);
  target_plugged = status == kSuccess;
  return status;
}
__declspec(dllexport) unsigned vigem_target_remove(void* client, void* target) {
  target_plugged = false;
  return record("target_remove", client, target);
}
__declspec(dllexport) unsigned vigem_target_x360_update(void* client, void* target, Report report) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&report);
  std::string text = "update ";
  for (std::size_t i = 0; i < sizeof report; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  const unsigned status = record(text, client, target);
  if (status == kSuccess) last_report = report;
  return status;
}

__declspec(dllexport) const char* standin_vigem_calls() { return calls.c_str(); }
__declspec(dllexport) void standin_vigem_fail(const char* call, unsigned status) { failures[call] = status; }
__declspec(dllexport) void standin_vigem_reset() {
  calls.clear();
  failures.clear();
  last_report = Report{};
  target_plugged = false;
}
// The pad as a reader would see it: false while no target is plugged in, else the last report taken.
__declspec(dllexport) bool standin_vigem_pad(unsigned char* report) {
  if (target_plugged) std::memcpy(report, &last_report, sizeof last_report);
  return target_plugged;
}

}  // extern "C"
