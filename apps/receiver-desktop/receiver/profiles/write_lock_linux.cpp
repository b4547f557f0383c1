// The process marks and the exclusive rename of the write lock, on Linux.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "receiver/profiles/write_lock.hpp"

namespace corvane::write_lock {

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ProcessStat {
  char state = '?';
  std::string started;  // field 22: clock ticks from boot to the process's start
};

// From /proc/<pid>/stat; nullopt when no such process exists.
std::optional<ProcessStat> stat_of(long long pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = text.rfind(')');  // the name may hold spaces and parentheses
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  ProcessStat stat;
  fields >> stat.state;  // field 3
  for (int field = 4; field <= 22; ++field) fields >> stat.started;
  if (!fields) return std::nullopt;
  return stat;
}

}  // namespace

ProcessMark current_process() {
  ProcessMark mark;
  mark.pid = ::getpid();
  const auto stat = stat_of(mark.pid);
  if (!stat) throw std::system_error(std::make_error_code(std::errc::no_such_process), "/proc/self/stat");
  mark.started = stat->started;
  mark.boot = file_text("/proc/sys/kernel/random/boot_id");
  while (!mark.boot.empty() && (mark.boot.back() == '\n' || mark.boot.back() == ' ')) mark.boot.pop_back();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
  mark.host = host;
  return mark;
}

bool still_running(const ProcessMark& mark) {
  const ProcessMark self = current_process();
  if (mark.host != self.host) return true;
  if (mark.boot != self.boot) return false;
  const auto stat = stat_of(mark.pid);
  // A killed process that its parent has not reaped yet is a zombie: it has ended.
  return stat && stat->started == mark.started && stat->state != 'Z' && stat->state != 'X';
}

std::optional<bool> rename_directory_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST || errno == ENOTEMPTY) return false;
  if (errno == EINVAL || errno == ENOSYS) return std::nullopt;
  throw std::system_error(errno, std::generic_category(), to.string());
}

}  // namespace corvane::write_lock
