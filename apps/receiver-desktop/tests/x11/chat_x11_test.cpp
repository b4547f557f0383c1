// Chat typed into real X11 windows: the X11 target and xdotool against stand-in game windows
// (tests/x11/chat_game_window.cpp) under a real X server with a window manager. Run by
// tests/x11/chat.sh, which starts Xvfb and openbox for it and sets DISPLAY.
//
// The game window is started with a launcher's command line: the game's Windows path as its third
// argument, as a compatibility layer runs it.

#include <chrono>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/clock.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/chat/chat.hpp"
#include "receiver/chat/x11_keymap.hpp"
#include "receiver/chat/x11_target.hpp"
#include "receiver/link/phone_client.hpp"
#include "receiver/link/server.hpp"
#include "receiver/output/output.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/async.hpp"
#include "support/game_window.hpp"
#include "support/served_receiver.hpp"
#include "support/store_support.hpp"
#include "support/tls_fixture.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Object;
using json::Value;

using testing::desktop_tool;
using testing::eventually;
using testing::GameWindow;
using testing::kGamePath;

// The keyboard map as xmodmap prints it.
std::string keymap() { return desktop_tool("xmodmap", {"-pke"}); }

// A stand-in window built beside this test.
struct TestWindow : GameWindow {
  TestWindow(const fs::path& dir, const std::string& name, std::vector<std::string> argv)
      : GameWindow(store_test::tool_path("chat_game_window"), dir, name, std::move(argv)) {}
};

// A game window and an ordinary one, the game's in front.
struct Desktop : ::testing::Test {
  store_test::TempDir dir;
  TestWindow game{dir.path(), "game", {"/usr/bin/wine64-preloader", "--wine", kGamePath}};
  TestWindow plain{dir.path(), "plain", {"xterm"}};
  std::string map_before = keymap();
  ChatDelivery delivery{std::make_shared<X11Target>()};
  CancelEvent never;

  void SetUp() override { game.activate(); }
  void TearDown() override { EXPECT_EQ(keymap(), map_before) << "the spare keycodes were not restored"; }

  // The failure's sentence, or "" when the line went through.
  std::string send(const std::string& text, const std::string& channel = "say") {
    try {
      delivery.send(text, channel, never);
      return "";
    } catch (const ChatError& e) {
      return e.what();
    }
  }
};

TEST_F(Desktop, TheLineArrivesExactlyBetweenEscapeReturnAndReturn) {
  EXPECT_EQ(send("  Hello, World! ~{|}  ", "party"), "");
  EXPECT_EQ(game.settled_since(0), "<Escape><Return>/p Hello, World! ~{|}<Return>");
  EXPECT_EQ(plain.log(), "");
}

// Brings `other` to the front just before the `nth` chunk is typed: between two steps, where the
// delivery's check must see it.
class RaiseBeforeChunk : public ChatTarget {
 public:
  RaiseBeforeChunk(const GameWindow& other, int nth) : other_(other), nth_(nth) {}
  std::unique_ptr<ChatWindow> capture(std::string_view line) override {
    return std::make_unique<Window>(inner_.capture(line), other_, nth_);
  }

 private:
  struct Window : ChatWindow {
    Window(std::unique_ptr<ChatWindow> inner, const GameWindow& other, int nth)
        : inner(std::move(inner)), other(other), nth(nth) {}
    // The delivery checks before each step: the other window comes up before the nth chunk's check
    // (the first chunk's is the one after the pause that follows Return, the third check).
    bool focused() override {
      if (++checks == nth + 2) other.activate();
      return inner->focused();
    }
    void key(ChatKey key) override { inner->key(key); }
    void type(std::string_view text) override { inner->type(text); }
    std::unique_ptr<ChatWindow> inner;
    const GameWindow& other;
    int nth, checks = 0;
  };
  X11Target inner_;
  const GameWindow& other_;
  int nth_;
};

// A long line, with just two characters the keymap lacks (their keys must be given back on this
// way out too).
std::string long_line() {
  std::string line = "\u00d1\u00e9";
  for (int i = 0; line.size() < kMaxChatBytes; ++i) line.push_back(static_cast<char>('a' + i % 26));
  return line;
}

