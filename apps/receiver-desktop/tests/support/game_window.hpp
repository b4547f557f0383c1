// Stand-in windows for chat under a real X server (tests/x11/chat_game_window.cpp): started with a
// chosen command line, brought to the front with xdotool, read back through their key log. For the
// X11 chat tests and the chat benchmark; needs DISPLAY.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "receiver/base/child_process.hpp"
#include "receiver/base/clock.hpp"

extern char** environ;

namespace corvane::testing {

// The game's path as a Windows compatibility layer names it, in the third argument of its launcher.
inline constexpr const char* kGamePath = "C:\\Games\\World of Warcraft\\_retail_\\Wow.exe";

// Runs a tool of the desktop (xdotool, xmodmap); its output. Generous time-out: after lines with
// many keymap changes the window manager has a backlog to work through.
inline std::string desktop_tool(const std::string& name, const std::vector<std::string>& args) {
  const auto path = find_on_path(name);
  if (!path) throw std::runtime_error(name + " is missing");
  const ChildResult r = run_child(*path, args, {}, 30.0);
  if (r.status != 0) throw std::runtime_error(name + " failed");
  return r.output;
}

inline std::string active_window() {
  const auto path = find_on_path("xdotool");
  std::string out = path ? run_child(*path, {"getactivewindow"}, {}, 30.0).output : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::string slurp_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Predicate>
bool eventually(Predicate done, double seconds = 30.0) {
  const double end = steady() + seconds;
  while (!done()) {
    if (steady() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stand-in window in its own process, started as `program` with `argv` (argv[0] as a launcher
// sets it); killed and reaped with the object.
class GameWindow {
 public:
  GameWindow(const std::filesystem::path& program, const std::filesystem::path& dir, const std::string& name,
             std::vector<std::string> argv)
      : log_(dir / (name + ".log")) {
    argv.push_back("--log=" + log_.string());
    argv.push_back("--title=" + name);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start the test window");
    // Focus only after the first Expose: the window is mapped and the manager knows it.
    const std::filesystem::path ready = log_.string() + ".ready";
    if (!eventually([&] { return std::filesystem::exists(ready); })) {
      stop();
      throw std::runtime_error("the test window did not appear");
    }
    id_ = slurp_file(ready);
    id_.pop_back();
  }
  ~GameWindow() { stop(); }
  GameWindow(const GameWindow&) = delete;
  GameWindow& operator=(const GameWindow&) = delete;

  void activate() const {
    desktop_tool("xdotool", {"windowactivate", "--sync", id_});
    if (!eventually([&] { return active_window() == id_; })) throw std::runtime_error("the window did not come to the front");
  }
  std::string log() const { return slurp_file(log_); }
  // What the window logged after the first `mark` bytes, once the log has been still for 150 ms (or
  // after 30 s of a log that never settles, such as a key that keeps repeating).
  std::string settled_since(std::size_t mark) const {
    const double end = steady() + 30.0;
    std::string last = log();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      std::string now = log();
      if (now == last || steady() > end) return now.substr(std::min(mark, now.size()));
      last = now;
    }
  }
  const std::string& id() const { return id_; }

 private:
  void stop() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string id_;
};

}  // namespace corvane::testing
