#include "receiver/base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "receiver/base/descriptor_linux.hpp"
#include "receiver/base/errors.hpp"

extern char** environ;

namespace corvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pipe {
  Descriptor read, write;
};

// Close-on-exec keeps both ends out of other programs this process starts. The duplicates that
// spawn makes on 0 and 1 do not carry the flag, so the child keeps those.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError(errno, "Cannot create a pipe");
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// The whole input goes into the pipe before the child starts, so writing can neither block nor
// raise SIGPIPE when the child ignores its input.
void fill(Descriptor& write_end, std::string_view input) {
  const int capacity = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  if (capacity < 0 || input.size() > static_cast<std::size_t>(capacity))
    throw OsError(E2BIG, "Input too large for the helper program");
  while (!input.empty()) {
    const ssize_t n = ::write(write_end.get(), input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno, "Cannot write the helper program's input");
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  // The child sees end of file after the input only once no write end is left open.
  write_end.close();
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Standard input and output from `in` and `out` (-1: /dev/null; output -2: this process's output
// and error).
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, int in, int out,
            const ChildStart& how) {
  SpawnSetup setup;
  // These three are the child's; whatever else this process has open stays out of it.
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&setup.actions, in, 0);
  else
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, out, 1);
  } else if (!how.inherit_output) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!how.inherit_output) posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Whatever the receiver set up for its own signals is not the child's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (how.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  if (how.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, name.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (failed != 0) throw OsError(failed, "Cannot start " + name);
  return pid;
}

// The raw status of `pid` once it has ended; -2 while it runs (with WNOHANG), -1 when it cannot be
// waited for.
int reap_raw(pid_t pid, int options) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, options);
  while (r < 0 && errno == EINTR);
  if (r == 0) return -2;
  if (r < 0) return -1;
  return status;
}

int reap(pid_t pid, int options) {
  const int status = reap_raw(pid, options);
  if (status < 0) return status;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double remaining(SteadyClock::time_point deadline) {
  return std::chrono::duration<double>(deadline - SteadyClock::now()).count();
}

}  // namespace

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view input, double timeout) {
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(timeout));
  Pipe in = make_pipe(), out = make_pipe();
  fill(in.write, input);
  const pid_t pid = spawn(program, args, in.read.get(), out.write.get(), ChildStart{});
  in.read.close();
  out.write.close();

  // Kills and reaps the child on every path that leaves it running (time-out, a failed read).
  struct Child {
    pid_t pid;
    bool reaped = false;
    ~Child() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      reap(pid, 0);
    }
  } child{pid};

  ChildResult result;
  char buffer[4096];
  for (;;) {
    const double left = remaining(deadline);
    if (left <= 0) throw TimeoutError(program.filename().string() + " did not finish in time");
    pollfd p{out.read.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw OsError(errno, "Cannot wait for " + program.filename().string());
    if (ready == 0) continue;
    const ssize_t n = ::read(out.read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno, "Cannot read the output of " + program.filename().string());
    if (n == 0) break;  // the child closed its output, normally by ending
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  // Its output is closed; the exit itself follows at once.
  for (;;) {
    const int status = reap(pid, WNOHANG);
    if (status != -2) {
      child.reaped = true;
      result.status = status;
      return result;
    }
    if (remaining(deadline) <= 0) throw TimeoutError(program.filename().string() + " did not finish in time");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

StartedChild start_child(const std::filesystem::path& program, const std::vector<std::string>& args, ChildStart how) {
  return StartedChild(spawn(program, args, -1, -2, how), how.own_group);
}

StartedChild::StartedChild(StartedChild&& other) noexcept : pid_(std::exchange(other.pid_, 0)), group_(other.group_) {}

StartedChild::~StartedChild() {
  if (pid_ == 0) return;
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
  reap_raw(pid_, 0);
}

std::optional<int> StartedChild::wait(double timeout) {
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(timeout));
  for (;;) {
    const int status = reap_raw(pid_, WNOHANG);
    if (status == -1) throw OsError(errno, "Cannot wait for " + std::to_string(pid_));
    if (status >= 0) {
      pid_ = 0;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (remaining(deadline) <= 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StartedChild::release() {
  if (pid_ == 0) return;
  std::thread([pid = std::exchange(pid_, 0)] { reap_raw(pid, 0); }).detach();
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // A slash in the name would let it reach outside the folder being tried.
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view folders(path);
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {  // a relative entry would depend on the working directory
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat info {};
      // Directories can carry the execute bit too, hence the test for a regular file; stat follows
      // symbolic links, so a link to a program counts.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace corvane
