#include "receiver/link/task_group.hpp"

#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane {

namespace asio = boost::asio;

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(executor), shared_(std::make_shared<Shared>(executor)) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::Task::cancel() const {
  if (child_) child_->cancel();
}

bool TaskGroup::Task::ended() const { return !child_ || child_->done; }

TaskGroup::Task TaskGroup::spawn(asio::awaitable<void> body) {
  std::erase_if(children_, [](const std::shared_ptr<Child>& child) { return child->done && !child->failure; });
  auto child = std::make_shared<Child>();
  children_.push_back(child);
  ++shared_->running;
  auto on_end = [child, shared = shared_](std::exception_ptr failure) {
    // A child that ended by its cancellation has not failed.
    if (!loop::is_cancellation(failure)) child->failure = failure;
    child->done = true;
    --shared->running;
    shared->ended.notify();
  };
  asio::co_spawn(executor_, std::move(body), asio::bind_cancellation_slot(child->signal.slot(), std::move(on_end)));
  return Task(std::move(child));
}

std::size_t TaskGroup::running() const { return shared_->running; }

void TaskGroup::collect() {
  std::exception_ptr failure;
  std::erase_if(children_, [&](const std::shared_ptr<Child>& child) {
    if (!child->done) return false;
    if (child->failure && !failure) failure = child->failure;
    return true;
  });
  if (failure) std::rethrow_exception(failure);
}

void TaskGroup::cancel() {
  for (auto& child : children_) child->cancel();
}

asio::awaitable<void> TaskGroup::wait() {
  auto shared = shared_;
  // Once a coroutine is cancelled, Asio raises at its every later co_await: turned off here, so a
  // cancelled waiter goes on waiting, and restored on the way out.
  const bool raising = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (shared->running > 0) {
    bool interrupted = false;
    try {
      co_await shared->ended.wait();
    } catch (const std::system_error&) {  // the waiter itself was cancelled: keep waiting
      interrupted = true;
    }
    if (interrupted) co_await asio::this_coro::reset_cancellation_state();
  }
  co_await asio::this_coro::throw_if_cancelled(raising);
}

}  // namespace corvane
