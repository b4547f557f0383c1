// The loopback self-test: the real executable passes, beside a receiver that holds the default data
// directory too; injected pieces show that it fails for a foreign certificate, for a controller that
// stays pressed and for an OS read-back that disagrees, and that it cleans up every time.
#include "receiver/diagnostics/selftest.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/lock.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

const std::string PLAIN_PASS =
    "PASS: TLS, certificate pin, pairing, input, watchdog, profile selection, cloud adoption, "
    "layout acknowledgement\n";

fs::path bin_dir() {
  const char* dir = std::getenv("CORVANE_BIN");
  if (!dir || !*dir) throw std::runtime_error("CORVANE_BIN is not set");
  return dir;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs the receiver with `arguments` and a chosen environment; standard error goes to a file so
// that neither pipe can fill while the other is read.
Outcome run_receiver(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const fs::path& scratch) {
  const fs::path err_file = scratch / "stderr.txt";
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  const std::string program = (bin_dir() / "corvane-receiver").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  Outcome outcome;
  outcome.out = slurp(out_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.err = testing::read_bytes(err_file);
  return outcome;
}

std::vector<fs::path> leftovers(const fs::path& tmp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (entry.path().filename().string().rfind("corvane-selftest-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

// Every file below `dir` with its content, to show that nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    files[name] = entry.is_regular_file() ? testing::read_bytes(entry.path()) : std::string("<dir>");
  }
  return files;
}

TEST(SelftestBinary, PassesAndLeavesNothingBehind) {
  ScratchDir scratch;
  fs::create_directories(scratch / "tmp");
  fs::create_directories(scratch / "home");
  const Outcome outcome = run_receiver(
      {"--self-test"},
      {"PATH=/usr/bin:/bin", "HOME=" + (scratch / "home").string(), "TMPDIR=" + (scratch / "tmp").string()},
      scratch.path());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, PLAIN_PASS);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(leftovers(scratch / "tmp").empty());
  // The user's data directory (under HOME here) is not even created.
  EXPECT_TRUE(fs::is_empty(scratch / "home"));
}

// A receiver holds the default data directory's lock and has its files there; the self-test runs
// anyway and changes none of them.
TEST(SelftestBinary, RunsBesideAReceiverOnTheDefaultDataDirectory) {
  ScratchDir scratch;
  fs::create_directories(scratch / "tmp");
  const fs::path data = scratch / "state" / "corvane";
  DirectoryLock lock(data);
  fs::create_directories(data / "profiles");
  testing::write_bytes(data / "pairing-identity.json", R"({"v":1,"port":43210,"phone":null,"tls":null})");
  testing::write_bytes(data / "profiles" / "store.json", R"({"version": 1})");
  const auto before = snapshot(data);

  const Outcome outcome = run_receiver({"--self-test"},
                                       {"PATH=/usr/bin:/bin", "HOME=" + scratch.path().string(),
                                        "XDG_STATE_HOME=" + (scratch / "state").string(),
                                        "TMPDIR=" + (scratch / "tmp").string()},
                                       scratch.path());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, PLAIN_PASS);
  EXPECT_EQ(snapshot(data), before);
  EXPECT_TRUE(leftovers(scratch / "tmp").empty());

  // The lock really is held: a receiver run on that directory would be refused.
  EXPECT_THROW(DirectoryLock second(data), RuntimeFailure);
}

// A real headless receiver serves on the default data directory, inside a network namespace of the
// test's own (its address, 10.77.0.1, lives on that namespace's loopback device). The self-test runs
// beside it, passes, and leaves the receiver serving and its files as they were.
TEST(SelftestBinary, RunsBesideAHeadlessReceiver) {
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot make a network namespace here";
  ScratchDir scratch;
  fs::create_directories(scratch / "tmp");
  const fs::path data = scratch / "state" / "corvane";
  const std::string script = R"(
    ip link set lo up && ip addr add 10.77.0.1/32 dev lo || exit 90
    "$RECEIVER" --headless --dry-run --address 10.77.0.1 >"$SCRATCH/receiver.out" 2>"$SCRATCH/receiver.err" &
    pid=$!
    # Serving once the refresh loop has written its first status record.
    i=0
    while [ ! -s "$DATA/profiles/receiver-status.json" ]; do
      i=$((i + 1)); if [ $i -gt 400 ]; then kill $pid; exit 91; fi; sleep 0.05
    done
    cp "$DATA/pairing-identity.json" "$SCRATCH/identity.before"
    "$RECEIVER" --self-test >"$SCRATCH/selftest.out" 2>"$SCRATCH/selftest.err"
    selftest=$?
    kill -0 $pid 2>/dev/null && alive=1 || alive=0
    kill -TERM $pid; wait $pid
    echo "$selftest $alive $?" >"$SCRATCH/result"
  )";
  const std::string command =
      "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME='" + scratch.path().string() + "' XDG_STATE_HOME='" +
      (scratch / "state").string() + "' TMPDIR='" + (scratch / "tmp").string() + "' RECEIVER='" +
      (bin_dir() / "corvane-receiver").string() + "' SCRATCH='" + scratch.path().string() + "' DATA='" +
      data.string() + "' unshare -n sh -c '" + [&] {
        std::string quoted;
        for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted;
      }() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << testing::read_bytes(scratch / "receiver.err");
  EXPECT_EQ(testing::read_bytes(scratch / "result"), "0 1 0\n") << testing::read_bytes(scratch / "selftest.err");
  EXPECT_EQ(testing::read_bytes(scratch / "selftest.out"), PLAIN_PASS);
  EXPECT_EQ(testing::read_bytes(scratch / "selftest.err"), "");
  // The receiver's identity is untouched, and the self-test's profile selection stayed in its own store.
  EXPECT_EQ(testing::read_bytes(data / "pairing-identity.json"), testing::read_bytes(scratch / "identity.before"));
  EXPECT_FALSE(fs::exists(data / "profiles" / "store.json"));
  EXPECT_TRUE(leftovers(scratch / "tmp").empty());
}

