// Windows half of the desktop integration: the scheme and start at sign-in in the per-user registry.
// Installation and removal belong to the setup program.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/paths.hpp"
#include "receiver/install/install.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kClassKey = L"Software\\Classes\\corvane-receiver";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

[[noreturn]] void fail(LSTATUS status, const std::string& what) {
  throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

// Registry texts are UTF-16; ours are UTF-8 (paths' own conversion, which refuses broken UTF-8).
std::wstring wide(const std::string& text) { return path_from_utf8(text).native(); }

std::string narrow(const std::wstring& text) { return to_utf8(fs::path(text)); }

// An open registry key of HKEY_CURRENT_USER, closed with the object.
class Key {
 public:
  // Creates the key when it is missing.
  static Key create(const std::wstring& path) {
    Key key;
    const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                                           nullptr, &key.handle_, nullptr);
    if (status != ERROR_SUCCESS) fail(status, "Could not open HKEY_CURRENT_USER\\" + narrow(path));
    return key;
  }
  Key(Key&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Key& operator=(Key&&) = delete;
  ~Key() {
    if (handle_) RegCloseKey(handle_);
  }

  // A REG_SZ value; an empty name is the key's default value.
  void set(const wchar_t* name, const std::wstring& data) {
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(handle_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (status != ERROR_SUCCESS) fail(status, "Could not set a registry value");
  }

  HKEY get() const { return handle_; }

 private:
  Key() = default;
  HKEY handle_ = nullptr;
};

}  // namespace

void register_protocol() { register_protocol(launch_command()); }

void register_protocol(const std::vector<std::string>& command, std::chrono::milliseconds) {
  Key scheme = Key::create(kClassKey);
  scheme.set(nullptr, L"URL:Corvane Receiver");
  scheme.set(L"URL Protocol", L"");
  Key open = Key::create(std::wstring(kClassKey) + L"\\shell\\open\\command");
  open.set(nullptr, wide(windows_protocol_command(command)));
}

void install_user() { throw RuntimeFailure(kInstallRefused); }
void install_user(const fs::path&, std::ostream&) { throw RuntimeFailure(kInstallRefused); }
void uninstall_user() { throw RuntimeFailure(kUninstallRefused); }
void uninstall_user(const fs::path&, std::ostream&) { throw RuntimeFailure(kUninstallRefused); }

bool autostart_enabled() {
  DWORD bytes = 0;
  // The size alone: a value holding only its terminator is empty.
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, kRunKey, wide(kRunValueName).c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  return status == ERROR_SUCCESS && bytes > sizeof(wchar_t);
}

// The installed executable's own path is the stable one on Windows.
std::vector<std::string> stable_launch_command() { return launch_command(); }

void set_autostart(bool enabled, bool dry_run) {
  Key run = Key::create(kRunKey);
  if (enabled) {
    run.set(wide(kRunValueName).c_str(), wide(windows_autostart_command(autostart_command(dry_run))));
    return;
  }
  const LSTATUS status = RegDeleteValueW(run.get(), wide(kRunValueName).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail(status, "Could not remove the start-at-sign-in value");
}

}  // namespace corvane
