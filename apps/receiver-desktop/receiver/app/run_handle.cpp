#include "receiver/app/run_handle.hpp"

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "receiver/base/loop.hpp"
#include "receiver/link/server.hpp"
#include "receiver/output/output.hpp"

namespace corvane {

namespace asio = boost::asio;

RunHandle::RunHandle(asio::io_context& loop, ReceiverServer& server, loop::Event& stop, CloudPairing* cloud)
    : loop_(loop),
      server_(server),
      stop_(stop),
      cloud_(cloud),
      tasks_(std::make_unique<TaskGroup>(loop.get_executor())) {}

bool RunHandle::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void RunHandle::post_locked(std::function<void()> step) {
  if (!open_) return;
  // Closed by the time it runs: the run is releasing, and the step is dropped.
  asio::post(loop_, [self = shared_from_this(), step = std::move(step)] {
    if (self->open()) step();
  });
}

void RunHandle::post(Operation operation, std::function<void()> failed) {
  std::lock_guard lock(mutex_);
  post_locked([this, operation = std::move(operation), failed = std::move(failed)]() mutable {
    tasks_->collect();  // forgets the ended ones; perform() never fails
    tasks_->spawn(perform(std::move(operation), std::move(failed)));
  });
}

asio::awaitable<void> RunHandle::perform(Operation operation, std::function<void()> failed) {
  bool failure = false;
  try {
    asio::awaitable<void> work = operation(server_, cloud_);
    co_await std::move(work);
  } catch (const std::exception&) {  // whatever the failure, the user's action did not happen
    failure = true;
  }
  // An operation cut short because the run is releasing is no failure of the user's action.
  if (failure && open() && failed) failed();
}

void RunHandle::stop() {
  std::lock_guard lock(mutex_);
  if (open_ && loop_.get_executor().running_in_this_thread()) {
    stop_.set();
  } else {
    post_locked([this] { stop_.set(); });
  }
}

void RunHandle::release_output() {
  std::lock_guard lock(mutex_);  // the close waits: the output stays open meanwhile
  if (open_) server_.output().release();
}

bool RunHandle::with_output(const std::function<void(GuardedOutput&)>& inspect) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  inspect(server_.output());
  return true;
}

asio::awaitable<void> RunHandle::close() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  if (!tasks_) co_return;
  tasks_->cancel();
  co_await tasks_->wait();
  tasks_.reset();
}

}  // namespace corvane
