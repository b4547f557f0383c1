// Chat messages from the phone, typed into the game's chat box.
//
// Failures (ChatError, the sentence the phone shows):
//   kChatInvalid     the text or the channel breaks a rule of chat_line()
//   kChatNotGame     the window in front is not the game's, or cannot be identified
//   kChatLostFocus   another window came to the front during the delivery
//   kChatCancelled   the cancel event was set (the session paused or the connection ended)
//   kChatTimedOut    more than 3.5 s since the delivery began
// and the targets' own (x11_target.hpp, x11_keymap.hpp, windows_target.hpp).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/base/cancel_event.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"

namespace corvane {

inline constexpr const char* kChatInvalid =
    "Use one message of up to 240 UTF-8 bytes and choose a chat channel.";
inline constexpr const char* kChatNotGame = "Bring World of Warcraft to the front and try again.";
inline constexpr const char* kChatLostFocus = "WoW lost focus. Check its chat box before trying again.";
inline constexpr const char* kChatCancelled = "Delivery cancelled. Check WoW before trying again.";
inline constexpr const char* kChatTimedOut = "Chat delivery timed out. Check WoW before trying again.";

inline constexpr std::size_t kMaxChatBytes = 240;
inline constexpr std::size_t kChatChunk = 8;   // code points typed in one go
inline constexpr double kChatDeadline = 3.5;   // seconds on the ordinary monotonic clock
inline constexpr double kPauseAfterEscape = 0.080;
inline constexpr double kPauseAfterReturn = 0.120;
inline constexpr double kPauseBeforeSend = 0.100;

// The process file names (compared in lower case) of a World of Warcraft client.
inline constexpr std::array<std::string_view, 8> kWowImages{
    "wow.exe",        "wowb.exe",         "wowt.exe",          "wow-64.exe",
    "wowclassic.exe", "wowclassict.exe", "wowclassic_t.exe", "wowclassicera.exe"};

// True when the file-name part of `path` (after the last "/" or "\") is one of kWowImages, in any
// letter case.
bool names_wow_image(std::string_view path);

// The chat line for `text` on `channel` (the channel's command, then the trimmed text). Fails with
// ChatError kChatInvalid when either is not a string, the channel is unknown, the text is empty or
// blank, holds a control, surrogate, line or paragraph separator, or exceeds 240 UTF-8 bytes.
std::string chat_line(const json::Value& text, const json::Value& channel);

// `line` cut into pieces of kChatChunk code points (the last may be shorter); views into `line`.
std::vector<std::string_view> chat_chunks(std::string_view line);

enum class ChatKey { Escape, Return };

// The window that was in front when a delivery began. Destroying it ends the line: a target that
// changed something for the line (the X11 target's key bindings) puts it back then, on every path.
// key() and type() do not look at the focus themselves: ChatDelivery checks it before each step.
class ChatWindow {
 public:
  virtual ~ChatWindow() = default;
  // Is the window still in front?
  virtual bool focused() = 0;
  // Presses and releases the key in the window.
  virtual void key(ChatKey key) = 0;
  // Types `text` (whole code points) into the window as literal characters.
  virtual void type(std::string_view text) = 0;
};

// Where chat is typed: identifies the game window in front.
class ChatTarget {
 public:
  virtual ~ChatTarget() = default;
  // The window in front, when it is the game's; else ChatError kChatNotGame (or a target's own
  // sentence). `line` is what will be typed, so that a target can refuse up front what it could
  // not type whole.
  virtual std::unique_ptr<ChatWindow> capture(std::string_view line) = 0;
};

// Types validated chat lines into the game window, one step after another, each step preceded by
// the check: the deadline, then the cancel event, then the focus. Nothing is retried; keys already
// sent stay sent. send() runs on the chat worker thread; it fails with ChatError (the sentence the
// phone shows) or with an OS or run-time failure.
class ChatDelivery {
 public:
  // Waits `seconds` or until the event is set, whichever comes first.
  using Wait = std::function<void(double seconds, CancelEvent& cancelled)>;

  // `clock` is the ordinary monotonic clock of the deadline; tests pass their own clock and wait.
  explicit ChatDelivery(std::shared_ptr<ChatTarget> target, Clock clock = steady, Wait wait = {});
  virtual ~ChatDelivery() = default;

  // Validates again, then: capture; check, Escape; 80 ms, check, Return; 120 ms, check; each chunk
  // after a check; 100 ms, check, Return.
  virtual void send(const json::Value& text, const json::Value& channel, CancelEvent& cancelled);

 protected:
  ChatDelivery() = default;  // for deliveries that replace send() (test doubles)

 private:
  std::shared_ptr<ChatTarget> target_;
  Clock clock_ = steady;
  Wait wait_;
};

// The delivery for this desktop, or none where chat cannot be delivered: the Windows target on
// Windows; on Linux the X11 target when xdotool is on the search path and DISPLAY is set.
std::shared_ptr<ChatDelivery> native_chat();

}  // namespace corvane
