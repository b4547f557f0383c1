// The guarded output over a recording backend, with time driven by hand. The watchdog runs for real;
// tests that need it to act move the injected clock and then wait for the effect on a condition.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/base/errors.hpp"
#include "receiver/output/output.hpp"

namespace corvane {
namespace {

constexpr const char* kReportFailed = "Virtual gamepad report failed; the device was closed";
constexpr const char* kNativeFailed = "Native output failed";
// Generous bound for waiting on the watchdog; never an assertion about how fast it is.
constexpr auto kPatience = std::chrono::seconds(20);

// A Close entry carries NEUTRAL merely to fill the state field, so counting neutral reports has to
// look at the kind as well.
struct Event {
  enum Kind { Write, Close } kind;
  State state;
};

// What the backend saw, shared with the test (the backend itself is owned by the output).
struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> events;
  int writes_before_failure = -1;  // writes that still succeed; -1 never fails
  bool fail_close = false;
  bool write_after_close = false;
  bool overlapped = false;
  std::atomic<int> inside{0};

  std::vector<Event> snapshot() {
    std::lock_guard lock(m);
    return events;
  }
  int count(Event::Kind kind) {
    std::lock_guard lock(m);
    int n = 0;
    for (auto& e : events) n += e.kind == kind;
    return n;
  }
  int neutral_writes() {
    std::lock_guard lock(m);
    int n = 0;
    for (auto& e : events) n += e.kind == Event::Write && e.state == kNeutralState;
    return n;
  }
  void fail_after(int writes) {
    std::lock_guard lock(m);
    writes_before_failure = writes;
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kPatience, [&] { return pred(events); });
  }
};

class RecordingBackend : public Backend {
 public:
  explicit RecordingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void write(const State& s) override {
    if (log_->inside.fetch_add(1) != 0) log_->overlapped = true;
    std::unique_lock lock(log_->m);
    const bool closed = closed_;
    if (closed) log_->write_after_close = true;
    log_->events.push_back({Event::Write, s});
    const bool fail = log_->writes_before_failure == 0;
    if (log_->writes_before_failure > 0) --log_->writes_before_failure;
    lock.unlock();
    log_->cv.notify_all();
    log_->inside.fetch_sub(1);
    if (fail) throw OsError(EIO, "uinput write failed");
  }
  void close() override {
    std::unique_lock lock(log_->m);
    closed_ = true;
    log_->events.push_back({Event::Close, kNeutralState});
    const bool fail = log_->fail_close;
    lock.unlock();
    log_->cv.notify_all();
    if (fail) throw OsError(ENODEV, "uinput close failed");
  }

 private:
  std::shared_ptr<Log> log_;
  bool closed_ = false;
};

struct ManualClock {
  std::atomic<double> now{100.0};
  // The returned function holds a pointer to this clock, so the clock must outlive the output
  // using it. The fixture declares clock before out, which makes it be destroyed after it.
  Clock fn() {
    return [this] { return now.load(); };
  }
};

// Threads of this process that carry the watchdog's name (the kernel keeps 15 characters).
int watchdog_threads() {
  int n = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The full name has 16 characters, so the comparison is with "corvane-watchdo".
    n += name == std::string("corvane-watchdog").substr(0, 15);
  }
  return n;
}

// The thread names itself once it runs, and leaves the task list a moment after it ends.
bool eventually_watchdogs(int expected) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // Polls every 5 ms, since a thread appearing in or leaving the task list gives no signal to wait
  // on.
  while (watchdog_threads() != expected) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const State kPressed{1, 0.5, -0.5, 0.25, -1, 0.75, 1};

class GuardedOutputTest : public ::testing::Test {
 protected:
  std::shared_ptr<Log> log = std::make_shared<Log>();
  ManualClock clock;
  std::unique_ptr<GuardedOutput> out;

  void open() { out = std::make_unique<GuardedOutput>(std::make_unique<RecordingBackend>(log), clock.fn()); }
  void TearDown() override {
    if (out) {
      try {
        // Closing comes first so that the two checks also cover whatever was written up to the
        // end. An OsError is swallowed here because some tests make the backend fail on purpose.
        out->close();
      } catch (const OsError&) {
      }
    }
    EXPECT_FALSE(log->overlapped);
    EXPECT_FALSE(log->write_after_close);
  }
};

