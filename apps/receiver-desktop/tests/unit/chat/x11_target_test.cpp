/*
 * Tests the X11 side of chat: recognising the game from a process command line, running xdotool,
 * and lending spare keycodes to characters the keyboard lacks. A small shell script takes the
 * place of xdotool, and FakeKeyboard plays a seven-key layout, recording bindings and releases.
 * LineBindings gets the line's chunks up front, binds missing characters as each chunk is
 * prepared, and unbinds them in its destructor, so the tests keep the recorded calls outside the
 * keyboard and read them once the line is gone.
 */
#include "receiver/chat/x11_target.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "receiver/chat/x11_keymap.hpp"
#include "support/scoped_env.hpp"
#include "support/store_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Bindings = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

TEST(X11Cmdline, TheGameMustBeAmongTheFirstEightArguments) {
  using namespace std::string_literals;
  const std::string game = "C:\\Games\\World of Warcraft\\_retail_\\Wow.exe";
  struct Case {
    std::string cmdline;
    bool game;
  };
  // The s suffix keeps the embedded NULs that separate the arguments; a plain literal turned into
  // a string would end at the first one.
  const Case cases[] = {
      {"/usr/bin/wine64-preloader\0--wine\0"s + game + "\0"s, true},  // third, as a launcher runs it
      {"/opt/Games/WOW-64.EXE\0-console\0"s, true},                   // POSIX path, capitals
      {"a\0b\0c\0d\0e\0f\0g\0"s + game + "\0"s, true},                // eighth
      {"a\0b\0c\0d\0e\0f\0g\0h\0"s + game + "\0"s, false},            // ninth
      {"wowclassic.exe"s, true},                                      // no final NUL
      {"/usr/bin/wine\0C:\\wow.exe\\tool.exe\0"s, false},
      {"/usr/bin/wine\0\0"s, false},
      {""s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cmdline_names_game(c.cmdline), c.game) << c.cmdline;
}

// A folder holding a stand-in `xdotool` script, made the search path.
struct FakeXdotool {
  store_test::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path path = dir.path() / "xdotool";
  explicit FakeXdotool(const std::string& body) {
    // The unnamed stream is closed at the end of the statement, so the script is complete before
    // anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
};

TEST(X11Setup, ChatNeedsXdotoolAndADisplay) {
  const auto made = [] {
    try {
      X11Target target;
      return std::string();
    } catch (const ChatError& e) {
      return std::string(e.what());
    }
  };
  FakeXdotool xdotool("exit 0");
  testing::ScopedEnv path("PATH", xdotool.dir.path().c_str());
  {
    testing::ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(made(), kX11Required);
    EXPECT_EQ(native_chat(), nullptr);
  }
  {
    testing::ScopedEnv display("DISPLAY", "");
    EXPECT_EQ(made(), kX11Required);
  }
  testing::ScopedEnv display("DISPLAY", ":97");
  EXPECT_EQ(made(), "");
  EXPECT_NE(native_chat(), nullptr);
  fs::remove(xdotool.path);
  EXPECT_EQ(made(), kX11Required);
  EXPECT_EQ(native_chat(), nullptr);
}

TEST(X11Setup, EveryXdotoolFailureIsTheInputSentence) {
  testing::ScopedEnv display("DISPLAY", ":97");
  // The arguments and standard input reach xdotool; its output comes back trimmed.
  FakeXdotool echo("printf '  %s|' \"$@\"; cat; printf '\\n'");
  // printf repeats its format for each argument, then cat copies standard input. Trimming takes
  // the two leading spaces and the final newline but leaves the spaces between arguments.
  EXPECT_EQ(X11Target(echo.path).run({"type", "--file", "-"}, "h\u00e9"), "type|  --file|  -|h\u00e9");
  // Three ways to fail: a non-zero status, taking too long, and death by a signal. The sleep would
  // end with status 0, so run() must give up on it before its 5 seconds pass.
  for (const char* body : {"exit 1", "exec sleep 5", "kill -9 $$"}) {
    FakeXdotool failing(body);
    try {
      X11Target(failing.path).run({"getactivewindow"});
      ADD_FAILURE() << body;
    } catch (const ChatError& e) {
      EXPECT_STREQ(e.what(), kX11InputFailed) << body;
    }
  }
}

// ---- Key bindings ---------------------------------------------------------------------------

TEST(X11Keysyms, XdotoolsKeysymOfEachCharacter) {
  EXPECT_EQ(keysym_of(U'a'), 0x61u);
  EXPECT_EQ(keysym_of(U'~'), 0x7Eu);
  EXPECT_EQ(keysym_of(U'\u00a0'), 0xA0u);
  EXPECT_EQ(keysym_of(U'\u00d1'), 0xD1u);
  // Above Latin-1 the keysym is 0x1000000 plus the code point: 0x141 gives 0x1000141.
  EXPECT_EQ(keysym_of(U'\u0141'), 0x1000141u);
  EXPECT_EQ(keysym_of(U'\u20ac'), 0x10020ACu);  // not the older EuroSign: xdotool asks for this one
  EXPECT_EQ(keysym_of(U'\U0001F600'), 0x101F600u);
}

// Keycodes 8..14: 9 holds a/A, 13 holds Shift; 8, 10, 11, 12 and 14 are spare, 8 left to xdotool.
class FakeKeyboard : public Keyboard {
 public:
  explicit FakeKeyboard(std::vector<Bindings>& calls, int fail_at = -1) : calls_(calls), fail_at_(fail_at) {}
  KeyboardMap read() override {
    return {8, 2, {0, 0, 'a', 'A', 0, 0, 0, 0, 0, 0, 0xFFE1, 0, 0, 0}};
  }
  void bind(Bindings keys) override {
    // fail_at counts the recorded calls before the failure, and -1 matches no count. It fails
    // once, because the unbinding that follows has to get through and be recorded.
    if (static_cast<int>(calls_.size()) == fail_at_) {
      fail_at_ = -1;
      throw ChatError(kX11InputFailed);
    }
    calls_.push_back(keys);
  }
  KeysHeld held() override { return keys; }
  void release(const std::vector<std::uint8_t>& keycodes) override {
    released.push_back(keycodes);
    // Keycode k is bit k % 8 of byte k / 8, so 50 is bit 2 of byte 6.
    for (const std::uint8_t k : keycodes) keys[k / 8] &= static_cast<std::uint8_t>(~(1u << (k % 8)));
  }

  KeysHeld keys{};
  std::vector<std::vector<std::uint8_t>> released;

 private:
  std::vector<Bindings>& calls_;
  int fail_at_;
};

void press(KeysHeld& keys, std::uint8_t k) { keys[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8)); }

TEST(X11HeldKeys, OnlyKeysLeftDownByTheStepAreReleasedOnEveryPath) {
  std::vector<Bindings> calls;
  FakeKeyboard keyboard(calls);
  press(keyboard.keys, 50);  // the player's own Shift, held throughout
  // A step that leaves one key down (its release went to the old window) and takes another back up.
  releasing_keys_left_down(keyboard, [&] {
    press(keyboard.keys, 24);
    press(keyboard.keys, 38);
    keyboard.keys[38 / 8] &= static_cast<std::uint8_t>(~(1u << (38 % 8)));
    press(keyboard.keys, 200);
  });
  // Key 50 was down before the step, so it is left alone; 38 went down and up within it. That
  // leaves 24 and 200 as newly held.
  EXPECT_EQ(keyboard.released, (std::vector<std::vector<std::uint8_t>>{{24, 200}}));
  // Nothing left down: nothing to release.
  releasing_keys_left_down(keyboard, [] {});
  EXPECT_EQ(keyboard.released.size(), 1u);
  // A step that fails after pressing: released all the same, and its failure is the one raised.
  try {
    releasing_keys_left_down(keyboard, [&] {
      press(keyboard.keys, 36);
      throw ChatError(kX11InputFailed);
    });
    ADD_FAILURE() << "the step's failure was lost";
  } catch (const ChatError& e) {
    EXPECT_STREQ(e.what(), kX11InputFailed);
  }
  EXPECT_EQ(keyboard.released.back(), std::vector<std::uint8_t>{36});
  KeysHeld only_shift{};
  press(only_shift, 50);
  // Comparing the whole map shows that the player's Shift survived all three steps.
  EXPECT_EQ(keyboard.keys, only_shift);
}

TEST(X11Bindings, MissingCharactersStayBoundAcrossChunksAndTheOldestGoFirst) {
  std::vector<Bindings> calls;
  const std::vector<std::string_view> chunks{"aA\u00d1", "\u00e9\u00d1a", "\u00fc\U0001F600\u00d1", "\u00f6"};
  {
    LineBindings line(std::make_unique<FakeKeyboard>(calls), chunks);
    EXPECT_TRUE(calls.empty());
    for (const std::string_view chunk : chunks) line.prepare(chunk);
    line.prepare("aaA");  // nothing missing: nothing changes
  }
  // Spare keys go out in rising order, skipping 13, which holds Shift. By the last chunk 10, 11,
  // 12 and 14 are all taken; Ñ was needed again in the second and third chunks, é just in the
  // second, so key 11 is the one reused.
  const std::vector<Bindings> expected{
      {{10, 0xD1}},
      {{11, 0xE9}},  // Ñ keeps its key
      {{12, 0xFC}, {14, 0x101F600}},
      {{11, 0xF6}},  // é, needed longest ago, makes room
      {{10, 0}, {11, 0}, {12, 0}, {14, 0}},  // and the line's end unbinds them all
  };
  EXPECT_EQ(calls, expected);
}

TEST(X11Bindings, AChunkNeedingMoreKeysThanAreSpareIsRefusedBeforeAnything) {
  std::vector<Bindings> calls;
  try {
    // The first chunk would fit, yet the constructor refuses because it looks at the later chunk
    // too; otherwise part of the line could be typed before the second chunk failed.
    LineBindings line(std::make_unique<FakeKeyboard>(calls), {"\u00e9\u00e8", "\u00e0\u00f9\u00e2\u00ea\u00ee"});
    ADD_FAILURE() << "five missing characters in a chunk, four keys";
  } catch (const ChatError& e) {
    EXPECT_STREQ(e.what(), kChatNoFreeKey);
  }
  EXPECT_TRUE(calls.empty());
}

TEST(X11Bindings, AFailedBindingStillUnbindsWhatWasBound) {
  std::vector<Bindings> calls;
  {
    LineBindings line(std::make_unique<FakeKeyboard>(calls, 1), {"\u00e9", "\u00e8"});
    line.prepare("\u00e9");
    EXPECT_THROW(line.prepare("\u00e8"), ChatError);
  }
  // Key 11 is unbound too, though its binding threw; the failed call itself isn't recorded.
  const std::vector<Bindings> expected{{{10, 0xE9}}, {{10, 0}, {11, 0}}};
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace corvane
