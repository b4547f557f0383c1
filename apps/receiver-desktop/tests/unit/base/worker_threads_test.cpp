// The worker: jobs run one at a time in the order given, on the worker's own thread; results and
// failures come back to the awaiting coroutine on its loop; shutting down lets the running job
// finish and fails the queued ones without running them, so that no caller waits forever.
#include "receiver/base/worker.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/errors.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Worker, JobsRunInOrderOnTheWorkerAndAnswerOnTheLoop) {
  asio::io_context io;
  Worker worker("corvane-test");
  const auto loop_thread = std::this_thread::get_id();
  std::vector<int> ran;            // written by the worker only, read after it has answered
  std::vector<int> answered;       // on the loop
  std::vector<std::string> names;  // on the worker
  bool all_on_loop = true;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto job = [&, i] {
        ran.push_back(i);
        names.push_back(thread_name());
        return i * 10;
      };
      const int result = co_await worker.run(std::move(job));
      all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
      answered.push_back(result / 10);
    }, asio::detached);
  }
  io.run();
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(answered, expected);
  EXPECT_TRUE(all_on_loop);
  for (const auto& name : names) EXPECT_EQ(name, "corvane-test");
}

TEST(Worker, AFailingJobFailsItsCallerWithTheSameFailureAndTheNextJobStillRuns) {
  asio::io_context io;
  Worker worker("corvane-test");
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      auto invalid = []() -> int { throw ValueError("Invalid controller profile."); };
      co_await worker.run(invalid);
    } catch (const ValueError& e) {
      seen.push_back(std::string("value: ") + e.what());
    }
    try {
      auto broken = [] { throw std::system_error(std::make_error_code(std::errc::io_error), "disk"); };
      co_await worker.run(broken);
    } catch (const std::system_error& e) {
      seen.push_back("os: " + std::string(e.code() == std::errc::io_error ? "io_error" : "other"));
    }
    auto next = [] { return 7; };
    const int answer = co_await worker.run(next);
    seen.push_back("next: " + std::to_string(answer));
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"value: Invalid controller profile.", "os: io_error", "next: 7"}));
}

// One job runs and is held there; three more are queued behind it. Shutting down waits for the one
// that runs; the queued ones never run, and their callers learn that the receiver is stopping. The
// loop then has nothing left to wait for, so its run ends.
TEST(Worker, ShutdownFinishesTheRunningJobAndFailsTheQueuedOnes) {
  asio::io_context io;
  Worker worker("corvane-test");
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<int> ran{0};
  std::vector<std::string> outcome(4);

  auto held = [&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++ran;
    return 1;
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    outcome[0] = std::to_string(co_await worker.run(held));
  }, asio::detached);
  for (int i = 1; i < 4; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      try {
        auto job = [&] {
          ++ran;
          return 2;
        };
        outcome[i] = std::to_string(co_await worker.run(job));
      } catch (const RuntimeFailure& e) {
        outcome[i] = e.what();
      }
    }, asio::detached);
  }
  io.poll();  // every job is handed to the worker
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let shutdown begin waiting first
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  });
  worker.shutdown();
  releaser.join();
  EXPECT_TRUE(worker.stopped());
  // The run ends only when no caller is left waiting; bounded, so that a stranded caller fails the
  // test instead of hanging it.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "a caller of a dropped job is still waiting";
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(outcome, (std::vector<std::string>{"1", "Receiver is stopping", "Receiver is stopping",
                                               "Receiver is stopping"}));

  // After the shutdown every new job fails the same way, and shutting down again does nothing.
  std::string late;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      auto job = [] { return 3; };
      co_await worker.run(job);
    } catch (const RuntimeFailure& e) {
      late = e.what();
    }
  }, asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(late, "Receiver is stopping");
  worker.shutdown();
}

}  // namespace
}  // namespace corvane
