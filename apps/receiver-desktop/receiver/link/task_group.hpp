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
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` as a child of the group.
  void spawn(boost::asio::awaitable<void> body);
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
