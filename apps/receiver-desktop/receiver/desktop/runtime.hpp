// The network side of the window: the network thread (RunThread, one receiver run at a time on
// "corvane-network") with its reports turned into the queued signals of `events`. The window reaches
// the run only through the run's handle: operations posted onto its loop, and the release before
// sleep.
//
// Created, started, stopped and commanded on the window's thread; `events` is emitted from the
// network thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "receiver/app/args.hpp"
#include "receiver/app/run_thread.hpp"
#include "receiver/desktop/signals.hpp"

namespace corvane {

class GuardedOutput;

// How long the window waits for the network thread when the application ends.
inline constexpr std::chrono::seconds kShutdownLimit{15};

class Runtime {
 public:
  using Operation = RunHandle::Operation;

  // `args` is shared with the window, which changes it between runs.
  explicit Runtime(Args& args);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a new run on a new network thread with a copy of `args` as it is now, unless a run is
  // alive.
  void start() { thread_.start(); }
  // A run is alive: started and not yet ended.
  bool alive() const { return thread_.alive(); }

  // Posts `operation` onto the attached run's loop; a failure of it emits `error` with
  // kActionFailed. Without an attached run the operation is dropped silently.
  void command(Operation operation) { thread_.command(std::move(operation)); }
  // Forgets the paired phone, disconnects it and offers a new invitation.
  void disconnect() { thread_.disconnect(); }
  // Disconnects the phone, which stays remembered and may reconnect.
  void disconnect_peer() { thread_.disconnect_peer(); }
  // Starts and stops sharing the pairing code through the web service.
  void share() { thread_.share(); }
  void unshare() { thread_.unshare(); }
  // Replaces the game folders of the ConsolePort sync (empty: sync off).
  void sync(std::vector<std::filesystem::path> roots) { thread_.sync(std::move(roots)); }
  // Asks the run to stop: at once when attached, else as soon as it attaches.
  void stop() { thread_.stop(); }
  // The release before sleep and after resume: the controls at once from this thread, then the
  // phone's chat cancelled and the phone disconnected on the loop.
  void pause_for_sleep() { thread_.pause_for_sleep(); }

  // Waits at most `limit` for the run to end; true when no run is alive afterwards.
  bool wait(std::chrono::milliseconds limit) { return thread_.wait(limit); }
  // stop(), then wait(limit). True when the thread ended; false when it still runs, and then it has
  // been let go with what it uses and no longer reaches `events` (RunThread::shutdown): this object
  // may be destroyed.
  bool shutdown(std::chrono::milliseconds limit) { return thread_.shutdown(limit); }

  // Calls `inspect` with the attached run's guarded output while it cannot close; false when no run
  // is attached.
  bool with_output(const std::function<void(GuardedOutput&)>& inspect) {
    return thread_.with_output(inspect);
  }

  Args& args;
  Signals events;

 private:
  // After `events`: destroyed first, so no report reaches `events` once it is gone.
  RunThread thread_;
};

}  // namespace corvane
