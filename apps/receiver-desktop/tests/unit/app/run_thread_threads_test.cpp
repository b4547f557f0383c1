// The windowed mode's network thread without a window: attach, commands from other threads while
// runs start and end, the close before the release, stop, the release before sleep and the shutdown
// time-out. The run is a stand-in with the real run's contract (attach once everything exists, serve
// until the stop event, close the handle before releasing), whose steps the test can hold at gates.
#include "receiver/app/run_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/loop.hpp"
#include "receiver/link/server.hpp"
#include "receiver/output/output.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/store_support.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Only a safety net for a broken build: every wait below is for a state, and passes long before.
constexpr auto kNever = 60s;

// A gate a step waits at until the test opens it.
class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
};

// What the run reported, from the network thread.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notices, errors, clouds, invitations;
  int finished = 0;

  RunReports reports() {
    RunReports r;
    r.invitation = [this](const std::string& link) { add(invitations, link); };
    r.notice = [this](const std::string& text) { add(notices, text); };
    r.cloud = [this](const std::string& text) { add(clouds, text); };
    r.error = [this](const std::string& text) { add(errors, text); };
    r.finished = [this] {
      std::lock_guard lock(mutex);
      ++finished;
      changed.notify_all();
    };
    return r;
  }
  void add(std::vector<std::string>& list, const std::string& text) {
    std::lock_guard lock(mutex);
    list.push_back(text);
    changed.notify_all();
  }
  template <class P>
  bool until(P done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kNever, done);
  }
  int count(const std::string& notice) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(notices.begin(), notices.end(), notice));
  }
  bool until_notice(const std::string& notice, int times = 1) {
    return until([&] { return std::count(notices.begin(), notices.end(), notice) >= times; });
  }
};

// The stand-in run and what the test sees of it.
struct StandIn {
  store_test::TempDir dir;
  Gate before_attach;
  Gate before_close;  // after the stop event: a run that does not end holds here
  Gate after_close;
  std::atomic<bool> serving{false};  // attached and not yet closed
  std::atomic<bool> released{false};
  std::atomic<std::thread::id> loop_thread{};
  std::atomic<int> runs{0};

  asio::awaitable<void> serve(asio::io_context& io, GuardedOutput& output, WindowHooks& hooks) {
    ReceiverServer::Options options;
    options.profiles = std::make_shared<ProfileStore>(
        dir.path() / "profiles",
        store_test::write_builtins(dir.path(), {store_test::button_profile("alpha")}));
    options.on_invitation = hooks.invitation;
    ReceiverServer server(io.get_executor(), output, dir.path() / "data",
                          Invitation("127.0.0.1", 0, std::string(64, '0')), options);
    loop::Event stop(io.get_executor());
    hooks.notice("started");
    before_attach.pass();
    auto handle = std::make_shared<RunHandle>(io, server, stop, nullptr);
    hooks.attach(handle);
    serving = true;
    hooks.notice("attached");
    co_await stop.wait();
    hooks.notice("stopping");
    before_close.pass();
    co_await handle->close();
    serving = false;
    hooks.notice("closed");
    after_close.pass();
  }

  RunThread::Perform perform() {
    return [this](const Args&, WindowHooks& hooks) {
      loop_thread = std::this_thread::get_id();
      ++runs;
      asio::io_context io;
      GuardedOutput output(std::make_unique<MemoryOutput>());
      std::exception_ptr failure;
      asio::co_spawn(io, serve(io, output, hooks), [&](std::exception_ptr e) { failure = e; });
      io.run();
      output.close();
      released = true;
      if (failure) std::rethrow_exception(failure);
    };
  }
};

struct RunThreadTest : ::testing::Test {
  Args args;
  Recorder recorder;
  StandIn run;
  std::atomic<int> performed{0};
  std::atomic<int> off_the_loop{0};  // operations that ran while the run was not serving

  // A network thread with the stand-in run, started and past `step` of it.
  std::unique_ptr<RunThread> started(const std::string& step = "attached") {
    auto thread = std::make_unique<RunThread>(args, recorder.reports(), run.perform());
    thread->start();
    EXPECT_TRUE(recorder.until_notice(step));
    return thread;
  }

  // A started run, stopped, that holds at `gate` once it has reported `step`.
  std::unique_ptr<RunThread> stopped_at(Gate& gate, const std::string& step) {
    gate.close();
    auto thread = started();
    thread->stop();
    EXPECT_TRUE(recorder.until_notice(step));
    return thread;
  }

