#include "receiver/chat/windows_target.hpp"

#include <windows.h>

#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/base/utf8.hpp"

namespace corvane {

namespace {

constexpr DWORD kQueryLimited = 0x1000;     // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kImagePathChars = 32768;
constexpr UINT kUnicodeNoChar = 0xFFFF;     // UNICODE_NOCHAR: the probe's "do you take WM_UNICHAR?"
constexpr LPARAM kKeyUpBits = 0xC0000000;   // previous-state and transition bits

// The image's file name in lower case, when it is ASCII (every game image name is).
std::string image_name(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  std::string name;
  for (std::size_t i = slash == std::wstring::npos ? 0 : slash + 1; i < path.size(); ++i) {
    // Narrowing could turn a foreign letter into an ASCII one (U+0177 would become 0x77, 'w'), so
    // such a name is given up whole.
    if (path[i] > 0x7F) return {};
    name.push_back(static_cast<char>(path[i]));
  }
  return name;
}

class Win32Window : public ChatWindow {
 public:
  Win32Window(HWND window, DWORD pid) : window_(window), pid_(pid) {}

  bool focused() override {
    if (!window_ || ::GetForegroundWindow() != window_) return false;
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window_, &pid);
    // Windows may reuse the handle of a destroyed window, so the owner must match too.
    return pid == pid_;
  }

  void key(ChatKey key) override {
    const UINT vk = key == ChatKey::Escape ? VK_ESCAPE : VK_RETURN;
    // Repeat count 1 in the low word, scan code in bits 16 to 23: Enter's 0x1C gives 0x001C0001,
    // and its release 0xC01C0001.
    const LPARAM down = 1 | static_cast<LPARAM>((::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) & 0xFF) << 16);
    post(WM_KEYDOWN, vk, down);
    post(WM_KEYUP, vk, down + kKeyUpBits);
  }

  void type(std::string_view text) override {
    std::u32string points;
    for (std::size_t i = 0; i < text.size();) points.push_back(utf8::next(text, i));
    bool astral = false;
    for (const char32_t cp : points) astral = astral || cp > 0xFFFF;
    // Text without such characters skips the probe and its possible wait; with one, a window that
    // agrees gets the whole text as WM_UNICHAR.
    if (astral && ask(WM_UNICHAR, kUnicodeNoChar, 1) != 0) {
      for (const char32_t cp : points) post(WM_UNICHAR, cp, 1);
      return;
    }
    for (const char32_t cp : points) {
      if (cp > 0xFFFF) {
        // WM_CHAR carries UTF-16 units, so U+1F600 goes as 0xD83D, then 0xDE00.
        post(WM_CHAR, 0xD800 + ((cp - 0x10000) >> 10), 1);
        post(WM_CHAR, 0xDC00 + ((cp - 0x10000) & 0x3FF), 1);
      } else {
        post(WM_CHAR, cp, 1);
      }
    }
  }

 private:
  void post(UINT message, WPARAM w, LPARAM l) {
    if (!::PostMessageW(window_, message, w, l)) throw ChatError(kWindowsInputRefused);
  }

  // Sends `message` and returns the window's answer.
  LRESULT ask(UINT message, WPARAM w, LPARAM l) {
    DWORD_PTR answer = 0;
    if (!::SendMessageTimeoutW(window_, message, w, l, SMTO_BLOCK | SMTO_ABORTIFHUNG, kProbeTimeoutMs, &answer))
      throw ChatError(kWindowsInputRefused);
    return static_cast<LRESULT>(answer);
  }

  HWND window_;
  DWORD pid_;
};

}  // namespace

std::unique_ptr<ChatWindow> WindowsTarget::capture(std::string_view /*line*/) {
  HWND window = ::GetForegroundWindow();
  DWORD pid = 0;
  if (window) ::GetWindowThreadProcessId(window, &pid);
  // Without a foreground window pid is still 0, which cannot be opened, so that case ends here as
  // well.
  HANDLE process = ::OpenProcess(kQueryLimited, FALSE, pid);
  if (!process) throw ChatError(kChatNotGame);
  std::wstring path(kImagePathChars, L'\0');
  DWORD size = kImagePathChars;
  const BOOL queried = ::QueryFullProcessImageNameW(process, 0, path.data(), &size);
  ::CloseHandle(process);
  if (queried) path.resize(size);
  if (!queried || !names_wow_image(image_name(path)) || !::IsWindowUnicode(window)) throw ChatError(kChatNotGame);
  return std::make_unique<Win32Window>(window, pid);
}

}  // namespace corvane
