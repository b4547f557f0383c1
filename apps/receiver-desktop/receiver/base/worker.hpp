// A named worker thread with a job queue. The event loop awaits a job's result without blocking:
// co_await worker.run(f) runs f on the worker and resumes the caller on its own loop.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receiver/base/errors.hpp"

namespace corvane {

template <class R>
struct JobSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct JobSignature<void> {
  using type = void(std::exception_ptr);
};

class Worker {
 public:
  explicit Worker(std::string name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Waits for the job that runs and joins the thread; the queued jobs do not run, and their callers
  // get RuntimeFailure "Receiver is stopping". Idempotent. Called from the loop that submits jobs.
  void shutdown();
  bool stopped() const { return stopped_; }

  // Runs f() on the worker thread; its result or exception comes back to the awaiting coroutine,
  // resumed on its own executor. RuntimeFailure "Receiver is stopping" once the worker is shutting
  // down. (Not a coroutine itself: no closure lives in a coroutine frame, which g++ 12 mishandles.)
  template <class F>
  auto run(F f) {
    using R = std::invoke_result_t<F>;
    using Signature = typename JobSignature<R>::type;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        [this](auto handler, F job) {
          if (stopped_) {
            auto ex = boost::asio::get_associated_executor(handler);
            if constexpr (std::is_void_v<R>)
              boost::asio::post(ex, [h = std::move(handler)]() mutable { h(stopping()); });
            else
              boost::asio::post(ex, [h = std::move(handler)]() mutable { h(stopping(), R{}); });
            return;
          }
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(
              io_, [this, h = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
                std::exception_ptr failure;
                auto ex = work.get_executor();
                // Queued when the shutdown began: answered without running, so no caller waits on.
                if (stopped_) {
                  if constexpr (std::is_void_v<R>)
                    boost::asio::post(ex, [h = std::move(h)]() mutable { h(stopping()); });
                  else
                    boost::asio::post(ex, [h = std::move(h)]() mutable { h(stopping(), R{}); });
                  work.reset();
                  return;
                }
                if constexpr (std::is_void_v<R>) {
                  try {
                    job();
                  } catch (...) {
                    failure = std::current_exception();
                  }
                  boost::asio::post(ex, [h = std::move(h), failure]() mutable { h(failure); });
                } else {
                  R result{};
                  try {
                    result = job();
                  } catch (...) {
                    failure = std::current_exception();
                  }
                  boost::asio::post(ex, [h = std::move(h), failure, result = std::move(result)]() mutable {
                    h(failure, std::move(result));
                  });
                }
                work.reset();
              });
        },
        boost::asio::use_awaitable, std::move(f));
  }

 private:
  static std::exception_ptr stopping() { return std::make_exception_ptr(RuntimeFailure("Receiver is stopping")); }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};  // set by the loop, read by the worker too
};

}  // namespace corvane
