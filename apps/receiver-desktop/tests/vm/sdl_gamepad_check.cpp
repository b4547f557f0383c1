// A game's view of the pad: SDL2 opens it from its event device (no udev, as in a bare VM) and must
// see an Xbox 360 controller whose buttons, sticks and triggers follow the states written to it.
// Exits 0 when every check holds; prints each failed check.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "receiver/output/output_linux.hpp"

namespace {

using corvane::State;

// Checks add to this count instead of stopping the run, and main turns it into the exit status at
// the end.
int failures = 0;

// Prints a line for a pass as well as for a failure, and returns to the caller either way. A
// caller that cannot go on after a failure has to leave by itself, as main does when there is no
// index or no open pad.
void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// One row of main's table: the state to write and what SDL must then report. A button missing from
// `pressed` must read as up, so an extra press fails the row just as a missing one does.
struct Expected {
  const char* name;
  State state;
  std::vector<SDL_GameControllerButton> pressed;
  int left_x, left_y, right_x, right_y;  // SDL's stick scale, positive Y down
  int left_trigger, right_trigger;       // SDL's 0..32767 trigger scale
};

// matches() asks SDL about these buttons and no others, so a button left out here could be stuck
// down without failing any row.
const std::vector<SDL_GameControllerButton> ALL_BUTTONS = {SDL_CONTROLLER_BUTTON_A,
                                                           SDL_CONTROLLER_BUTTON_B,
                                                           SDL_CONTROLLER_BUTTON_X,
                                                           SDL_CONTROLLER_BUTTON_Y,
                                                           SDL_CONTROLLER_BUTTON_BACK,
                                                           SDL_CONTROLLER_BUTTON_GUIDE,
                                                           SDL_CONTROLLER_BUTTON_START,
                                                           SDL_CONTROLLER_BUTTON_LEFTSTICK,
                                                           SDL_CONTROLLER_BUTTON_RIGHTSTICK,
                                                           SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
                                                           SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
                                                           SDL_CONTROLLER_BUTTON_DPAD_UP,
                                                           SDL_CONTROLLER_BUTTON_DPAD_DOWN,
                                                           SDL_CONTROLLER_BUTTON_DPAD_LEFT,
                                                           SDL_CONTROLLER_BUTTON_DPAD_RIGHT};

// Both ends count: with want -8192 and tolerance 4, -8196 and -8188 pass and -8187 does not.
bool near(int got, int want, int tolerance) {
  return got >= want - tolerance && got <= want + tolerance;
}

// SDL rescales each evdev axis to its own range; a trigger's 0..255 becomes 0..32767.
constexpr int STICK_TOLERANCE = 4;
// The slack covers rounding. The table's 64 * 32767 / 255 is 8223.87 cut down to 8223 by integer
// division, so a result rounded the other way, 8224, still has to pass.
constexpr int TRIGGER_TOLERANCE = 4;

// Compares what SDL holds at this moment and polls nothing itself: the caller runs
// SDL_GameControllerUpdate first. `detail` is filled in on success too, since main prints it for
// each row.
bool matches(SDL_GameController* pad, const Expected& e, std::string* detail) {
  bool ok = true;
  std::string text;
  for (const auto button : ALL_BUTTONS) {
    bool want = false;
    // Stays false for an empty `pressed`, so such a row demands that each button be up.
    for (const auto p : e.pressed) want = want || p == button;
    const bool got = SDL_GameControllerGetButton(pad, button) != 0;
    if (got) text += std::string(" ") + SDL_GameControllerGetStringForButton(button);
    // A mismatch does not end the loop, so the text still names each button that is down.
    ok = ok && got == want;
  }
  const int lx = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
  const int ly = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY);
  const int rx = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
  const int ry = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY);
  const int lt = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
  const int rt = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
  // The tolerance applies to the axes alone; buttons must agree exactly.
  ok = ok && near(lx, e.left_x, STICK_TOLERANCE) && near(ly, e.left_y, STICK_TOLERANCE) &&
       near(rx, e.right_x, STICK_TOLERANCE) && near(ry, e.right_y, STICK_TOLERANCE) &&
       near(lt, e.left_trigger, TRIGGER_TOLERANCE) && near(rt, e.right_trigger, TRIGGER_TOLERANCE);
  *detail = "buttons [" + text + " ] sticks " + std::to_string(lx) + " " + std::to_string(ly) + " " +
            std::to_string(rx) + " " + std::to_string(ry) + " triggers " + std::to_string(lt) + " " +
            std::to_string(rt);
  return ok;
}

}  // namespace

