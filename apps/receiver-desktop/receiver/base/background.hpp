// Short-lived work off the event loop: HTTPS calls, opening the browser, writing a small file,
// rendering an image. The loop awaits each job; cancelling the awaiting coroutine ends the wait at
// once, while the job itself runs to its end on its thread and its result is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "receiver/base/loop.hpp"

namespace corvane {

class Background {
 public:
  explicit Background(std::size_t threads = 4) : pool_(threads) {}
  // Tells the jobs that the pool is going (stopping()) and waits for those running or queued.
  ~Background() {
    stopping_->store(true);
    pool_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // True in a job of a pool that is being destroyed: nobody awaits its result any more, so a job
  // that can wait long (an HTTPS exchange with a slow server) ends early. False outside jobs.
  static bool stopping() {
    const std::atomic<bool>* flag = current_flag();
    return flag && flag->load();
  }

  // Runs f() on a pool thread and returns its result (or raises its failure) on the awaiting
  // coroutine's own executor, as Worker::run does. Raises loop::Cancelled when that coroutine is
  // cancelled. The job is copied, so the caller's object need not outlive a cancellation. (Not a
  // coroutine itself: no closure lives in a coroutine frame, which g++ 12 mishandles.)
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    return run_job(std::function<std::invoke_result_t<F&>()>(std::move(f)));
  }

  // Runs job() on a pool thread with nobody awaiting it: the job hands on its own result, and a
  // failure it lets out is dropped.
  void post(std::function<void()> job) {
    boost::asio::post(pool_, [job = std::move(job), stopping = stopping_] {
      const JobFlag flag(*stopping);
      try {
        job();
      } catch (...) {  // nobody to hand it to
      }
    });
  }

 private:
  template <class R>
  boost::asio::awaitable<R> run_job(std::function<R()> job) {
    auto outcome = std::make_shared<Outcome<R>>(co_await boost::asio::this_coro::executor);
    boost::asio::post(pool_, [outcome, job, stopping = stopping_]() mutable {
      const JobFlag flag(*stopping);
      try {
        if constexpr (std::is_void_v<R>) {
          job();
        } else {
          outcome->value.emplace(job());
        }
      } catch (...) {
        outcome->failure = std::current_exception();
      }
      // Handed over whole, so the last reference (and the loop's timer inside) ends on the loop.
      auto executor = outcome->executor;
      boost::asio::post(executor, [outcome = std::move(outcome)] { outcome->done.set(); });
    });
    co_await outcome->done.wait();
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
  }

  static const std::atomic<bool>*& current_flag() {
    static thread_local const std::atomic<bool>* flag = nullptr;
    return flag;
  }
  // The pool's flag, seen through stopping() for the length of one job on its thread.
  struct JobFlag {
    explicit JobFlag(const std::atomic<bool>& flag) { current_flag() = &flag; }
    ~JobFlag() { current_flag() = nullptr; }
    JobFlag(const JobFlag&) = delete;
    JobFlag& operator=(const JobFlag&) = delete;
  };

  template <class R>
  struct Outcome {
    explicit Outcome(boost::asio::any_io_executor ex) : executor(ex), done(ex) {}
    boost::asio::any_io_executor executor;
    loop::Event done;  // set on the loop once the job has ended
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr failure;
  };

  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  boost::asio::thread_pool pool_;
};

}  // namespace corvane