  // Waits until `runs` runs have ended.
  bool ended(int runs = 1) {
    return recorder.until([&] { return recorder.finished == runs; });
  }

  // Counts itself on the loop, checking that it runs there and only while the run serves.
  RunHandle::Operation counted() {
    return [this](ReceiverServer&, CloudPairing*) -> asio::awaitable<void> {
      if (!run.serving || std::this_thread::get_id() != run.loop_thread.load()) ++off_the_loop;
      {
        std::lock_guard lock(recorder.mutex);  // a waiter checks the count under it
        ++performed;
      }
      recorder.changed.notify_all();
      co_return;
    };
  }
};

TEST_F(RunThreadTest, CommandsFromAnotherThreadRunOnTheLoopAndAFailureIsReported) {
  RunThread thread(args, recorder.reports(), run.perform());
  thread.command(counted());  // nothing attached yet: dropped
  thread.start();
  ASSERT_TRUE(recorder.until_notice("attached"));
  EXPECT_TRUE(thread.alive());

  std::thread commander([&] {
    for (int i = 0; i < 100; ++i) thread.command(counted());
    thread.command([](ReceiverServer&, CloudPairing*) -> asio::awaitable<void> {
      throw std::runtime_error("the action failed");
      co_return;
    });
  });
  commander.join();
  ASSERT_TRUE(recorder.until([&] { return performed == 100 && recorder.errors.size() == 1; }));
  EXPECT_EQ(recorder.errors[0], kActionFailed);
  EXPECT_EQ(off_the_loop, 0);

  // A run without a publisher says so on the cloud line.
  thread.share();
  thread.unshare();
  ASSERT_TRUE(recorder.until([&] { return recorder.clouds.size() == 2; }));
  EXPECT_EQ(recorder.clouds[0], "ChatGPT pairing is not available in this receiver.");

  thread.stop();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(thread.alive());
  EXPECT_TRUE(thread.wait(0ms));
  EXPECT_EQ(recorder.count("closed"), 1);
  EXPECT_TRUE(run.released);
  thread.command(counted());  // the run has ended: dropped
  EXPECT_EQ(performed, 100);
  EXPECT_EQ(recorder.errors.size(), 1u);
}

