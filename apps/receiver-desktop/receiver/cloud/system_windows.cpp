#include "receiver/cloud/system.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

namespace corvane {
namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

}  // namespace

bool open_default_browser(const std::string& url) {
  // Only a web address: the shell's "open" would also start programs and open files.
  if (url.rfind("https://", 0) != 0) return false;
  const std::wstring target = wide(url);
  if (target.empty()) return false;
  // The shell's "open" action starts the default browser for an https URL; a value above 32
  // means it did.
  HINSTANCE result = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<std::intptr_t>(result) > 32;
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace corvane
