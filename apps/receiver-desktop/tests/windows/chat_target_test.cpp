// The Windows chat target against a window of this very process, which is built as wow.exe (one of
// the game's image names), so that it passes for the game. Needs a display (Xvfb) and a window
// manager: scripts/test-windows starts both.
#include "receiver/chat/windows_target.hpp"

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "receiver/base/cancel_event.hpp"
#include "receiver/chat/chat.hpp"
#include "receiver/base/errors.hpp"

namespace corvane {
namespace {

constexpr WPARAM kProbe = 0xFFFF;  // UNICODE_NOCHAR: "do you take WM_UNICHAR?"

struct Message {
  UINT id;
  WPARAM w;
  LPARAM l;
  bool operator==(const Message&) const = default;
};

std::vector<Message> g_received;
LRESULT g_unichar_answer = 0;
int g_probes = 0;

LRESULT CALLBACK game_window(HWND window, UINT id, WPARAM w, LPARAM l) {
  switch (id) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      g_received.push_back({id, w, l});
      return 0;
    case WM_UNICHAR:
      if (w == kProbe) {
        ++g_probes;
        return g_unichar_answer;
      }
      g_received.push_back({id, w, l});
      return 0;
    default:
      return DefWindowProcW(window, id, w, l);
  }
}

// Hands every posted message to the window procedure (no translation: keys make no characters).
void pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// Brings `window` to the front and waits until it has stayed there for a while: the window manager
// settles the X focus of a new window a moment after Wine has put it in front.
bool bring_to_front(HWND window) {
  int steady = 0;
  for (int i = 0; i < 500 && steady < 30; ++i) {
    if (GetForegroundWindow() != window) {
      steady = 0;
      SetForegroundWindow(window);
    } else {
      ++steady;
    }
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return steady >= 30;
}

HWND open_window(const wchar_t* title) {
  static const ATOM window_class = [] {
    WNDCLASSW description{};
    description.lpfnWndProc = game_window;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = L"CorvaneTestGame";
    return RegisterClassW(&description);
  }();
  HWND window = CreateWindowExW(0, MAKEINTATOM(window_class), title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320,
                                200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  pump();
  return window;
}

class WindowsTargetTest : public ::testing::Test {
 protected:
  HWND game = nullptr;

  void SetUp() override {
    g_received.clear();
    g_unichar_answer = 0;
    g_probes = 0;
    game = open_window(L"World of Warcraft");
    ASSERT_NE(game, nullptr) << "no window: is DISPLAY set?";
    ASSERT_TRUE(bring_to_front(game));
  }
  void TearDown() override {
    if (game) DestroyWindow(game);
    pump();
  }

  std::unique_ptr<ChatWindow> capture() { return WindowsTarget().capture("line"); }
};

TEST_F(WindowsTargetTest, KeysArePostedWithTheirScanCodes) {
  auto window = capture();
  ASSERT_TRUE(window->focused());
  window->key(ChatKey::Escape);
  window->key(ChatKey::Return);
  pump();
  // Repeat count 1 and the scan code in bits 16..23; a release also sets the previous-state and
  // transition bits.
  const LPARAM escape = 1 | (0x01 << 16), enter = 1 | (0x1C << 16);
  const std::vector<Message> expected = {{WM_KEYDOWN, VK_ESCAPE, escape},
                                         {WM_KEYUP, VK_ESCAPE, escape | static_cast<LPARAM>(0xC0000000)},
                                         {WM_KEYDOWN, VK_RETURN, enter},
                                         {WM_KEYUP, VK_RETURN, enter | static_cast<LPARAM>(0xC0000000)}};
  EXPECT_EQ(g_received, expected);
}

TEST_F(WindowsTargetTest, CharactersGoOneUtf16UnitEachWhenTheWindowRefusesWmUnichar) {
  auto window = capture();
  window->type("a\xc3\xa9\xf0\x9f\x98\x80");  // a, e acute, U+1F600
  pump();
  const std::vector<Message> expected = {
      {WM_CHAR, 'a', 1}, {WM_CHAR, 0xE9, 1}, {WM_CHAR, 0xD83D, 1}, {WM_CHAR, 0xDE00, 1}};
  EXPECT_EQ(g_received, expected);
  EXPECT_EQ(g_probes, 1);
}

TEST_F(WindowsTargetTest, CodePointsGoWholeWhenTheWindowTakesWmUnichar) {
  g_unichar_answer = 1;
  auto window = capture();
  window->type("ab");  // nothing outside the first plane: no need to ask
  window->type("a\xf0\x9f\x98\x80");
  pump();
  const std::vector<Message> expected = {
      {WM_CHAR, 'a', 1}, {WM_CHAR, 'b', 1}, {WM_UNICHAR, 'a', 1}, {WM_UNICHAR, 0x1F600, 1}};
  EXPECT_EQ(g_received, expected);
  EXPECT_EQ(g_probes, 1);
}

// The target reads the focus back as Windows has it; the delivery checks it before each step.
TEST_F(WindowsTargetTest, AnotherWindowInFrontEndsTheLine) {
  struct RaiseAfterCapture : ChatTarget {
    explicit RaiseAfterCapture(HWND window) : other(window) {}
    std::unique_ptr<ChatWindow> capture(std::string_view line) override {
      auto window = WindowsTarget().capture(line);
      raised = bring_to_front(other);
      focused = window->focused();
      return window;
    }
    HWND other;
    bool raised = false, focused = true;
  };
  HWND other = open_window(L"Another program");
  ASSERT_TRUE(bring_to_front(game));  // the game's window is the one captured
  auto target = std::make_shared<RaiseAfterCapture>(other);
  ChatDelivery delivery(target);
  CancelEvent never;
  try {
    delivery.send("hello", "say", never);
    ADD_FAILURE() << "a key went to a window that lost the focus";
  } catch (const ChatError& e) {
    EXPECT_STREQ(e.what(), kChatLostFocus);
  }
  EXPECT_TRUE(target->raised);
  EXPECT_FALSE(target->focused);
  pump();
  EXPECT_TRUE(g_received.empty());
  DestroyWindow(other);
}

TEST_F(WindowsTargetTest, AWindowThatIsNotUnicodeIsNotTheGame) {
  WNDCLASSA description{};
  description.lpfnWndProc = DefWindowProcA;
  description.hInstance = GetModuleHandleW(nullptr);
  description.lpszClassName = "CorvaneTestAnsi";
  RegisterClassA(&description);
  HWND ansi = CreateWindowExA(0, "CorvaneTestAnsi", "World of Warcraft", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 320,
                              200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(bring_to_front(ansi));
  try {
    capture();
    ADD_FAILURE() << "an ANSI window was taken for the game";
  } catch (const ChatError& e) {
    EXPECT_STREQ(e.what(), kChatNotGame);
  }
  DestroyWindow(ansi);
}

}  // namespace
}  // namespace corvane
