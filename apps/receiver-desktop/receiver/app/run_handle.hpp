// What a windowed run hands the window: a thread-safe way into the running receiver. The window
// holds it by shared ownership, so it may outlive the run; once the run has closed it, every call
// is a no-op that touches nothing of the run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "receiver/link/task_group.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane {

class CloudPairing;
class GuardedOutput;
class ReceiverServer;
namespace loop {
class Event;
}

class RunHandle : public std::enable_shared_from_this<RunHandle> {
 public:
  // An operation on the running receiver, started as a task of the run's loop. `cloud` is the run's
  // publisher, null when the run has none.
  using Operation = std::function<boost::asio::awaitable<void>(ReceiverServer& server, CloudPairing* cloud)>;

  // Made by the run on its loop thread once everything exists (always owned by a shared_ptr, which
  // the steps posted onto the loop keep); the four outlive the handle's close, which the run
  // always awaits.
  RunHandle(boost::asio::io_context& loop, ReceiverServer& server, loop::Event& stop, CloudPairing* cloud);
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;

  // From any thread: starts `operation` as a task of the loop. When it fails, `failed` is called on
  // the loop thread, unless the close cut it short. Dropped once closed.
  void post(Operation operation, std::function<void()> failed);
  // From any thread: sets the stop event (at once on the loop thread, else posted onto the loop).
  // Nothing once closed.
  void stop();
  // From any thread, directly: the controls to neutral (the guarded output serialises its writers).
  // Its failure propagates; nothing once closed.
  void release_output();
  // From any thread: calls `inspect` with the run's output while it cannot close; false once closed.
  bool with_output(const std::function<void(GuardedOutput&)>& inspect);

  // On the loop thread, before the run releases what the handle points to: from here on every call
  // is a no-op, and the operations still running are cancelled and waited for. Afterwards the handle
  // holds nothing of the loop, so it may outlive it.
  boost::asio::awaitable<void> close();

 private:
  // Whether the handle is still open (on the loop thread, for a step that was posted earlier).
  bool open() const;
  // Posts `step` onto the loop while open (the caller holds mutex_); it runs only if still open then.
  void post_locked(std::function<void()> step);
  boost::asio::awaitable<void> perform(Operation operation, std::function<void()> failed);

  boost::asio::io_context& loop_;
  ReceiverServer& server_;
  loop::Event& stop_;
  CloudPairing* cloud_;

  mutable std::mutex mutex_;
  bool open_ = true;  // under mutex_; cleared only on the loop thread
  // Loop thread only: the operations started through the handle; gone with the close.
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace corvane
