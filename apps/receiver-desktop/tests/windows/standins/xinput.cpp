// A stand-in for XInput 1.4: XInputGetState answers from a table the test sets, else slot 0 reads
// back the stand-in driver's pad, and remembers which slots were asked.
#include <cstring>
#include <string>

#include "standins.hpp"

namespace {

constexpr unsigned kNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED

struct Slot {
  bool set = false;
  unsigned result = kNotConnected;
  unsigned char state[16] = {};
};
Slot slots[4];
std::string asked;
unsigned packet = 0;

// The stand-in driver's pad, when that DLL is loaded: its last report after a packet number that
// changes with each read (a reader cannot tell an unchanged report from a stale one otherwise).
unsigned read_back(unsigned char* state) {
  HMODULE vigem = GetModuleHandleW(L"ViGEmClient.dll");
  FARPROC entry = vigem ? GetProcAddress(vigem, "standin_vigem_pad") : nullptr;
  if (!entry) return kNotConnected;
  const auto pad = reinterpret_cast<StandInVigemPad>(reinterpret_cast<void*>(entry));
  unsigned char report[12];
  if (!pad(report)) return kNotConnected;
  ++packet;
  std::memcpy(state, &packet, 4);
  std::memcpy(state + 4, report, sizeof report);
  return 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI XInputGetState(DWORD slot, void* state) {
  asked += std::to_string(slot) + ",";
  if (slot >= 4) return ERROR_BAD_ARGUMENTS;
  if (!slots[slot].set && slot == 0) return read_back(static_cast<unsigned char*>(state));
  if (slots[slot].result == 0) std::memcpy(state, slots[slot].state, sizeof slots[slot].state);
  return slots[slot].result;
}

__declspec(dllexport) void standin_xinput_set(unsigned slot, unsigned result, const unsigned char* state) {
  slots[slot].set = true;
  slots[slot].result = result;
  std::memcpy(slots[slot].state, state, sizeof slots[slot].state);
}
__declspec(dllexport) const char* standin_xinput_asked() { return asked.c_str(); }
__declspec(dllexport) void standin_xinput_reset() {
  for (Slot& slot : slots) slot = Slot{};
  asked.clear();
}

}  // extern "C"
