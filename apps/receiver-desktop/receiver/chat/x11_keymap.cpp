#include "receiver/chat/x11_keymap.hpp"

#include <algorithm>

#include "receiver/base/errors.hpp"
#include "receiver/base/utf8.hpp"

namespace corvane {

std::uint32_t keysym_of(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x1000000 + static_cast<std::uint32_t>(cp);
}

LineBindings::LineBindings(std::unique_ptr<Keyboard> keyboard, const std::vector<std::string_view>& chunks)
    : keyboard_(std::move(keyboard)) {
  const KeyboardMap map = keyboard_->read();
  const std::size_t per = map.per_keycode;
  bool reserved = false;
  for (std::size_t k = 0; per > 0 && k < map.keysyms.size() / per; ++k) {
    const auto first = map.keysyms.begin() + static_cast<std::ptrdiff_t>(k * per);
    const auto keycode = static_cast<std::uint8_t>(map.first_keycode + k);
    if (std::all_of(first, first + static_cast<std::ptrdiff_t>(per), [](std::uint32_t s) { return s == 0; })) {
      if (reserved) slots_.push_back({keycode});
      reserved = true;  // the lowest spare keycode stays free for xdotool
      continue;
    }
    // The first two levels: what xdotool can reach without other modifiers than Shift.
    for (std::size_t level = 0; level < std::min<std::size_t>(per, 2); ++level)
      if (first[static_cast<std::ptrdiff_t>(level)] != 0) present_.push_back(first[static_cast<std::ptrdiff_t>(level)]);
  }
  std::sort(present_.begin(), present_.end());
  for (const std::string_view chunk : chunks)
    if (missing(chunk).size() > slots_.size()) throw ChatError(kChatNoFreeKey);
}

LineBindings::~LineBindings() {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> unbind;
  for (const Slot& slot : slots_)
    if (slot.keysym != 0) unbind.emplace_back(slot.keycode, 0);
  if (unbind.empty()) return;
  try {
    keyboard_->bind(unbind);
  } catch (const ChatError&) {
    // The line is over either way; keys left bound to spare keycodes are typed through next time.
  }
}

// The distinct keysyms of `chunk` that no key offers.
std::vector<std::uint32_t> LineBindings::missing(std::string_view chunk) const {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < chunk.size();) {
    const std::uint32_t keysym = keysym_of(utf8::next(chunk, i));
    if (!std::binary_search(present_.begin(), present_.end(), keysym) &&
        std::find(out.begin(), out.end(), keysym) == out.end())
      out.push_back(keysym);
  }
  return out;
}

void LineBindings::prepare(std::string_view chunk) {
  ++chunk_;
  std::vector<std::uint32_t> needed = missing(chunk);
  // Those bound already stay where they are.
  for (Slot& slot : slots_) {
    const auto it = std::find(needed.begin(), needed.end(), slot.keysym);
    if (slot.keysym != 0 && it != needed.end()) {
      slot.used = chunk_;
      needed.erase(it);
    }
  }
  std::vector<std::pair<std::uint8_t, std::uint32_t>> changes;
  for (const std::uint32_t keysym : needed) {
    // A free slot first (used 0, keysym 0), else the one this line needed longest ago; never one
    // this chunk needs (those carry the current chunk's number).
    const auto slot = std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
      return std::pair(a.keysym != 0, a.used) < std::pair(b.keysym != 0, b.used);
    });
    if (slot == slots_.end() || slot->used == chunk_) throw ChatError(kChatNoFreeKey);
    slot->keysym = keysym;
    slot->used = chunk_;
    changes.emplace_back(slot->keycode, keysym);
  }
  if (!changes.empty()) keyboard_->bind(changes);
}

void releasing_keys_left_down(Keyboard& keyboard, const std::function<void()>& step) {
  const KeysHeld before = keyboard.held();
  const auto release_new = [&] {
    const KeysHeld after = keyboard.held();
    std::vector<std::uint8_t> stuck;
    for (std::size_t k = 0; k < 256; ++k)
      if ((after[k / 8] & ~before[k / 8]) & (1u << (k % 8))) stuck.push_back(static_cast<std::uint8_t>(k));
    if (!stuck.empty()) keyboard.release(stuck);
  };
  try {
    step();
  } catch (const ChatError&) {
    try {
      release_new();
    } catch (const ChatError&) {
      // The step's own failure is the one the phone hears of.
    }
    throw;
  }
  release_new();
}

}  // namespace corvane