TEST_F(GuardedOutputTest, ConstructionWritesNeutralAndStartsNamedWatchdog) {
  open();
  auto events = log->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Write);
  EXPECT_EQ(events[0].state, kNeutralState);
  EXPECT_EQ(out->generation(), 0u);
  EXPECT_EQ(out->deadline(), 0);
  EXPECT_FALSE(out->closed());
  EXPECT_FALSE(out->error());
  EXPECT_TRUE(eventually_watchdogs(1));
  out->close();
  EXPECT_TRUE(eventually_watchdogs(0));
}

TEST(GuardedOutputConstruction, FailingFirstWriteClosesBackendOnceAndStartsNoWatchdog) {
  struct Case {
    bool close_fails;
    const char* expected;
  };
  // When both the first write and the clean-up close fail, the caller sees the error from the
  // close.
  for (const Case& c : {Case{false, "uinput write failed"}, Case{true, "uinput close failed"}}) {
    SCOPED_TRACE(c.expected);
    auto log = std::make_shared<Log>();
    // Set before construction, so the constructor's own neutral report is the write that fails.
    log->writes_before_failure = 0;
    log->fail_close = c.close_fails;
    try {
      GuardedOutput out(std::make_unique<RecordingBackend>(log), [] { return 1.0; });
      FAIL() << "construction succeeded";
    } catch (const OsError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
    EXPECT_EQ(log->count(Event::Write), 1);
    EXPECT_EQ(log->count(Event::Close), 1);
    EXPECT_TRUE(eventually_watchdogs(0));
  }
}

TEST_F(GuardedOutputTest, ApplyRefusesStaleGenerationAndDeadlineNotInFuture) {
  open();
  out->release();  // generation 1, so a generation one behind exists
  const auto writes = log->count(Event::Write);
  ASSERT_TRUE(out->apply(kPressed, 150, 1));
  const double now = clock.now.load();
  struct Case {
    const char* name;
    double deadline;
    std::uint64_t generation;
  };
  const Case cases[] = {
      {"one generation behind", now + 10, 0},
      {"generation ahead", now + 10, 2},
      {"deadline equals now", now, 1},
      {"deadline in the past", now - 0.001, 1},
      {"deadline not a number", std::nan(""), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(out->apply(kNeutralState, c.deadline, c.generation));
    EXPECT_EQ(log->count(Event::Write), writes + 1);
    EXPECT_EQ(out->generation(), 1u);
    EXPECT_EQ(out->deadline(), 150);
  }
}

TEST_F(GuardedOutputTest, AcceptedApplyWritesStateAndReplacesDeadline) {
  open();
  ASSERT_TRUE(out->apply(kPressed, 110, 0));
  EXPECT_EQ(out->deadline(), 110);
  State second = kPressed;
  second.buttons = 2;
  ASSERT_TRUE(out->apply(second, 105, 0));  // an earlier deadline replaces a later one
  EXPECT_EQ(out->deadline(), 105);
  EXPECT_EQ(out->generation(), 0u);
  auto events = log->snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].state, kPressed);
  EXPECT_EQ(events[2].state, second);
}

TEST_F(GuardedOutputTest, ExpireActsOnlyOnceTheArmedDeadlineHasPassed) {
  open();
  out->expire();  // nothing armed
  ASSERT_TRUE(out->apply(kPressed, 101, 0));
  clock.now = 100.5;
  out->expire();  // armed, not yet due
  EXPECT_EQ(out->deadline(), 101);
  EXPECT_EQ(out->generation(), 0u);
  EXPECT_EQ(log->neutral_writes(), 1);

  // Due exactly at the deadline. The watchdog may get there first; either way the withdrawal
  // happens once under the lock.
  clock.now = 101;
  out->expire();
  out->expire();
  EXPECT_EQ(out->deadline(), 0);
  EXPECT_EQ(out->generation(), 1u);
  EXPECT_EQ(log->neutral_writes(), 2);
  EXPECT_EQ(log->snapshot().back().state, kNeutralState);
}