// A failure goes through the start-up failure path: its two lines on standard error, status 1, no
// PASS line, and the clean-up done. Without uinput (as on the build machines) the native mode fails
// with the backend's own message.
TEST(SelftestBinary, NativeModeWithoutTheDriverFailsThroughTheStartUpPath) {
  if (fs::exists("/dev/uinput")) GTEST_SKIP() << "this machine has uinput; the VM test covers the native mode";
  ScratchDir scratch;
  fs::create_directories(scratch / "tmp");
  const Outcome outcome = run_receiver(
      {"--native-self-test"},
      {"PATH=/usr/bin:/bin", "HOME=" + scratch.path().string(), "TMPDIR=" + (scratch / "tmp").string()},
      scratch.path());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  // What the driver check found, on a line of its own before the two closing lines.
  const std::string closing =
      "Receiver could not start: Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access "
      "on Linux.\nSee apps/receiver-desktop/README.md for driver setup.\n";
  ASSERT_GT(outcome.err.size(), closing.size());
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - closing.size()), closing);
  const std::string advice = outcome.err.substr(0, outcome.err.size() - closing.size());
  EXPECT_EQ(std::count(advice.begin(), advice.end(), '\n'), 1);
  EXPECT_THAT(advice, ::testing::HasSubstr("Driver set-up"));
  EXPECT_THAT(advice, ::testing::AnyOf(::testing::HasSubstr("modprobe uinput"), ::testing::HasSubstr("udevadm trigger"),
                                       ::testing::HasSubstr("usermod -aG input")));
  EXPECT_TRUE(leftovers(scratch / "tmp").empty());
}

// ---- Injected pieces --------------------------------------------------------------------------------

// The test process's temporary folder, and the built-ins beside the executable, for in-process runs.
class SelftestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
    set_builtin_profiles_path(bin_dir() / "BuiltInProfiles.json");
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    set_builtin_profiles_path(std::nullopt);
  }
  std::vector<fs::path> left() const { return leftovers(scratch_ / "tmp"); }

  // Runs the self-test; returns the failure's text, or "" after a pass.
  static std::string failure_of(const SelftestOptions& options) {
    try {
      selftest(options);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  ScratchDir scratch_;
  std::optional<std::string> old_tmpdir_;
};

// A memory backend that records what reached it, and may be faulty: `stuck`, once a pressed state
// arrived neutral never does (a controller that stays held whatever the watchdog writes); `deaf`,
// a pressed state never arrives (the controller stays at neutral whatever the phone sends).
enum class Fault { none, stuck, deaf };

class RecordingOutput : public MemoryOutput {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<State> writes;
    bool closed = false;
  };
  RecordingOutput(std::shared_ptr<Log> log, Fault fault) : log_(std::move(log)), fault_(fault) {}
  void write(const State& s) override {
    std::lock_guard lock(log_->mutex);
    log_->writes.push_back(s);
    if (fault_ == Fault::stuck && s == kNeutralState && !(state == kNeutralState)) return;
    if (fault_ == Fault::deaf && !(s == kNeutralState)) return;
    state = s;
  }
  void close() override {
    std::lock_guard lock(log_->mutex);
    log_->closed = true;
    state = kNeutralState;
  }

 private:
  std::shared_ptr<Log> log_;
  Fault fault_;
};