TEST_F(Desktop, RaisingAnotherWindowEndsTheDeliveryAndNothingMoreIsTyped) {
  ChatDelivery raising{std::make_shared<RaiseBeforeChunk>(plain, 3)};
  try {
    raising.send(long_line(), "say", never);
    ADD_FAILURE() << "the whole line went through";
  } catch (const ChatError& e) {
    EXPECT_STREQ(e.what(), kChatLostFocus);
  }
  EXPECT_EQ(game.settled_since(0), "<Escape><Return>/s \u00d1\u00e9abcdefghijk");  // two chunks
  EXPECT_EQ(plain.log(), "");
}

// xdotool looks for each key event on its own whether the window is in front: a raise between a
// key's press and its release leaves that key down, repeated by the display into the new window.
TEST_F(Desktop, AKeyLeftDownByAStepIsLetGoAndNotRepeatedIntoTheWindowInFront) {
  const auto keyboard = display_keyboard(kX11CommandTimeout);
  const KeysHeld before = keyboard->held();
  releasing_keys_left_down(*keyboard, [] { desktop_tool("xdotool", {"keydown", "q"}); });
  EXPECT_EQ(keyboard->held(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the display's repeat delay
  EXPECT_EQ(game.settled_since(0), "q");
}

TEST_F(Desktop, AWindowRaisedWhileAChunkIsTypedEndsTheDeliveryWithNoKeyLeftDown) {
  const std::string line = long_line();
  const std::string whole = "<Escape><Return>/s " + line + "<Return>";
  const KeysHeld before = display_keyboard(kX11CommandTimeout)->held();
  std::string sentence;
  std::thread sender([&] { sentence = send(line); });
  ASSERT_TRUE(eventually([&] { return game.log().find("/s \u00d1\u00e9abc") != std::string::npos; }));
  desktop_tool("xdotool", {"windowactivate", plain.id()});
  sender.join();
  // Lost focus at the next check, or the chunk under way failed: either way the line stops short.
  EXPECT_TRUE(sentence == kChatLostFocus || sentence == kX11InputFailed) << sentence;
  EXPECT_LT(game.settled_since(0).size(), whole.size() - 60);
  // At most the one key press that was under way when the window came up; then nothing more, not
  // even after the display's repeat delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_LE(plain.settled_since(0).size(), 1u) << plain.log();
  EXPECT_EQ(display_keyboard(kX11CommandTimeout)->held(), before);
}

TEST_F(Desktop, OnlyTheGameInFrontIsTypedInto) {
  plain.activate();
  EXPECT_EQ(send("hello"), kChatNotGame);
  // The game named only as the ninth argument of a launcher does not count.
  TestWindow late{dir.path(), "late", {"launcher", "1", "2", "3", "4", "5", "6", "7", kGamePath}};
  late.activate();
  EXPECT_EQ(send("hello"), kChatNotGame);
  // A POSIX path in capitals, as the first argument, does.
  TestWindow native{dir.path(), "native", {"/opt/Games/WOW-64.EXE"}};
  native.activate();
  EXPECT_EQ(send("hello"), "");
  EXPECT_EQ(native.settled_since(0), "<Escape><Return>/s hello<Return>");
  // A window naming a process that is gone.
  TestWindow orphan{dir.path(), "orphan", {kGamePath, "--pid=" + std::to_string(std::numeric_limits<pid_t>::max())}};
  orphan.activate();
  EXPECT_EQ(send("hello"), kChatUnverified);
  EXPECT_EQ(game.log() + plain.log() + late.log() + orphan.log(), "");
}

TEST_F(Desktop, AKeymapWithoutSpareKeysRefusesUpFrontAndKeepsAsciiWorking) {
  // Every spare keycode but one (the one left to xdotool) bound to something.
  std::vector<std::string> spare;
  std::istringstream lines(map_before);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string keycode, number, equals, first;
    words >> keycode >> number >> equals >> first;
    if (first.empty()) spare.push_back(number);
  }
  ASSERT_GT(spare.size(), 2u);
  std::vector<std::string> fill, clear;
  for (std::size_t i = 1; i < spare.size(); ++i) {
    fill.insert(fill.end(), {"-e", "keycode " + spare[i] + " = F20"});
    clear.insert(clear.end(), {"-e", "keycode " + spare[i] + " ="});
  }
  desktop_tool("xmodmap", fill);
  const std::string filled = keymap();
  EXPECT_EQ(send("\u00d1o"), kChatNoFreeKey);
  EXPECT_EQ(send("plain ASCII still works"), "");
  EXPECT_EQ(game.settled_since(0), "<Escape><Return>/s plain ASCII still works<Return>");
  EXPECT_EQ(keymap(), filled);
  desktop_tool("xmodmap", clear);
}

// ---- Through the phone -------------------------------------------------------------------------

constexpr const char* kPhoneId = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c";

TEST_F(Desktop, APhonesChatLineReachesTheGameWindow) {
  GuardedOutput output(std::make_unique<MemoryOutput>());
  Value result;
  testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    testing::ServedReceiver served(io, output, dir.path(), [](ReceiverServer::Options& options) {
      options.chat = std::make_shared<ChatDelivery>(std::make_shared<X11Target>());
    });
    const InvitationLink link = co_await served.invitation();
    auto phone = co_await PhoneClient::connect(link);
    const Value ready = co_await phone->pair(kPhoneId, link.token);
    EXPECT_EQ(ready.find("chat")->as_int(), 1);
    co_await phone->expect("paused");
    co_await phone->input(PhoneClient::neutral_state());
    co_await phone->expect("ack");
    const Value chat = Object{{"type", "chat"}, {"id", "c1"}, {"lease", phone->lease()},
                              {"revision", phone->revision()}, {"text", "gg \u00d1o\u00eblle \U0001F600"},
                              {"channel", "guild"}};
    co_await phone->send(chat);
    co_await phone->expect("paused");
    result = co_await phone->expect("chat-result");
    co_await phone->expect("paused");
    co_await phone->close();
    co_await served.end();
  });
  EXPECT_EQ(result, (Value(Object{{"type", "chat-result"}, {"id", "c1"}})));
  EXPECT_EQ(game.settled_since(0), "<Escape><Return>/g gg \u00d1o\u00eblle \U0001F600<Return>");
}

