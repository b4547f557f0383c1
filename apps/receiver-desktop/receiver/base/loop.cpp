#include "receiver/base/loop.hpp"

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::loop {

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

bool is_cancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code() == std::errc::operation_canceled;
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const std::exception&) {  // any other exception is not a cancellation
    return false;
  }
}

asio::awaitable<void> sleep(double s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, seconds(s));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw Cancelled();
}

Signal::Signal(asio::any_io_executor executor) : timer_(std::move(executor)) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> Signal::wait() {
  const auto state = co_await asio::this_coro::cancellation_state;
  // notify() cancels the timer: every wait pending on it completes with operation_aborted. A
  // cancellation of the waiting coroutine looks the same, so the cancellation state tells them apart.
  // It is read here rather than through a nested co_await: Asio refuses any co_await in a cancelled
  // coroutine with its own boost::system::system_error, which the waiters' handlers would not catch.
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (state.cancelled() != asio::cancellation_type::none) {
    throw Cancelled();
  }
}

void Signal::notify() {
  timer_.cancel();
}

asio::awaitable<void> Event::wait() {
  while (!set_) co_await signal_.wait();
}

void Event::set() {
  set_ = true;
  signal_.notify();
}

asio::awaitable<void> Mutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto turn = std::make_shared<Event>(executor_);
  waiters_.push_back(turn);
  try {
    co_await turn->wait();
  } catch (const Cancelled&) {
    // Cancelled while waiting. If the lock was already handed to us, pass it on.
    std::erase(waiters_, turn);
    if (turn->is_set()) unlock();
    throw;
  }
  // unlock() handed the lock over with locked_ still true.
}

void Mutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->set();
}

asio::awaitable<Guard> acquire(Mutex& m) {
  co_await m.lock();
  co_return Guard(m);
}

}  // namespace corvane::loop
