// The process marks and the exclusive rename of the write lock, on Windows.
#include <windows.h>

#include <string>
#include <system_error>

#include "receiver/profiles/write_lock.hpp"

namespace corvane::write_lock {

namespace {

// A process's creation time, in 100 ns units since 1601: unique to it across boots.
std::string creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::string();
  return std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

}  // namespace

ProcessMark current_process() {
  ProcessMark mark;
  mark.pid = static_cast<long long>(GetCurrentProcessId());
  mark.started = creation_time(GetCurrentProcess());
  if (mark.started.empty())
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetProcessTimes");
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetComputerNameW");
  mark.host = std::filesystem::path(std::wstring(name, size)).string();
  return mark;
}

bool still_running(const ProcessMark& mark) {
  if (mark.host != current_process().host) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(mark.pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // that id names no process
  DWORD code = 0;
  const std::string created = creation_time(process);
  const bool ended = (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) ||
                     (!created.empty() && created != mark.started);
  CloseHandle(process);
  return !ended;
}

std::optional<bool> rename_directory_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  const DWORD error = GetLastError();
  // A directory being removed refuses access until it is gone: held, for the moment.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED) return false;
  throw std::system_error(static_cast<int>(error), std::system_category(), to.string());
}

}  // namespace corvane::write_lock
