#include "receiver/chat/x11_target.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "receiver/base/child_process.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/chat/x11_keymap.hpp"

namespace corvane {

namespace {

constexpr std::size_t kMaxCmdline = 64 * 1024;

// Empty text fails, which is how capture recognises a failed command; digits alone also keep the
// process id a single path component under /proc.
bool decimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// /proc/<pid>/cmdline (its start is enough); none when it cannot be read.
std::optional<std::string> read_cmdline(const std::string& pid) {
  try {
    return bounded_read("/proc/" + pid + "/cmdline", kMaxCmdline).bytes;
  } catch (const std::system_error&) {
  } catch (const ValueError&) {  // longer than any game's: not one we can tell
  }
  return std::nullopt;
}

class X11Window : public ChatWindow {
 public:
  // Building the bindings checks all chunks of the line, so a line that cannot be typed fails
  // before its first key. type should be given those same chunks, as no others were checked.
  X11Window(const X11Target& target, std::string window, std::string pid, std::string_view line)
      : target_(target),
        window_(std::move(window)),
        pid_(std::move(pid)),
        bindings_(display_keyboard(kX11CommandTimeout), chat_chunks(line)) {}

  bool focused() override {
    // The second command runs only if the window matches; the process id catches a window id that
    // was reused. The two together may take up to 0.5 s.
    return target_.run({"getactivewindow"}) == window_ && target_.run({"getwindowpid", window_}) == pid_;
  }

  void key(ChatKey key) override {
    releasing_keys_left_down(bindings_.keyboard(), [&] {
      target_.run({"key", "--window", window_, key == ChatKey::Escape ? "Escape" : "Return"});
    });
  }

  void type(std::string_view text) override {
    bindings_.prepare(text);
    releasing_keys_left_down(bindings_.keyboard(), [&] {
      target_.run({"type", "--window", window_, "--delay", "0", "--file", "-"}, text);
    });
  }

 private:
  const X11Target& target_;
  std::string window_, pid_;
  LineBindings bindings_;
};

}  // namespace

bool cmdline_names_game(std::string_view cmdline) {
  for (std::size_t n = 0; n < kLauncherArguments && !cmdline.empty(); ++n) {
    const std::size_t end = cmdline.find('\0');
    if (names_wow_image(cmdline.substr(0, end))) return true;
    // The last argument may lack its NUL, as when the read was cut short; going on would add 1 to
    // npos, wrap to 0 and test the same argument again.
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return false;
}

X11Target::X11Target(std::filesystem::path xdotool) : xdotool_(std::move(xdotool)) {
  if (xdotool_.empty()) xdotool_ = find_on_path("xdotool").value_or(std::filesystem::path());
  const char* display = std::getenv("DISPLAY");
  // DISPLAY is only checked for content here; a display that cannot be reached shows up in
  // capture.
  if (xdotool_.empty() || !display || !*display) throw ChatError(kX11Required);
}

ChildResult X11Target::attempt(const std::vector<std::string>& args, std::string_view input) const {
  try {
    return run_child(xdotool_, args, input, kX11CommandTimeout);
  } catch (const std::system_error&) {  // could not start, or ran out of time (killed and reaped)
    throw ChatError(kX11InputFailed);
  }
}

std::string X11Target::run(const std::vector<std::string>& args, std::string_view input) const {
  const ChildResult result = attempt(args, input);
  if (result.status != 0) throw ChatError(kX11InputFailed);
  return trimmed(result.output);
}

std::unique_ptr<ChatWindow> X11Target::capture(std::string_view line) {
  // No active window, or one that names no process (xdotool then fails), cannot be the game's.
  const ChildResult active = attempt({"getactivewindow"});
  const std::string window = active.status == 0 ? trimmed(active.output) : std::string();
  if (!decimal(window)) throw ChatError(kChatNotGame);
  const ChildResult owner = attempt({"getwindowpid", window});
  const std::string pid = owner.status == 0 ? trimmed(owner.output) : std::string();
  if (!decimal(pid)) throw ChatError(kChatNotGame);
  const std::optional<std::string> cmdline = read_cmdline(pid);
  if (!cmdline) throw ChatError(kChatUnverified);
  if (!cmdline_names_game(*cmdline)) throw ChatError(kChatNotGame);
  // Reads the keyboard map as well, so it can still fail with kChatNoFreeKey or kX11InputFailed.
  return std::make_unique<X11Window>(*this, window, pid, line);
}

}  // namespace corvane
