// A named worker thread with a job queue. The event loop awaits a job's result without blocking:
// co_await worker.run(f) runs f on the worker and resumes the caller on its own loop.
#pragma once

#include <exception>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receiver/errors.hpp"

namespace corvane {

class Worker {
 public:
  explicit Worker(std::string name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Waits for the job that runs, drops the queued ones and joins the thread. Idempotent.
  void shutdown();
  bool stopped() const { return stopped_; }

  // Runs f() on the worker thread; its result or exception comes back to the awaiting coroutine.
  // RuntimeFailure "Receiver is stopping" once the worker has shut down.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
    using R = std::invoke_result_t<F>;
    if (stopped_) throw RuntimeFailure("Receiver is stopping");
    co_return co_await boost::asio::co_spawn(
        io_, [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace corvane