TEST_F(SelftestRun, PlainRunPrintsThePassLine) {
  auto log = std::make_shared<RecordingOutput::Log>();
  SelftestOptions options;
  options.backend = [log] { return std::make_unique<RecordingOutput>(log, Fault::none); };
  std::ostringstream out;
  options.out = &out;
  EXPECT_EQ(failure_of(options), "");
  EXPECT_EQ(out.str(), PLAIN_PASS);
  EXPECT_TRUE(left().empty());
  std::lock_guard lock(log->mutex);
  EXPECT_TRUE(log->closed);
  // The held state was played, and the controller ended at neutral.
  EXPECT_NE(std::find(log->writes.begin(), log->writes.end(), kHeldState), log->writes.end());
  ASSERT_FALSE(log->writes.empty());
  EXPECT_EQ(log->writes.back(), kNeutralState);
}

// Only a certificate that differs from the pin is reported as a pin mismatch; a server that
// completes no TLS handshake at all fails the connection with a failure of its own.
TEST_F(SelftestRun, AnotherCertificateFailsThePinBeforeHello) {
  struct Case {
    const char* name;
    std::shared_ptr<boost::asio::ssl::context> presented;
    bool pin_mismatch;
  };
  const Case cases[] = {
      {"a certificate of its own", tls_identity(nullptr).context, true},
      {"no certificate at all",
       std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecordingOutput::Log>();
    SelftestOptions options;
    options.identity = tls_identity(nullptr);
    options.presented = c.presented;
    options.backend = [log] { return std::make_unique<RecordingOutput>(log, Fault::none); };
    std::ostringstream out;
    options.out = &out;
    const std::string failure = failure_of(options);
    if (c.pin_mismatch) {
      EXPECT_EQ(failure, "Certificate pin mismatch");
    } else {
      EXPECT_NE(failure, "");
      EXPECT_NE(failure, "Certificate pin mismatch");
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(left().empty());
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->closed);
    // Only the guarded output's first neutral reached the controller: no hello paired a phone (a
    // pairing releases the controls once more).
    EXPECT_EQ(log->writes, std::vector<State>{kNeutralState});
  }
}

// A receiver that cannot select the built-in profile answers with a failed result and no layout.
TEST_F(SelftestRun, AnUnconfirmedSelectionFails) {
  json::Value builtins = json::parse_json(testing::read_bytes(bin_dir() / "BuiltInProfiles.json"));
  bool renamed = false;
  for (json::Value& profile : builtins.as_array()) {
    json::Value* id = profile.as_object().find("id");
    if (id && id->is_string() && id->as_string() == "consoleport-standard") {
      *id = json::Value("consoleport-renamed");
      renamed = true;
    }
  }
  ASSERT_TRUE(renamed);
  testing::write_bytes(scratch_ / "BuiltInProfiles.json", json::compact_utf8(builtins));
  set_builtin_profiles_path(scratch_ / "BuiltInProfiles.json");

  auto log = std::make_shared<RecordingOutput::Log>();
  SelftestOptions options;
  options.backend = [log] { return std::make_unique<RecordingOutput>(log, Fault::none); };
  std::ostringstream out;
  options.out = &out;
  EXPECT_EQ(failure_of(options), "Profile selection was not confirmed");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(left().empty());
  std::lock_guard lock(log->mutex);
  EXPECT_TRUE(log->closed);
}

// Each verification can fail on its own: a controller that never takes the held state passes
// every neutral check, one that never returns to neutral passes the held one.
TEST_F(SelftestRun, AControllerThatDoesNotFollowTheInputFails) {
  for (const Fault fault : {Fault::stuck, Fault::deaf}) {
    SCOPED_TRACE(fault == Fault::stuck ? "never returns to neutral" : "never takes the held state");
    auto log = std::make_shared<RecordingOutput::Log>();
    SelftestOptions options;
    options.backend = [log, fault] { return std::make_unique<RecordingOutput>(log, fault); };
    std::ostringstream out;
    options.out = &out;
    EXPECT_EQ(failure_of(options), "Output state did not match the authenticated input");
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(left().empty());
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->closed);
    // The server did send the held state: the fault is the controller's.
    EXPECT_NE(std::find(log->writes.begin(), log->writes.end(), kHeldState), log->writes.end());
  }
}

