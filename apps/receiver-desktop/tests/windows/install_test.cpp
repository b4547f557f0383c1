// The scheme registration and start at sign-in in the per-user registry.
#include "receiver/install/install.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "receiver/base/errors.hpp"
#include "support.hpp"

namespace corvane {
namespace {

constexpr const wchar_t* kClass = L"Software\\Classes\\corvane-receiver";
constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A REG_SZ value of HKEY_CURRENT_USER, or nullopt when the key or value is missing.
std::optional<std::wstring> value(const std::wstring& key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring data(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  data.resize(bytes / sizeof(wchar_t) - 1);  // without the terminator
  return data;
}

std::wstring wide(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring(); }

// Each test removes what it wrote (the tests run in parallel processes on one registry).
struct RemoveSchemeKey {
  ~RemoveSchemeKey() { RegDeleteTreeW(HKEY_CURRENT_USER, kClass); }
};

struct RemoveRunValue {
  ~RemoveRunValue() {
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
      RegDeleteValueW(run, L"CorvaneReceiver");
      RegCloseKey(run);
    }
  }
};

TEST(Registry, SchemeRegistrationWritesTheThreeValues) {
  RemoveSchemeKey cleanup;
  register_protocol({"C:\\Program Files\\Corvane R\xc3\xa9" "ceiver\\corvane-receiver.exe"});
  EXPECT_EQ(value(kClass, nullptr), L"URL:Corvane Receiver");
  EXPECT_EQ(value(kClass, L"URL Protocol"), L"");
  EXPECT_EQ(value(std::wstring(kClass) + L"\\shell\\open\\command", nullptr),
            L"\"C:\\Program Files\\Corvane R\u00e9ceiver\\corvane-receiver.exe\" --oauth-callback \"%1\"");

  register_protocol();  // the running executable, again over the same keys
  EXPECT_EQ(value(std::wstring(kClass) + L"\\shell\\open\\command", nullptr),
            wide(windows_protocol_command(launch_command())));
}

TEST(Registry, StartAtSignInIsTheRunValue) {
  RemoveRunValue cleanup;
  EXPECT_FALSE(autostart_enabled());
  set_autostart(true);
  EXPECT_TRUE(autostart_enabled());
  EXPECT_EQ(value(kRun, L"CorvaneReceiver"), wide(windows_autostart_command(launch_command())));
  // A dry run starts as one at sign-in.
  set_autostart(true, true);
  EXPECT_EQ(value(kRun, L"CorvaneReceiver"), wide(windows_autostart_command(autostart_command(true))));
  EXPECT_EQ(autostart_command(true).back(), "--dry-run");
  set_autostart(false);
  set_autostart(false);  // already off: fine
  EXPECT_FALSE(value(kRun, L"CorvaneReceiver"));
  EXPECT_FALSE(autostart_enabled());

  // An empty value reads as off.
  HKEY run = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &run, nullptr), ERROR_SUCCESS);
  RegSetValueExW(run, L"CorvaneReceiver", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
  RegCloseKey(run);
  EXPECT_FALSE(autostart_enabled());
}

TEST(WindowsInstall, InstallationBelongsToTheSetupProgram) {
  std::ostringstream out;
  try {
    install_user();
    ADD_FAILURE();
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), kInstallRefused);
  }
  try {
    uninstall_user(testing::test_folder() / "corvane-receiver.exe", out);
    ADD_FAILURE();
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), kUninstallRefused);
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace corvane
