// Keys for characters the X keyboard map lacks, bound for the length of one chat line.
//
// xdotool types a character that has no key by binding it to a spare keycode, pressing that and
// unbinding it at once; a window that looks the key up after the unbinding (any window that reads
// its events a moment late) gets nothing, and a capital letter comes out in lower case, because a
// keycode with a single keysym has X's case rule applied to it. So before each chunk the line's
// missing characters are bound here, with the same keysym on both levels, and they stay bound until
// the line ends: xdotool then finds a key for every character and binds nothing itself. Linux only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

inline constexpr const char* kChatNoFreeKey =
    "This keyboard layout has no free key for some characters of the message. Remove them and try again.";

// The keysym xdotool looks for when it types `cp`: the code point itself for U+0020..U+007E and
// U+00A0..U+00FF, else 0x1000000 + the code point.
std::uint32_t keysym_of(char32_t cp);

// A display's keyboard map as the core protocol shows it: `per_keycode` keysyms for each keycode
// from `first_keycode` on; 0 is NoSymbol.
struct KeyboardMap {
  std::uint8_t first_keycode = 8;
  std::size_t per_keycode = 0;
  std::vector<std::uint32_t> keysyms;
};

// The keys held down on a display: bit k%8 of byte k/8 for keycode k, as the core protocol shows it.
using KeysHeld = std::array<std::uint8_t, 32>;

// Reads and changes a display's keyboard map and its keys.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual KeyboardMap read() = 0;
  // Gives each keycode its keysym on both of its first two levels (0: nothing bound) and returns once
  // the display has applied the change.
  virtual void bind(std::vector<std::pair<std::uint8_t, std::uint32_t>> keys) = 0;
  virtual KeysHeld held() = 0;
  // Releases the keys as synthetic input (the XTEST extension, which xdotool presses them through)
  // and returns once the display has applied it. A display without the extension has nothing to
  // release: xdotool cannot have pressed keys through it.
  virtual void release(const std::vector<std::uint8_t>& keycodes) = 0;
};

// Runs `step` (an xdotool command that presses keys), then releases every key that went down during
// it and is still held, on every path. xdotool decides for each key event on its own whether the
// window is in front (then it presses through XTEST) or not (then it sends the event to the window):
// when another window comes to the front between a key's press and its release, the release goes to
// the game as a sent event, the key stays down, and the display repeats it into the window now in
// front. Keys already held before the step (the player's own) are left alone.
void releasing_keys_left_down(Keyboard& keyboard, const std::function<void()>& step);

// The bindings of one line. Spare keycodes (nothing bound) hold the missing characters; all but the
// lowest, which is left to xdotool. Bindings stay across the chunks of the line; when a chunk needs
// more than are free, the least recently used go. The destructor unbinds every keycode it bound, on
// every path.
class LineBindings {
 public:
  // Reads the map and checks that each of `chunks` can be given keys for all it lacks; else fails
  // with ChatError kChatNoFreeKey, before anything is bound or typed.
  LineBindings(std::unique_ptr<Keyboard> keyboard, const std::vector<std::string_view>& chunks);
  ~LineBindings();
  LineBindings(const LineBindings&) = delete;
  LineBindings& operator=(const LineBindings&) = delete;

  // Binds what `chunk` lacks (one of the chunks given to the constructor), before it is typed.
  void prepare(std::string_view chunk);
  Keyboard& keyboard() { return *keyboard_; }

 private:
  struct Slot {
    std::uint8_t keycode;
    std::uint32_t keysym = 0;   // 0: free
    std::uint64_t used = 0;     // the chunk that last needed it
  };
  std::vector<std::uint32_t> missing(std::string_view chunk) const;

  std::unique_ptr<Keyboard> keyboard_;
  std::vector<std::uint32_t> present_;  // keysyms on the first two levels of some keycode, sorted
  std::vector<Slot> slots_;
  std::uint64_t chunk_ = 0;
};

// The keyboard of the display DISPLAY names, through XCB; each exchange with the display is bounded
// by `timeout` seconds. Fails with ChatError kX11InputFailed when the display cannot be reached,
// does not answer in time or refuses a change.
std::unique_ptr<Keyboard> display_keyboard(double timeout);

}  // namespace corvane
