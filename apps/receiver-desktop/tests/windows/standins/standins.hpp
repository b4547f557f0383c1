// The control entry points of the stand-in DLLs. A test looks them up with GetProcAddress in the
// very module the code under test loaded, so both see one state.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>
#include <string>

extern "C" {
// ViGEmClient.dll: every call so far, one line each ("alloc", "connect", "target_alloc",
// "target_add", "update <the 12 report bytes in hex>", "target_remove", "target_free", "disconnect",
// "free"); a call that is handed a client or target it never gave out adds " wrong-handle".
using StandInVigemCalls = const char* (*)();
// From now on `call` (a name as above) answers `status`; for the two allocations any status other
// than success returns no object.
using StandInVigemFail = void (*)(const char* call, unsigned status);
// Forgets the calls and the failures.
using StandInVigemReset = void (*)();
// Copies the 12 bytes of the last report taken into `report` while a target is plugged in.
using StandInVigemPad = bool (*)(unsigned char* report);

// xinput1_4.dll: XInputGetState(slot) answers `result` and, when that is 0, the 16 bytes of
// `state` (packet number and gamepad). Slots not set answer 1167 (no controller there), except
// slot 0 while the stand-in ViGEmClient.dll in the same process has a pad plugged in: that slot
// then reads back the driver's last report, as a real pad on the bus would.
using StandInXinputSet = void (*)(unsigned slot, unsigned result, const unsigned char* state);
// The slots asked since the last reset, each followed by a comma.
using StandInXinputAsked = const char* (*)();
using StandInXinputReset = void (*)();
}

namespace corvane::testing {

// The named control function of an already loaded module.
template <class F>
F standin_entry(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  FARPROC entry = handle ? GetProcAddress(handle, name) : nullptr;
  if (!entry) throw std::runtime_error(std::string("the stand-in has no ") + name + " (is the real DLL loaded?)");
  return reinterpret_cast<F>(reinterpret_cast<void*>(entry));
}

}  // namespace corvane::testing