TEST_F(GuardedOutputTest, WatchdogWithdrawsStateAfterDeadline) {
  open();
  ASSERT_TRUE(out->apply(kPressed, 100.3, 0));
  clock.now = 100.31;
  ASSERT_TRUE(log->wait([](const std::vector<Event>& e) { return e.back().state == kNeutralState; }))
      << "the watchdog never withdrew the state";
  auto events = log->snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].state, kPressed);
  // deadline() takes the output's lock, so the watchdog's step has finished when it returns.
  EXPECT_EQ(out->deadline(), 0);
  EXPECT_EQ(out->generation(), 1u);
  EXPECT_FALSE(out->apply(kPressed, 101, 0));
  EXPECT_TRUE(out->apply(kPressed, 101, 1));
}

TEST_F(GuardedOutputTest, EachReleaseWritesNeutralAndStartsAGeneration) {
  open();
  ASSERT_TRUE(out->apply(kPressed, 200, 0));
  out->release();
  out->release();
  EXPECT_EQ(out->generation(), 2u);
  EXPECT_EQ(out->deadline(), 0);
  auto events = log->snapshot();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].state, kNeutralState);
  EXPECT_EQ(events[3].state, kNeutralState);
  EXPECT_FALSE(out->apply(kPressed, 200, 1));
}

void expect_native_failed(GuardedOutput& out, std::uint64_t generation) {
  try {
    // The deadline lies far ahead of the clock, so lateness cannot be the reason the call does not
    // go through.
    out.apply(kPressed, 1e9, generation);
    ADD_FAILURE() << "apply did not raise";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), kNativeFailed);
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause attached";
    } catch (const OsError& cause) {
      EXPECT_STREQ(cause.what(), "uinput write failed");
      EXPECT_EQ(cause.code().value(), EIO);
    }
  }
}

TEST_F(GuardedOutputTest, FailedWriteInApplyClosesDeviceForGood) {
  open();
  // Moves to generation 1, so that the step to 2 made by the failure can be told apart from a
  // reset.
  out->release();
  log->fail_after(0);
  try {
    out->apply(kPressed, 200, 1);
    FAIL() << "apply did not raise";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), kReportFailed);
  }
  EXPECT_EQ(log->count(Event::Close), 1);
  EXPECT_EQ(out->error(), "uinput write failed");
  EXPECT_TRUE(out->closed());
  // The failure itself ends the generation and disarms the deadline, just as a release would.
  EXPECT_EQ(out->generation(), 2u);
  EXPECT_EQ(out->deadline(), 0);

  const auto writes = log->count(Event::Write);
  expect_native_failed(*out, 2);
  expect_native_failed(*out, 0);  // the failure is reported before the generation is looked at
  out->release();
  // With the device gone, release still advances the generation but writes nothing.
  EXPECT_EQ(out->generation(), 3u);
  EXPECT_EQ(log->count(Event::Write), writes);
  out->close();
  out->close();
  EXPECT_EQ(log->count(Event::Close), 1);
}

TEST_F(GuardedOutputTest, FailedNeutralWriteInReleaseAdvancesGenerationOnce) {
  open();
  ASSERT_TRUE(out->apply(kPressed, 200, 0));
  log->fail_after(0);
  // The inner handler checks the message and rethrows, leaving the outer macro to check the type.
  EXPECT_THROW(
      {
        try {
          out->release();
        } catch (const RuntimeFailure& e) {
          EXPECT_STREQ(e.what(), kReportFailed);
          throw;
        }
      },
      RuntimeFailure);
  // The release and the failure handling inside it share one step, from 0 to 1.
  EXPECT_EQ(out->generation(), 1u);
  EXPECT_EQ(out->deadline(), 0);
  EXPECT_EQ(log->count(Event::Close), 1);
  expect_native_failed(*out, 1);
}

TEST_F(GuardedOutputTest, FailedNeutralWriteInWatchdogEndsIt) {
  open();
  ASSERT_TRUE(out->apply(kPressed, 100.3, 0));
  log->fail_after(0);
  // Makes the deadline due, so the neutral write that fails happens on the watchdog's thread,
  // where no caller can catch it; the error is kept for the next apply.
  clock.now = 101;
  ASSERT_TRUE(log->wait([](const std::vector<Event>& e) { return e.back().kind == Event::Close; }));
  ASSERT_TRUE(eventually_watchdogs(0)) << "the watchdog kept running after the failure";
  expect_native_failed(*out, out->generation());
  EXPECT_EQ(out->error(), "uinput write failed");
  out->close();
  EXPECT_EQ(log->count(Event::Close), 1);
}

