// Chat on Windows: window messages posted to the game window in front. Windows only.
//
// Failures (ChatError), besides those of chat.hpp:
//   kWindowsInputRefused   a message could not be posted, or the window did not answer the
//                          WM_UNICHAR probe within 250 ms
//
// The game is recognised by its process's image name alone, so a test drives the target against a
// window of its own by running as one of the game's image names (wow.exe).
#pragma once

#include <memory>
#include <string_view>

#include "receiver/chat/chat.hpp"

namespace corvane {

inline constexpr const char* kWindowsInputRefused =
    "WoW did not accept window input. Check its chat box before retrying.";
inline constexpr unsigned kProbeTimeoutMs = 250;

class WindowsTarget : public ChatTarget {
 public:
  // The foreground window, when it is a Unicode window of a process whose image is the game's.
  std::unique_ptr<ChatWindow> capture(std::string_view line) override;
};

}  // namespace corvane
