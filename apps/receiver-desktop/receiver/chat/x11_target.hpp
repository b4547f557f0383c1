// Chat on Linux: the game window in front, driven through the X11 tool xdotool. Linux only.
//
// Failures (ChatError), besides those of chat.hpp and x11_keymap.hpp:
//   kX11Required      no xdotool, or DISPLAY unset or empty, when the target is made
//   kX11InputFailed   an xdotool command could not start, failed or took longer than 0.25 s; the
//                     display refused a key binding or did not answer
//   kChatUnverified   the command line of the window's process cannot be read
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/base/child_process.hpp"
#include "receiver/chat/chat.hpp"

namespace corvane {

inline constexpr const char* kX11Required = "WoW chat on Linux requires X11/XWayland, DISPLAY, and xdotool.";
inline constexpr const char* kX11InputFailed = "WoW window input failed. Check its chat box before retrying.";
inline constexpr const char* kChatUnverified = "Could not verify the focused WoW process.";
inline constexpr double kX11CommandTimeout = 0.25;
inline constexpr std::size_t kLauncherArguments = 8;  // where a launcher names the game it runs

// True when one of the first 8 arguments of `cmdline` (the NUL-separated contents of
// /proc/<pid>/cmdline) names a game image (names_wow_image), as the game itself or a Windows
// compatibility layer that runs it does.
bool cmdline_names_game(std::string_view cmdline);

class X11Target : public ChatTarget {
 public:
  // `xdotool`: the program to run; empty to find it on the search path. Fails with ChatError
  // kX11Required when there is none or DISPLAY is unset or empty.
  explicit X11Target(std::filesystem::path xdotool = {});

  // The active window (getactivewindow) and its process (getwindowpid), when that process's command
  // line names the game; the line's missing characters are checked against the keyboard map.
  std::unique_ptr<ChatWindow> capture(std::string_view line) override;

  // Runs xdotool with `args`, `input` on its standard input; its output with white space trimmed.
  // ChatError kX11InputFailed when it cannot start, fails or runs out of time.
  std::string run(const std::vector<std::string>& args, std::string_view input = {}) const;

 private:
  // The same, with the exit status left to the caller.
  ChildResult attempt(const std::vector<std::string>& args, std::string_view input = {}) const;

  std::filesystem::path xdotool_;
};

}  // namespace corvane
