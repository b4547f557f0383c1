// The loop's coroutine mutex: first come, first served, and a waiter that is cancelled neither takes
// the lock nor strands it, also when the lock had already been handed to it.
#include "receiver/base/loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::loop {
namespace {

// A set of coroutines that each take the mutex, note it, and hold it until released by the test.
class MutexScript : public ::testing::Test {
 protected:
  asio::io_context io;
  // The loop is never out of work, so polling keeps running handlers between the steps.
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
  Mutex mutex{io.get_executor()};
  std::vector<std::string> log;

  struct Holder {
    std::string name;
    std::unique_ptr<Event> release;
    asio::cancellation_signal cancel;
    std::function<void()> after;  // run on the loop right after unlocking
    bool finished = false;
  };
  std::vector<std::unique_ptr<Holder>> holders;

  // Starts a coroutine that locks, logs "<name> holds", waits for its release, unlocks and runs its
  // `after`; a cancelled wait for the lock logs "<name> cancelled".
  Holder& start(const std::string& name) {
    auto holder = std::make_unique<Holder>();
    holder->name = name;
    holder->release = std::make_unique<Event>(io.get_executor());
    Holder& h = *holder;
    holders.push_back(std::move(holder));
    asio::co_spawn(io, hold(h), asio::bind_cancellation_slot(h.cancel.slot(), [&h](std::exception_ptr) {
                     h.finished = true;
                   }));
    io.poll();
    return h;
  }

  asio::awaitable<void> hold(Holder& h) {
    try {
      {
        Guard guard = co_await acquire(mutex);
        log.push_back(h.name + " holds");
        co_await h.release->wait();
      }
      if (h.after) h.after();
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::operation_canceled) throw;
      log.push_back(h.name + " cancelled");
    }
  }

  void release(Holder& h) {
    h.release->set();
    io.poll();
  }
};

TEST_F(MutexScript, WaitersTakeTheLockInArrivalOrder) {
  Holder& a = start("a");
  Holder& b = start("b");
  Holder& c = start("c");
  Holder& d = start("d");
  EXPECT_EQ(log, (std::vector<std::string>{"a holds"}));
  release(a);
  release(b);
  release(c);
  EXPECT_TRUE(mutex.locked());
  release(d);
  EXPECT_EQ(log, (std::vector<std::string>{"a holds", "b holds", "c holds", "d holds"}));
  EXPECT_FALSE(mutex.locked());
  for (const auto& h : holders) EXPECT_TRUE(h->finished) << h->name;
}

TEST_F(MutexScript, ACancelledWaiterIsSkipped) {
  Holder& a = start("a");
  Holder& b = start("b");
  Holder& c = start("c");
  b.cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(b.finished);
  release(a);
  EXPECT_EQ(log, (std::vector<std::string>{"a holds", "b cancelled", "c holds"}));
  release(c);
  EXPECT_FALSE(mutex.locked());
}

// The holder unlocks, which hands the lock to the first waiter, and right after that, still on the
// loop and before the waiter runs again, the waiter is cancelled (a connection closing, say). The
// waiter must pass the lock on to the next one, or free it when there is none.
TEST_F(MutexScript, ALockHandedToACancelledWaiterGoesToTheNext) {
  Holder& a = start("a");
  Holder& b = start("b");
  Holder& c = start("c");
  a.after = [&] { b.cancel.emit(asio::cancellation_type::terminal); };
  release(a);
  EXPECT_EQ(log, (std::vector<std::string>{"a holds", "b cancelled", "c holds"}));
  release(c);
  EXPECT_FALSE(mutex.locked());

  Holder& d = start("d");
  Holder& e = start("e");
  d.after = [&] { e.cancel.emit(asio::cancellation_type::terminal); };
  release(d);
  EXPECT_EQ(log.back(), "e cancelled");
  EXPECT_FALSE(mutex.locked()) << "the lock was stranded with a cancelled waiter";
  Holder& f = start("f");
  EXPECT_EQ(log.back(), "f holds");
  release(f);
  for (const auto& h : holders) EXPECT_TRUE(h->finished) << h->name;
}

}  // namespace
}  // namespace corvane::loop
