#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/windows_dll.hpp"
#include "receiver/output/native_probe_windows.hpp"

namespace corvane {
namespace {

// XInputGetState of XInput 1.4, declared here from its documented interface: the slot (0..3) and
// the state it fills; 0 means a controller is connected there.
namespace xinput {

struct Gamepad {
  std::uint16_t buttons;
  std::uint8_t left_trigger;
  std::uint8_t right_trigger;
  std::int16_t left_x;
  std::int16_t left_y;
  std::int16_t right_x;
  std::int16_t right_y;
};

struct State {
  std::uint32_t packet;
  Gamepad gamepad;
};
static_assert(sizeof(Gamepad) == 12 && sizeof(State) == 16, "XInput's state is 16 bytes");

using GetStateFn = DWORD(WINAPI*)(DWORD slot, State* state);

// The loaded library, from System32 only, so a DLL of the same name elsewhere is never picked up.
class Library {
 public:
  Library() : dll_("xinput1_4.dll", LOAD_LIBRARY_SEARCH_SYSTEM32), get_state_(dll_.find<GetStateFn>("XInputGetState")) {
    if (!get_state_) {
      const DWORD code = ::GetLastError();
      throw OsError(std::error_code(static_cast<int>(code), std::system_category()), "xinput1_4.dll lacks XInputGetState");
    }
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  std::optional<XboxReport> read(unsigned slot) const {
    State state{};
    if (get_state_(static_cast<DWORD>(slot), &state) != 0) return std::nullopt;  // no controller there
    XboxReport report;
    report.buttons = state.gamepad.buttons;
    report.left_trigger = state.gamepad.left_trigger;
    report.right_trigger = state.gamepad.right_trigger;
    report.left_x = state.gamepad.left_x;
    report.left_y = state.gamepad.left_y;
    report.right_x = state.gamepad.right_x;
    report.right_y = state.gamepad.right_y;
    return report;
  }

 private:
  WindowsDll dll_;
  GetStateFn get_state_ = nullptr;
};

}  // namespace xinput

SlotReader xinput_reader() {
  auto library = std::make_shared<xinput::Library>();
  return [library](unsigned slot) { return library->read(slot); };
}

}  // namespace

WindowsProbe::WindowsProbe() : WindowsProbe(xinput_reader()) {}

// XInput sees every controller; the slot search finds ours, so the backend itself is not needed.
std::unique_ptr<GamepadProbe> native_probe(Backend&) { return std::make_unique<WindowsProbe>(); }

}  // namespace corvane