TEST_F(GuardedOutputTest, CloseStopsWatchdogAndClosesOnce) {
  open();
  ASSERT_TRUE(out->apply(kPressed, 200, 0));
  out->close();
  EXPECT_TRUE(eventually_watchdogs(0));
  EXPECT_TRUE(out->closed());
  EXPECT_EQ(out->deadline(), 200);  // close leaves deadline and generation alone
  EXPECT_EQ(out->generation(), 0u);
  const auto writes = log->count(Event::Write);
  out->close();
  EXPECT_EQ(log->count(Event::Close), 1);

  // Late calls after close reach no device.
  out->release();
  EXPECT_EQ(out->generation(), 1u);
  EXPECT_EQ(out->deadline(), 0);
  // Clock 100, deadline 300 and the current generation would pass on an open output, so the
  // refusal comes from the close. Unlike after a failed write, apply returns false here and does
  // not throw.
  EXPECT_FALSE(out->apply(kPressed, 300, 1));
  EXPECT_EQ(out->deadline(), 0);
  out->expire();
  EXPECT_EQ(log->count(Event::Write), writes);
}

TEST_F(GuardedOutputTest, FailingBackendCloseStillCountsAsTheClose) {
  open();
  log->fail_close = true;
  // Only the first close passes on the backend's error. The output already counts as closed by
  // then, so the second call returns quietly without reaching the backend.
  EXPECT_THROW(out->close(), OsError);
  EXPECT_TRUE(out->closed());
  out->close();
  EXPECT_EQ(log->count(Event::Close), 1);
}

TEST(GuardedOutputMemory, MemoryBackendIsNeutralAfterConstructionAndClose) {
  auto memory = std::make_unique<MemoryOutput>();
  MemoryOutput* view = memory.get();
  GuardedOutput out(std::move(memory), [] { return 5.0; });
  EXPECT_EQ(view->state, kNeutralState);
  ASSERT_TRUE(out.apply(kPressed, 6, 0));
  EXPECT_EQ(out.with_backend([](Backend& b) { return static_cast<MemoryOutput&>(b).state; }), kPressed);
  out.close();
  EXPECT_EQ(view->state, kNeutralState);
  EXPECT_EQ(&out.backend(), view);
}

TEST(GuardedOutputLifetime, DestructorClosesAnOpenOutput) {
  auto log = std::make_shared<Log>();
  {
    // The clock is fixed at 1 and the deadline is 2, so the watchdog never acts and the one Close
    // comes from the destructor.
    GuardedOutput out(std::make_unique<RecordingBackend>(log), [] { return 1.0; });
    ASSERT_TRUE(out.apply(kPressed, 2, 0));
  }
  EXPECT_EQ(log->count(Event::Close), 1);
  EXPECT_TRUE(eventually_watchdogs(0));
}

// Several callers and the watchdog at once: reports never overlap, none follows the close, and
// every return to neutral after construction is exactly one generation.
TEST_F(GuardedOutputTest, ConcurrentCallersNeverInterleaveReports) {
  open();
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // For i from 0 to 299 this holds at 0, 7, ..., 294, which is 43 releases.
        if (t == 0 && i % 7 == 0) {
          out->release();
        } else {
          State s = kPressed;
          s.buttons = 1 + t;
          // Another thread may end the generation between reading it and applying, so refusals are
          // expected and the result is ignored. The deadline is about five ticks ahead, which lets
          // the watchdog join in.
          out->apply(s, clock.now.load() + 0.05, out->generation());
        }
      }
    });
  }
  std::thread ticker([&] {
    while (go) {
      // A separate load and store is enough because the ticker is the only thread that sets the
      // clock.
      clock.now = clock.now.load() + 0.01;
      std::this_thread::yield();
    }
  });
  // The workers are joined before the ticker is stopped, so time keeps moving for as long as they
  // run.
  for (auto& th : threads) th.join();
  go = false;
  ticker.join();
  out->close();
  const int neutral = log->neutral_writes();
  // The constructor's neutral report belongs to generation 0, hence the minus one. The workers'
  // states always have a button set, so none of them is counted as neutral.
  EXPECT_EQ(out->generation(), static_cast<std::uint64_t>(neutral - 1));
  EXPECT_GE(out->generation(), 43u);  // at least the explicit releases
  EXPECT_EQ(log->count(Event::Close), 1);
}

}  // namespace
}  // namespace corvane
