// Per-test scratch directories and small file helpers for the file-writing tests.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/file_bytes.hpp"

namespace corvane::testing {

// A new directory under the system's temporary folder, removed with everything in it at the end.
// `prefix` begins its name, so a leftover shows which test made it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "corvane-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // Tests make directories read-only; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The permission bits (st_mode & 0777), without following a final symbolic link.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 0777;
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The process's umask, read without changing it for longer than the call.
inline unsigned current_umask() {
  mode_t old = ::umask(022);
  ::umask(old);
  return old;
}

// The events in `dir` (not below it) while `action` runs, in the order they happened: "create",
// "attrib", "modify", "moved_from", "moved_to" or "delete", then ' ' and the entry's name.
inline std::vector<std::string> directory_events(const std::filesystem::path& dir, const std::function<void()>& action) {
  struct Watch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ~Watch() {
      if (fd >= 0) ::close(fd);
    }
  } watch;
  if (watch.fd < 0 || ::inotify_add_watch(watch.fd, dir.c_str(),
                                          IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE) < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot watch " + dir.string());
  }
  action();
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[8192];
  ssize_t n;
  while ((n = ::read(watch.fd, buffer, sizeof(buffer))) > 0) {
    for (char* p = buffer; p < buffer + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->len == 0) continue;  // the directory itself
      const char* what = (e->mask & IN_CREATE)       ? "create"
                         : (e->mask & IN_ATTRIB)     ? "attrib"
                         : (e->mask & IN_MODIFY)     ? "modify"
                         : (e->mask & IN_MOVED_FROM) ? "moved_from"
                         : (e->mask & IN_MOVED_TO)   ? "moved_to"
                                                     : "delete";
      events.push_back(std::string(what) + " " + e->name);
    }
  }
  return events;
}

}  // namespace corvane::testing
