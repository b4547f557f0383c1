// The task group: children cancelled together and awaited, failures kept until collected, and a
// wait that a cancellation of the waiter does not cut short.

#include "receiver/link/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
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

}  // namespace
}  // namespace corvane