int main() {
  setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
  corvane::LinuxOutput out;
  const State held{.buttons = 1, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75};
  // Sticks and buttons already held when a game opens the pad are seen at once. (A trigger that is
  // already pulled is not: SDL takes a trigger's first reading as its rest position, for any pad.)
  out.write(State{.buttons = 1, .lx = -0.25, .ly = 0.5});

  if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
    std::printf("FAILED: SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  int index = -1;
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    std::printf("joystick %d: %s (%04x:%04x)\n", i, SDL_JoystickNameForIndex(i),
                SDL_JoystickGetDeviceVendor(i), SDL_JoystickGetDeviceProduct(i));
    if (SDL_JoystickGetDeviceVendor(i) == 0x045E && SDL_JoystickGetDeviceProduct(i) == 0x028E) index = i;
  }
  check(index >= 0, "SDL lists the pad as a joystick");
  if (index < 0) return 1;
  check(SDL_IsGameController(index) == SDL_TRUE, "SDL knows a controller mapping for it");
  check(SDL_GameControllerTypeForIndex(index) == SDL_CONTROLLER_TYPE_XBOX360,
        "SDL types it as an Xbox 360 controller");
  SDL_GameController* pad = SDL_GameControllerOpen(index);
  check(pad != nullptr, "SDL opens it as a game controller");
  if (!pad) return 1;
  std::printf("controller name: %s\n", SDL_GameControllerName(pad));
  SDL_GameControllerUpdate();
  check(SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_A) &&
            near(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX), -8192, STICK_TOLERANCE) &&
            near(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY), -16384, STICK_TOLERANCE),
        "a state held before the pad was opened is read at once");

  const std::vector<Expected> table = {
      {"held state",
       held,
       {SDL_CONTROLLER_BUTTON_A},
       -8192,
       -16384,
       24575,
       32767,
       64 * 32767 / 255,
       191 * 32767 / 255},
      {"neutral", corvane::kNeutralState, {}, 0, 0, 0, 0, 0, 0},
      {"X button", State{.buttons = 1 << 2}, {SDL_CONTROLLER_BUTTON_X}, 0, 0, 0, 0, 0, 0},
      {"Y button", State{.buttons = 1 << 3}, {SDL_CONTROLLER_BUTTON_Y}, 0, 0, 0, 0, 0, 0},
      {"B, shoulders, Back, Start, Guide, stick presses",
       State{.buttons =
                 (1 << 1) | (1 << 4) | (1 << 5) | (1 << 6) | (1 << 7) | (1 << 8) | (1 << 9) | (1 << 14)},
       {SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
        SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_GUIDE,
        SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK},
       0,
       0,
       0,
       0,
       0,
       0},
      {"d-pad up and left",
       State{.buttons = (1 << 10) | (1 << 12)},
       {SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_LEFT},
       0,
       0,
       0,
       0,
       0,
       0},
      {"d-pad down and right",
       State{.buttons = (1 << 11) | (1 << 13)},
       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
       0,
       0,
       0,
       0,
       0,
       0},
      {"left stick up-right, right stick up-left, triggers full",
       State{.lx = 1, .ly = 1, .rx = -1, .ry = 1, .lt = 1, .rt = 1},
       {},
       32767,
       -32768,
       -32768,
       -32768,
       32767,
       32767},
  };
  for (const auto& e : table) {
    out.write(e.state);
    // SDL takes the changes from the event device as it polls; give it a bounded number of polls.
    std::string detail;
    bool ok = false;
    for (int attempt = 0; attempt < 400 && !ok; ++attempt) {
      SDL_GameControllerUpdate();
      ok = matches(pad, e, &detail);
      if (!ok) SDL_Delay(5);
    }
    check(ok, std::string(e.name) + ": " + detail);
  }
  SDL_GameControllerClose(pad);
  SDL_Quit();
  out.close();
  std::printf("%d failed checks\n", failures);
  return failures == 0 ? 0 : 1;
}
