// The small Windows halves: where things are, DLL loading from named folders only, thread names.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "receiver/base/errors.hpp"
#include "receiver/base/paths.hpp"
#include "receiver/base/thread_name.hpp"
#include "receiver/base/windows_dll.hpp"
#include "receiver/app/advice.hpp"
#include "receiver/pairing/terminal_qr.hpp"
#include "support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

TEST(WindowsPaths, ExecutableHomeAndDataDirectory) {
  // The executable's file name is part of the expectation, so renaming the test target breaks it.
  EXPECT_EQ(executable_path(), testing::test_folder() / "platform_test.exe");
  EXPECT_EQ(executable_folder(), testing::test_folder());

  // These objects last until the end of the test, so each later one changes the environment left
  // by those before it. They are destroyed in reverse order, which matters because three of the
  // names are set twice.
  ScopedEnv profile(L"USERPROFILE", L"C:\\Users\\player");
  ScopedEnv local(L"LOCALAPPDATA", L"D:\\Local");
  EXPECT_EQ(home_directory(), fs::path(L"C:\\Users\\player"));
  EXPECT_EQ(data_directory(), fs::path(L"D:\\Local\\Corvane"));

  // Without LOCALAPPDATA the data directory is built from the home directory instead.
  ScopedEnv no_local(L"LOCALAPPDATA", nullptr);
  EXPECT_EQ(data_directory(), fs::path(L"C:\\Users\\player\\AppData\\Local\\Corvane"));
  // Without USERPROFILE the home directory is HOMEDRIVE and HOMEPATH joined; the drive alone is
  // not enough, as the last check shows.
  ScopedEnv no_profile(L"USERPROFILE", nullptr);
  ScopedEnv drive(L"HOMEDRIVE", L"E:");
  ScopedEnv path(L"HOMEPATH", L"\\Home\\player");
  EXPECT_EQ(home_directory(), fs::path(L"E:\\Home\\player"));
  ScopedEnv no_path(L"HOMEPATH", nullptr);
  EXPECT_THROW(home_directory(), RuntimeFailure);
}

// A DLL in the working directory or on PATH is never picked up by name; by its full path it loads.
TEST(WindowsDll, LoadsOnlyFromTheNamedFolders) {
  ScratchDir dir;
  // A real DLL under a new name: it can be loaded, and the original beside the executable cannot
  // answer for it. A failure below therefore comes from where the loader looked.
  fs::copy_file(testing::test_folder() / "ViGEmClient.dll", dir / "corvane-planted.dll");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  ScopedEnv path(L"PATH", dir.path().c_str());
  try {
    WindowsDll planted("corvane-planted.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    ADD_FAILURE() << "a DLL from the working directory was loaded";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "Cannot load corvane-planted.dll");
    EXPECT_EQ(e.code().value(), ERROR_MOD_NOT_FOUND);
  }
  // Windows does not delete a directory that is a process's current one, so this comes before the
  // scratch folder goes away.
  fs::current_path(previous);
  // Declared after `dir`, so it is destroyed before the folder that holds its file.
  WindowsDll direct(dir / "corvane-planted.dll", 0);
  EXPECT_NE(direct.find<void (*)()>("vigem_alloc"), nullptr);
  EXPECT_EQ(direct.find<void (*)()>("no_such_entry"), nullptr);
}

TEST(ThreadName, TheSystemSeesTheName) {
  // Looked up like the receiver does: MinGW's headers do not declare it.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  ASSERT_NE(get, nullptr);
  std::wstring seen;
  // A thread of its own keeps the test runner's thread name unchanged. join() comes before `seen`
  // is read, so the two threads need no lock.
  std::thread([&] {
    name_this_thread("corvane-watchdog");
    PWSTR description = nullptr;
    if (SUCCEEDED(get(GetCurrentThread(), &description))) {
      seen = description;
      // The system allocates the description and the caller must free it, once `seen` has its
      // copy.
      LocalFree(description);
    }
  }).join();
  EXPECT_EQ(seen, L"corvane-watchdog");
}

// Standard output of a test is a pipe, no console: the terminal's invitation is then plain text.
TEST(WindowsTerminal, APipeIsNoTerminal) { EXPECT_FALSE(output_terminal().has_value()); }

TEST(WindowsAdvice, TheDriverCheckNamesViGEmBus) {
  EXPECT_NE(driver_check().find("ViGEmBus"), std::string::npos);
  EXPECT_NE(startup_advice("Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux.", "")
                .find("Driver set-up"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane
