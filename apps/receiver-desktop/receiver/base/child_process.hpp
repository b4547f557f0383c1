// Starting helper programs without a shell: every child process of the receiver starts here. Linux
// builds only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ChildResult {
  int status = 0;      // exit status; -1 when a signal ended the child
  std::string output;  // standard output, as written
};

// Runs `program` (a path, not searched) with `args`, `input` on its standard input (at most what a
// pipe holds, 64 KiB), its standard output captured and its standard error discarded. The child gets
// this process's environment, default signal handling and no other open descriptor. Fails with
// OsError when the child cannot be started, and with TimeoutError when it has not ended within
// `timeout` seconds; the child is then killed and reaped.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view input, double timeout);

// How start_child sets a child up, besides what every child gets: default signal handling, an empty
// signal mask, standard input from /dev/null and no open descriptor beyond its three standard ones.
struct ChildStart {
  bool inherit_output = false;  // standard output and error those of this process (else /dev/null)
  bool own_group = false;       // a process group of its own, so that a kill reaches what it started
  bool own_session = false;     // a session of its own: a Ctrl+C in this terminal does not reach it
};

// A child started by start_child.
class StartedChild {
 public:
  StartedChild(StartedChild&& other) noexcept;
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  StartedChild& operator=(StartedChild&&) = delete;
  // Kills (with its group, when it has one) and reaps a child that still runs, unless released.
  ~StartedChild();

  // Waits at most `timeout` seconds: the exit status once it has ended (128 + the signal's number
  // when a signal ended it), nullopt while it still runs. OsError when it cannot be waited for.
  std::optional<int> wait(double timeout);
  // Leaves it running; a thread of its own reaps it when it ends.
  void release();

 private:
  friend StartedChild start_child(const std::filesystem::path&, const std::vector<std::string>&, ChildStart);
  StartedChild(int pid, bool group) : pid_(pid), group_(group) {}
  int pid_;  // 0 once reaped or released
  bool group_;
};

// Starts `program` (a path, not searched) with `args` after its own path as argv[0]. Fails with
// OsError when it cannot be started.
StartedChild start_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                         ChildStart how = {});

// The first executable regular file called `name` in the absolute folders of PATH (empty and
// relative entries are skipped); none when there is none, or PATH is unset.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace corvane
