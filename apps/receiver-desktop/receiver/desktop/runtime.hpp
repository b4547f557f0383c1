// The network side of the window: one receiver run at a time on the thread "corvane-network", with
// an event loop of its own. The window reaches the run only by posting operations onto that loop;
// the run reports back through `events`.
//
// Created, started, stopped and commanded on the window's thread. `attach`, `detach` and every
// emission of `events` happen on the network thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "receiver/app/args.hpp"
#include "receiver/app/run.hpp"
#include "receiver/desktop/signals.hpp"

namespace corvane {

class GuardedOutput;
class TaskGroup;

// What the window shows when an operation posted onto the run fails.
inline constexpr const char* kActionFailed = "The receiver action failed. Check setup and try again.";
// How long the window waits for the network thread when the application ends.
inline constexpr std::chrono::seconds kShutdownLimit{15};

class Runtime {
 public:
  // An operation on the running receiver, started as a task of the run's loop. `cloud` is the run's
  // publisher, null when the run has none.
  using Operation = std::function<boost::asio::awaitable<void>(ReceiverServer& server, CloudPairing* cloud)>;

  // `args` is shared with the window, which changes it between runs.
  explicit Runtime(Args& args);
  // Stops the run and waits for the network thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a new run on a new network thread with a copy of `args` as it is now, unless a run is
  // alive.
  void start();
  // A run is alive: started and not yet ended.
  bool alive() const { return alive_.load(); }

  // Called by the run on its loop thread once everything exists; sets the stop event at once when
  // a stop was asked for before.
  void attach(boost::asio::io_context& loop, ReceiverServer& server, loop::Event& stop, CloudPairing* cloud);
  // Called by the run on its loop thread before it releases: forgets the run's objects, then cancels
  // the operations still running and waits for them.
  boost::asio::awaitable<void> detach();

  // Posts `operation` onto the attached loop; a failure of it emits `error` with kActionFailed.
  // Without an attached run the operation is dropped silently.
  void command(Operation operation);
  // Forgets the paired phone, disconnects it and offers a new invitation.
  void disconnect();
  // Disconnects the phone, which stays remembered and may reconnect.
  void disconnect_peer();
  // Starts and stops sharing the pairing code through the web service.
  void share();
  void unshare();
  // Replaces the game folders of the ConsolePort sync (empty: sync off).
  void sync(std::vector<std::filesystem::path> roots);
  // Asks the run to stop: at once when attached, else as soon as it attaches.
  void stop();
  // The release before sleep and after resume: the controls at once from this thread, then the
  // phone's chat cancelled and the phone disconnected on the loop.
  void pause_for_sleep();

  // Waits at most `limit` for the run to end; true when no run is alive afterwards.
  bool wait(std::chrono::milliseconds limit);
  // stop(), then wait(limit). True when the thread ended; false when it still runs, and then it has
  // been let go: it uses this object until the process ends, so the caller must not destroy it.
  bool shutdown(std::chrono::milliseconds limit);

  // Calls `inspect` with the attached run's guarded output, under the attach lock; false when no
  // run is attached.
  bool with_output(const std::function<void(GuardedOutput&)>& inspect);

  Args& args;
  Signals events;

 private:
  struct Attached {
    boost::asio::io_context* loop;
    ReceiverServer* server;
    loop::Event* stop;
    CloudPairing* cloud;
  };

  void network_main(Args copy);
  // Posts `step` onto the attached loop (the caller holds mutex_); it runs there only while the same
  // run is still attached.
  void post_locked(std::function<void(const Attached&)> step);
  // On the loop thread.
  boost::asio::awaitable<void> perform(Operation operation, Attached target);

  std::atomic<bool> alive_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<Attached> attached_;  // under mutex_
  std::uint64_t generation_ = 0;      // under mutex_: changes with every attach and detach
  bool stop_requested_ = false;       // under mutex_

  // Loop thread only: the operations started on the attached run.
  std::unique_ptr<TaskGroup> tasks_;
  bool detaching_ = false;
};

}  // namespace corvane
