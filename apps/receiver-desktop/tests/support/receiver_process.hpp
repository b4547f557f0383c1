// The real receiver executable as the end-to-end tests run it: headless with --dry-run on the
// private network namespace's address, on fresh data and profile directories, and the phone's way
// of finding its invitation (the QR image of pairing-code.json, decoded with zbarimg).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/link/phone_client.hpp"
#include "support/command_output.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

// The address tests/e2e/*.sh put on the namespace's loopback.
inline constexpr const char* kE2eAddress = "10.77.0.1";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (really: polls) until `ready()` or `seconds` have passed; no duration is asserted.
inline bool eventually(const std::function<bool()>& ready, double seconds = 10) {
  const double end = steady() + seconds;
  while (steady() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

inline boost::asio::awaitable<bool> eventually_async(std::function<bool()> ready, double seconds = 10) {
  const double end = steady() + seconds;
  while (steady() < end) {
    if (ready()) co_return true;
    co_await loop::sleep(0.02);
  }
  co_return ready();
}

// The invitation link as a phone finds it: the QR image of `code_file` (pairing-code.json), written
// to `scratch_png` and decoded with zbarimg. Waits up to `seconds` for an invitation link other than
// `not_this`; returns "" when none appeared.
inline std::string scan_invitation(const fs::path& code_file, const fs::path& scratch_png,
                                   const std::string& not_this = "", double seconds = 15) {
  std::string link;
  eventually(
      [&] {
        try {
          json::Value code = json::parse_json(read_file(code_file));
          std::ofstream(scratch_png, std::ios::binary) << base64_decode(code.find("png")->as_string());
          std::string seen = command_output("zbarimg --raw -q " + scratch_png.string() + " 2>/dev/null");
          while (!seen.empty() && (seen.back() == '\n' || seen.back() == '\r')) seen.pop_back();
          // As a phone does, a text that is no invitation is scanned again, never taken.
          parse_invitation(seen);
          link = seen;
          return link != not_this;
        } catch (const std::exception&) {
          return false;
        }
      },
      seconds);
  return link != not_this ? link : std::string();
}

// One receiver process with its own directories, killed and cleaned up at the end.
class ReceiverProcess {
 public:
  explicit ReceiverProcess(std::string executable) : executable_(std::move(executable)) {
    std::string pattern = (fs::temp_directory_path() / "corvane-e2e-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    data_ = root_ / "data";
    profiles_ = root_ / "profiles";
  }
  ~ReceiverProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  void start(std::vector<std::string> extra = {}) {
    const fs::path out = root_ / ("stdout" + std::to_string(runs_)),
                   err = root_ / ("stderr" + std::to_string(runs_));
    ++runs_;
    out_ = out;
    err_ = err;
    pid_ = spawn(arguments(extra), out, err);
  }

  // Starts another receiver on the same directories and waits for it to end; returns its status.
  int run_second(std::string& err_text) { return run_other(arguments({}), err_text); }
  // Runs the executable once more with `args` (after the program) and waits for it; returns its
  // status and, in `err_text`, its standard error.
  int run_other(std::vector<std::string> args, std::string& err_text) {
    const fs::path out = root_ / "other.out", err = root_ / "other.err";
    if (args.empty() || args.front() != executable_) args.insert(args.begin(), executable_);
    pid_t pid = spawn(args, out, err);
    int status = 0;
    waitpid(pid, &status, 0);
    err_text = read_file(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

  void signal(int sig) { kill(pid_, sig); }
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The exit status (or -signal).
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  const fs::path& root() const { return root_; }
  const fs::path& data() const { return data_; }
  const fs::path& profiles() const { return profiles_; }
  fs::path code_file() const { return profiles_ / "pairing-code.json"; }
  fs::path status_file() const { return profiles_ / "receiver-status.json"; }

  json::Value status() const { return json::parse_json(read_file(status_file())); }
  bool status_says_connected(bool connected) const {
    try {
      return status().find("connected")->as_bool() == connected;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The invitation as a phone finds it: the QR image of pairing-code.json, decoded. With `not_this`,
  // waits for a code whose link differs.
  InvitationLink invitation(const std::string& not_this = "") {
    const std::string link = scan_invitation(code_file(), root_ / "code.png", not_this);
    if (link.empty()) throw std::runtime_error("no pairing code appeared");
    last_link_ = link;
    return parse_invitation(link);
  }
  const std::string& last_link() const { return last_link_; }

 private:
  std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{executable_,  "--headless",   "--dry-run",     "--address",       kE2eAddress,
                                  "--data-dir", data_.string(), "--profile-dir", profiles_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  static pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  std::string executable_;
  fs::path root_, data_, profiles_, out_, err_;
  pid_t pid_ = -1;
  int runs_ = 0;
  std::string last_link_;
};

}  // namespace corvane::testing
