// A stand-in for XInput 1.4: XInputGetState answers from a table the test sets, and remembers which
// slots were asked.
#include <cstring>
#include <string>

#include "standins.hpp"

namespace {

constexpr unsigned kNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED

struct Slot {
  unsigned result = kNotConnected;
  unsigned char state[16] = {};
};
Slot slots[4];
std::string asked;

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI XInputGetState(DWORD slot, void* state) {
  asked += std::to_string(slot) + ",";
  if (slot >= 4) return ERROR_BAD_ARGUMENTS;
  if (slots[slot].result == 0) std::memcpy(state, slots[slot].state, sizeof slots[slot].state);
  return slots[slot].result;
}

__declspec(dllexport) void standin_xinput_set(unsigned slot, unsigned result, const unsigned char* state) {
  slots[slot].result = result;
  std::memcpy(slots[slot].state, state, sizeof slots[slot].state);
}
__declspec(dllexport) const char* standin_xinput_asked() { return asked.c_str(); }
__declspec(dllexport) void standin_xinput_reset() {
  for (Slot& slot : slots) slot = Slot{};
  asked.clear();
}

}  // extern "C"