// The native mode's own path on the host: a fake controller and an OS read-back of it, verified on
// the worker thread while the loop serves.
class FakePad : public Backend {
 public:
  struct Shared {
    std::mutex mutex;
    State state;
    bool closed = false;
    std::set<std::thread::id> readers;
  };
  explicit FakePad(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void write(const State& s) override {
    std::lock_guard lock(shared_->mutex);
    shared_->state = s;
  }
  void close() override {
    std::lock_guard lock(shared_->mutex);
    shared_->state = kNeutralState;
    shared_->closed = true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// What the OS reports for the fake pad: what it holds, that with Guide pressed as well, or neutral
// whatever it holds. Records the threads it is read on.
enum class Reading { agrees, extra_key, neutral_only };

class FakeReadBack : public GamepadProbe {
 public:
  FakeReadBack(std::shared_ptr<FakePad::Shared> shared, Reading reading) : shared_(std::move(shared)), reading_(reading) {}
  bool matches(const State& expected) override {
    std::lock_guard lock(shared_->mutex);
    shared_->readers.insert(std::this_thread::get_id());
    State seen = reading_ == Reading::neutral_only ? kNeutralState : shared_->state;
    if (reading_ == Reading::extra_key) seen.buttons |= 1 << 14;
    return seen == expected;
  }

 private:
  std::shared_ptr<FakePad::Shared> shared_;
  Reading reading_;
};

TEST_F(SelftestRun, NativeModeVerifiesThroughTheProbe) {
  const struct {
    const char* name;
    Reading reading;
    bool passes;
  } cases[] = {
      {"OS agrees", Reading::agrees, true},
      {"OS reports an extra key", Reading::extra_key, false},
      {"OS never sees the held state", Reading::neutral_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<FakePad::Shared>();
    SelftestOptions options;
    options.native = true;
    options.backend = [shared] { return std::make_unique<FakePad>(shared); };
    const Reading reading = c.reading;
    options.probe = [shared, reading](Backend&) { return std::make_unique<FakeReadBack>(shared, reading); };
    std::ostringstream out;
    options.out = &out;
    if (c.passes) {
      EXPECT_EQ(failure_of(options), "");
      EXPECT_EQ(out.str(), "PASS: native OS gamepad, TLS, certificate pin, pairing, input, watchdog, "
                           "profile selection, cloud adoption, layout acknowledgement\n");
    } else {
      EXPECT_EQ(failure_of(options), "OS gamepad state did not match the authenticated phone input");
      EXPECT_EQ(out.str(), "");
    }
    EXPECT_TRUE(left().empty());
    std::lock_guard lock(shared->mutex);
    EXPECT_TRUE(shared->closed);
    // Read on the worker only, never on the thread that runs the event loop.
    ASSERT_FALSE(shared->readers.empty());
    EXPECT_EQ(shared->readers.count(std::this_thread::get_id()), 0u);
  }
}

// A probe that cannot be made still closes the output it was made for.
TEST_F(SelftestRun, AFailedProbeClosesTheOutput) {
  auto shared = std::make_shared<FakePad::Shared>();
  SelftestOptions options;
  options.native = true;
  options.backend = [shared] { return std::make_unique<FakePad>(shared); };
  options.probe = [](Backend&) -> std::unique_ptr<GamepadProbe> { throw RuntimeFailure(kNoEventDevice); };
  EXPECT_EQ(failure_of(options), "The uinput gamepad did not enumerate as an evdev input device");
  std::lock_guard lock(shared->mutex);
  EXPECT_TRUE(shared->closed);
  EXPECT_TRUE(left().empty());
}

}  // namespace
}  // namespace corvane
