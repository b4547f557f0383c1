// A group of child coroutines on one event loop, after the task group of Boost.Beast's advanced
// coroutine server: it starts the children, cancels them together and waits for them; a child's
// failure is kept until collect() raises it (a child that ended by its cancellation has not failed).
// Loop thread only.
#pragma once

#include <cstddef>
#include <exception>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "receiver/base/loop.hpp"

namespace corvane {

class TaskGroup {
  struct Child;

 public:
  // One child, to cancel it alone. Empty by default; cancelling an empty or ended one does nothing.
  class Task {
   public:
    Task() = default;
    void cancel() const;
    bool ended() const;

   private:
    friend class TaskGroup;
    explicit Task(std::shared_ptr<Child> child) : child_(std::move(child)) {}
    std::shared_ptr<Child> child_;
  };

  explicit TaskGroup(boost::asio::any_io_executor executor);
  // Cancels the children still running: none goes on for an owner that is gone. Their ends touch
  // only what they share with the group, so they may come after it.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` as a child of the group. Children that ended without a failure are forgotten here.
  Task spawn(boost::asio::awaitable<void> body);
  // Children that have not ended yet.
  std::size_t running() const;
  // Forgets the children that have ended; raises the failure of the first of them that failed.
  void collect();
  // Asks every running child to stop (terminal cancellation).
  void cancel();
  // Returns once every child has ended. Not cancellable on purpose: a clean-up must see its
  // children end.
  boost::asio::awaitable<void> wait();

 private:
  struct Child {
    boost::asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr failure;
    void cancel() {
      if (!done) signal.emit(boost::asio::cancellation_type::terminal);
    }
  };
  struct Shared {
    explicit Shared(boost::asio::any_io_executor executor) : ended(std::move(executor)) {}
    loop::Signal ended;  // a child ended
    std::size_t running = 0;
  };

  boost::asio::any_io_executor executor_;
  // The completion of a child outlives nothing of the group: both hold the shared parts.
  std::shared_ptr<Shared> shared_;
  std::list<std::shared_ptr<Child>> children_;
};

}  // namespace corvane