// ---- Many lines ---------------------------------------------------------------------------------

// 240 bytes each: capitals outside the keymap (X's case rule would make them small), accents, and
// emoji, more of them than there are spare keycodes, so that bindings are reused within the line.
const std::string kMixed =
    "\u00d1and\u00fa \u00c9l\u00e9onore \u00d6zil caf\u00e9 \U0001F600\U0001F389 na\u00efve \u00c5ngstr\u00f6m "
    "\u0141\u00f3d\u017a \u20ac5 \u0416\u0443\u043a \u03a9\u03bc\u03b5\u03b3\u03b1 \U0001F680 done, ok? "
    "\u00dcber \u00c7a \u00d8re \u00c6gir \u0152uvre \u00df";
std::string emoji_line() {
  std::string s;
  for (char32_t cp = 0x1F600; s.size() + 4 <= kMaxChatBytes; ++cp) utf8::append(s, cp);
  return s;
}

// Last: every keymap change makes the window manager redo its key grabs (openbox takes tens of
// milliseconds for each), and these lines leave it a backlog of more than a minute, during which it
// maps and raises no window.
TEST_F(Desktop, MixedLinesArriveIntactRunAfterRun) {
  const std::string emoji = emoji_line();
  ASSERT_LE(kMixed.size(), kMaxChatBytes);
  ASSERT_EQ(emoji.size(), kMaxChatBytes);
  struct Line {
    const std::string& text;
    int runs;
  };
  for (const Line& line : {Line{kMixed, 20}, Line{emoji, 5}}) {
    for (int run = 0; run < line.runs; ++run) {
      const std::size_t mark = game.log().size();
      ASSERT_EQ(send(line.text), "") << run;
      ASSERT_EQ(game.settled_since(mark), "<Escape><Return>/s " + line.text + "<Return>") << "run " << run;
      ASSERT_EQ(keymap(), map_before) << "run " << run;
    }
  }
}

}  // namespace
}  // namespace corvane