TEST_F(RunThreadTest, AStopBeforeTheAttachEndsTheRunAsItAttaches) {
  run.before_attach.close();
  auto thread = started("started");
  thread->stop();
  run.before_attach.open();
  ASSERT_TRUE(ended());
  EXPECT_EQ(recorder.count("stopping"), 1);
  EXPECT_EQ(recorder.count("closed"), 1);
  EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(RunThreadTest, AnOperationStillRunningAtTheCloseIsCancelledWithoutAnError) {
  auto thread = started();
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  thread->command([&](ReceiverServer&, CloudPairing*) -> asio::awaitable<void> {
    entered = true;
    recorder.add(recorder.notices, "entered");
    try {
      co_await loop::sleep(3600);
    } catch (const loop::Cancelled&) {
      cancelled = true;
      throw;
    }
  });
  ASSERT_TRUE(recorder.until_notice("entered"));
  thread->stop();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(RunThreadTest, AfterTheCloseNothingReachesTheRun) {
  auto thread = stopped_at(run.after_close, "closed");
  // The run is releasing; its loop still runs once the gate opens, so a step that got through would
  // run then.
  thread->command(counted());
  thread->pause_for_sleep();
  thread->stop();
  EXPECT_FALSE(thread->with_output([](GuardedOutput&) {}));
  const std::size_t invitations = recorder.invitations.size();
  run.after_close.open();
  ASSERT_TRUE(ended());
  EXPECT_EQ(performed, 0);
  EXPECT_EQ(recorder.invitations.size(), invitations);  // no disconnect reached the server
  EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(RunThreadTest, PauseForSleepReleasesTheControlsAtOnceThenDisconnectsOnTheLoop) {
  auto thread = started();
  const State pressed{.buttons = 1, .lx = 0.5};
  const auto backend_state = [&] {
    State now;
    EXPECT_TRUE(thread->with_output([&](GuardedOutput& output) {
      now = output.with_backend([](Backend& b) { return static_cast<MemoryOutput&>(b).state; });
    }));
    return now;
  };
  thread->with_output([&](GuardedOutput& output) {
    output.with_backend([&](Backend& b) { static_cast<MemoryOutput&>(b).state = pressed; });
  });
  ASSERT_EQ(backend_state(), pressed);
  const std::size_t invitations = recorder.invitations.size();

  thread->pause_for_sleep();
  EXPECT_EQ(backend_state(), kNeutralState);  // on this thread, before anything ran on the loop
  // Without a phone, the disconnect offers a new invitation.
  ASSERT_TRUE(recorder.until([&] { return recorder.invitations.size() == invitations + 1; }));
  EXPECT_FALSE(recorder.invitations.back().empty());
  thread->stop();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(RunThreadTest, CommandsFromAnotherThreadWhileRunsStartAndEnd) {
  RunThread thread(args, recorder.reports(), run.perform());
  std::atomic<bool> done{false};
  std::thread commander([&] {
    while (!done) {
      const int before = performed;
      thread.command(counted());
      thread.pause_for_sleep();
      thread.with_output([](GuardedOutput& output) { output.release(); });
      // Paced by the loop (a dropped command is not waited for long), so the loop's queue stays short.
      std::unique_lock lock(recorder.mutex);
      recorder.changed.wait_for(lock, 1ms, [&] { return performed > before; });
    }
  });
  constexpr int kRuns = 5;
  for (int i = 1; i <= kRuns; ++i) {
    thread.start();
    ASSERT_TRUE(recorder.until_notice("attached", i));
    const int before = performed;
    ASSERT_TRUE(recorder.until([&] { return performed > before; }));  // the commander got through
    thread.stop();
    ASSERT_TRUE(ended(i));
    EXPECT_FALSE(thread.alive());
  }
  done = true;
  commander.join();
  EXPECT_EQ(run.runs, kRuns);
  EXPECT_EQ(off_the_loop, 0);
  EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(RunThreadTest, ACommandQueuedBeforeTheCloseIsDroppedWhenItsTurnComes) {
  auto thread = stopped_at(run.before_close, "stopping");
  thread->command(counted());  // queued behind the release, which holds the loop
  run.before_close.open();
  ASSERT_TRUE(ended());
  EXPECT_EQ(performed, 0);
  EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(RunThreadTest, ShutdownJoinsARunThatEnds) {
  auto thread = started();
  EXPECT_TRUE(thread->shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kNever)));
  EXPECT_FALSE(thread->alive());
  EXPECT_EQ(recorder.finished, 1);
  EXPECT_TRUE(run.released);
}

// A run that holds before its close, let go by shutdown: the limit passes whatever its length.
struct LetGoTest : RunThreadTest {
  // Held by the owner's copy of the run and by the network thread's, which goes when it ends.
  std::weak_ptr<int> copies;
  std::unique_ptr<RunThread> thread;

  void SetUp() override {
    run.before_close.close();
    auto token = std::make_shared<int>(0);
    copies = token;
    thread = std::make_unique<RunThread>(
        args, recorder.reports(),
        [perform = run.perform(), token](const Args& a, WindowHooks& hooks) { perform(a, hooks); });
    token.reset();
    thread->start();
    ASSERT_TRUE(recorder.until_notice("attached"));
    EXPECT_FALSE(thread->shutdown(1ms));
  }
  // Lets the run go on, and waits for its thread to end.
  void release() {
    const long owners = thread ? 1 : 0;
    EXPECT_EQ(copies.use_count(), owners + 1);  // the thread still runs
    run.before_close.open();
    while (copies.use_count() > owners) std::this_thread::yield();
    EXPECT_TRUE(run.released);  // the output closed (neutral) after the close of the handle
  }
};

TEST_F(LetGoTest, TheOwnerMayGoAtOnceAndTheRunStillReleases) {
  thread.reset();  // as the application does: no join
  release();
  EXPECT_EQ(recorder.count("closed"), 0);
  EXPECT_EQ(recorder.finished, 0);
}

TEST_F(LetGoTest, NothingIsReportedAfterTheLetGo) {
  release();
  EXPECT_EQ(recorder.count("closed"), 0);  // the run went on, unheard
  EXPECT_EQ(recorder.finished, 0);
  EXPECT_FALSE(thread->alive());
  thread.reset();
}

}  // namespace
}  // namespace corvane
