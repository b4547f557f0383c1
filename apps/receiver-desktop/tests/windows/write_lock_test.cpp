// The profile store's write lock on Windows: process marks, the exclusive rename, and a lock of an
// ended receiver removed while the agent's own lock stays.
#include "receiver/profiles/write_lock.hpp"

#include <gtest/gtest.h>

#include <string>

#include "receiver/base/json.hpp"
#include "support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_bytes;
using write_lock::ProcessMark;

// The account-tool stand-in, started and ended; its mark taken while it was still suspended.
struct EndedChild {
  ProcessMark mark;
  HANDLE process = nullptr;
  EndedChild() {
    std::wstring command = L"\"" + (testing::test_folder() / "whoami.exe").wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &info)) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateProcessW");
    }
    FILETIME created, exited, kernel, user;
    GetProcessTimes(info.hProcess, &created, &exited, &kernel, &user);
    mark = write_lock::current_process();
    mark.pid = info.dwProcessId;
    mark.started = std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    ResumeThread(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    process = info.hProcess;
  }
  ~EndedChild() {
    if (process) CloseHandle(process);
  }
};

TEST(WindowsWriteLock, ProcessMarks) {
  const ProcessMark self = write_lock::current_process();
  EXPECT_EQ(self.pid, static_cast<long long>(GetCurrentProcessId()));
  EXPECT_FALSE(self.started.empty());
  EXPECT_TRUE(write_lock::still_running(self));

  ProcessMark later = self;  // the same id given to a later process
  later.started = "1";
  EXPECT_FALSE(write_lock::still_running(later));
  ProcessMark elsewhere = self;  // another machine's process is never judged from here
  elsewhere.host = "another-machine";
  elsewhere.started = "1";
  EXPECT_TRUE(write_lock::still_running(elsewhere));

  EndedChild child;
  EXPECT_FALSE(write_lock::still_running(child.mark));  // ended, its handle still open
  CloseHandle(child.process);
  child.process = nullptr;
  EXPECT_FALSE(write_lock::still_running(child.mark));  // ended and gone
}

TEST(WindowsWriteLock, ExclusiveRenameOfADirectory) {
  ScratchDir dir;
  fs::create_directory(dir / "staged");
  EXPECT_EQ(write_lock::rename_directory_exclusive(dir / "staged", dir / "write.lock"), true);
  fs::create_directory(dir / "staged");
  EXPECT_EQ(write_lock::rename_directory_exclusive(dir / "staged", dir / "write.lock"), false);
  EXPECT_TRUE(fs::exists(dir / "staged"));
  EXPECT_THROW(write_lock::rename_directory_exclusive(dir / "missing", dir / "other"), std::system_error);
}

TEST(WindowsWriteLock, OnlyAnEndedReceiversLockIsRemoved) {
  ScratchDir dir;
  const fs::path lock = dir / "write.lock";
  {
    write_lock::Candidate candidate(lock);
    ASSERT_TRUE(candidate.try_take());
  }
  EXPECT_FALSE(write_lock::remove_if_stale(lock));  // this process holds it
  write_lock::release(lock);
  EXPECT_FALSE(fs::exists(lock));

  fs::create_directory(lock);  // the agent's: no owner file
  EXPECT_FALSE(write_lock::remove_if_stale(lock));
  EXPECT_TRUE(fs::exists(lock));

  EndedChild child;
  CloseHandle(child.process);
  child.process = nullptr;
  // The owner file a receiver in that process would have written.
  const json::Object owner{{"pid", child.mark.pid},  {"started", child.mark.started}, {"boot", ""},
                           {"host", child.mark.host}, {"id", "0123456789abcdef"}};
  write_bytes(lock / write_lock::kOwnerFile, json::compact_ascii(owner));
  EXPECT_TRUE(write_lock::remove_if_stale(lock));
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace corvane
