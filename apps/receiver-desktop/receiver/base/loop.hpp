// Small synchronisation tools for coroutines on one event-loop thread. None of them is thread-safe:
// another thread reaches them only through asio::post onto the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::loop {

namespace asio = boost::asio;

std::chrono::steady_clock::duration seconds(double s);

// Cancellation: a coroutine cancelled while it waits in sleep, Signal::wait, Event::wait or
// Mutex::lock gets Cancelled. (One already cancelled before such a call gets Asio's own
// boost::system::system_error operation_aborted from its co_await, before the call starts.)
// Cancellation is not a failure: absorb() lets it through (failures.hpp).

// The cancellation a wait here raises: a std::system_error with operation_canceled.
class Cancelled : public std::system_error {
 public:
  Cancelled() : std::system_error(std::make_error_code(std::errc::operation_canceled)) {}
};

// Whether `failure` is a cancellation: Cancelled or any std::system_error with
// operation_canceled, or Asio's refusal of a co_await in a cancelled coroutine.
bool is_cancellation(const std::exception_ptr& failure);

// Suspends for `s` seconds. Cancellable.
asio::awaitable<void> sleep(double s);

// A condition to wait on: notify() wakes every coroutine waiting at that moment.
class Signal {
 public:
  explicit Signal(asio::any_io_executor executor);
  // Returns after the next notify(), or raises operation_canceled when the waiter is cancelled.
  asio::awaitable<void> wait();
  void notify();

 private:
  asio::steady_timer timer_;
};

// An event: once set, wait() returns at once until reset().
class Event {
 public:
  explicit Event(asio::any_io_executor executor) : signal_(std::move(executor)) {}
  asio::awaitable<void> wait();
  void set();
  void reset() { set_ = false; }
  bool is_set() const { return set_; }

 private:
  Signal signal_;
  bool set_ = false;
};

// A first-come first-served lock for coroutines. A waiter cancelled before its turn leaves the queue;
// one cancelled after the lock was handed to it passes the lock on.
class Mutex {
 public:
  explicit Mutex(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::awaitable<void> lock();
  void unlock();
  bool locked() const { return locked_; }

 private:
  asio::any_io_executor executor_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Event>> waiters_;
};

// Holds a Mutex for a scope.
class Guard {
 public:
  explicit Guard(Mutex& m) : m_(&m) {}
  Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    if (m_) m_->unlock();
  }

 private:
  Mutex* m_;
};

asio::awaitable<Guard> acquire(Mutex& m);

}  // namespace corvane::loop
