// The task group: children cancelled together and awaited, failures kept until collected, and a
// wait that a cancellation of the waiter does not cut short.

#include "receiver/link/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/errors.hpp"
#include "support/async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<void> sleeper(double seconds, int& ended) {
  co_await loop::sleep(seconds);
  ++ended;
}

// Waits for `release`; tells `started` once it waits, and whether a cancellation ended the wait.
awaitable<void> holder(loop::Event& started, loop::Event& release, loop::Event& ended, bool& cancelled) {
  started.set();
  try {
    co_await release.wait();
  } catch (const loop::Cancelled&) {
    cancelled = true;
  }
  ended.set();
}

awaitable<void> failing(double seconds, const char* text) {
  co_await loop::sleep(seconds);
  throw ProtocolError(text);
}

TEST(TaskGroup, CancelStopsEveryRunningChildAndWaitSeesThemEnd) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    TaskGroup group(io.get_executor());
    int ended = 0;
    group.spawn(sleeper(0.01, ended));
    group.spawn(sleeper(60, ended));
    group.spawn(sleeper(60, ended));
    EXPECT_EQ(group.running(), 3u);
    co_await loop::sleep(0.05);
    EXPECT_EQ(group.running(), 2u);
    EXPECT_EQ(ended, 1);
    group.cancel();
    co_await group.wait();
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(ended, 1);  // the cancelled ones never got past their sleep
    // They ended by their cancellation, which is not a failure: nothing to raise.
    EXPECT_NO_THROW(group.collect());
  });
}

TEST(TaskGroup, CollectRaisesTheFirstEndedFailureOnceAndForgetsTheEnded) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    TaskGroup group(io.get_executor());
    int ended = 0;
    group.spawn(failing(0.01, "first"));
    group.spawn(failing(0.03, "second"));
    group.spawn(sleeper(0.2, ended));
    group.collect();  // nothing has ended yet
    co_await loop::sleep(0.1);
    EXPECT_EQ(group.running(), 1u);
    try {
      group.collect();
      ADD_FAILURE() << "collect() raised nothing";
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    group.collect();  // both failed children are forgotten
    co_await group.wait();
    group.collect();
    EXPECT_EQ(ended, 1);
  });
}

TEST(TaskGroup, AWaiterThatIsCancelledKeepsWaitingForTheChildren) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    TaskGroup group(io.get_executor());
    int ended = 0;
    group.spawn(sleeper(0.2, ended));
    asio::cancellation_signal stop_waiter;
    bool waited = false;
    auto waiter = [&]() -> awaitable<void> {
      co_await group.wait();
      waited = true;
    };
    asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(stop_waiter.slot(), [](std::exception_ptr) {}));
    co_await loop::sleep(0.05);
    stop_waiter.emit(asio::cancellation_type::terminal);
    co_await loop::sleep(0.05);
    EXPECT_FALSE(waited);
    while (!waited) co_await loop::sleep(0.01);
    EXPECT_EQ(ended, 1);
  });
}

TEST(TaskGroup, ATaskHandleCancelsItsChildAlone) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    auto ex = io.get_executor();
    loop::Event started_a(ex), started_b(ex), release(ex), ended_a(ex), ended_b(ex);
    bool cancelled_a = false, cancelled_b = false;
    TaskGroup group(ex);
    TaskGroup::Task a = group.spawn(holder(started_a, release, ended_a, cancelled_a));
    TaskGroup::Task b = group.spawn(holder(started_b, release, ended_b, cancelled_b));
    co_await started_a.wait();
    co_await started_b.wait();
    a.cancel();
    co_await ended_a.wait();
    EXPECT_TRUE(cancelled_a);
    EXPECT_TRUE(a.ended());
    EXPECT_FALSE(b.ended());
    EXPECT_EQ(group.running(), 1u);
    release.set();
    co_await group.wait();
    EXPECT_FALSE(cancelled_b);
    EXPECT_TRUE(b.ended());
    b.cancel();  // ended: nothing happens
    EXPECT_TRUE(TaskGroup::Task().ended());
  });
}

// An owner that goes while a child runs (a throw past the owner's clean-up, say) must not leave the
// child running for it: the group's destructor cancels the child, whose end comes after the group.
TEST(TaskGroup, DestroyedWhileAChildRunsItCancelsTheChild) {
  using namespace asio::experimental::awaitable_operators;
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    auto ex = io.get_executor();
    loop::Event started(ex), release(ex), ended(ex);
    bool cancelled = false;
    {
      TaskGroup group(ex);
      group.spawn(holder(started, release, ended, cancelled));
      co_await started.wait();
    }
    // Bounded, so that without the cancellation the test fails instead of hanging.
    co_await (ended.wait() || loop::sleep(30));
    EXPECT_TRUE(cancelled);
    release.set();  // lets a child that was not cancelled end
    co_await ended.wait();
  });
}

}  // namespace
}  // namespace corvane
