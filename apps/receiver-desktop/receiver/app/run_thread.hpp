// The windowed mode's network side without the window: one receiver run at a time on the thread
// "corvane-network", with an event loop of its own. The window's `Runtime` wraps it and turns its
// reports into queued signals.
//
// Created, started, waited for and shut down on one thread (the window's); command, stop,
// pause_for_sleep and with_output are safe from any thread. The reports are called on the network
// thread (and on the starting one when a thread cannot be started), never once the RunThread is
// gone or has let its thread go.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "receiver/app/args.hpp"
#include "receiver/app/run.hpp"
#include "receiver/app/run_handle.hpp"
#include "receiver/base/json.hpp"

namespace corvane {

// What the window shows when an operation posted onto the run fails.
inline constexpr const char* kActionFailed = "The receiver action failed. Check setup and try again.";

// What a run tells its owner; every member may be empty.
struct RunReports {
  std::function<void(const std::string& link)> invitation;  // "" when no invitation is current
  std::function<void(const json::Value& record)> status;    // only records that show something new
  std::function<void(const std::string& text)> cloud;
  std::function<void(const std::string& text)> notice;
  std::function<void(const std::string& text)> error;  // a run failed, or an operation did
  std::function<void()> finished;                      // a run has ended (after `error`, when it failed)
};

class RunThread {
 public:
  // Performs one windowed run; `run` by default, a stand-in in tests.
  using Perform = std::function<void(const Args& args, WindowHooks& hooks)>;

  // `args` is shared with the window, which changes it between runs.
  RunThread(Args& args, RunReports reports, Perform perform = default_perform());
  // Mutes the reports, stops the run and waits for the network thread, unless shutdown() let it go.
  ~RunThread();
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  static Perform default_perform();

  // Starts a new run on a new network thread with a copy of `args` as it is now, unless a run is
  // alive.
  void start();
  // A run is alive: started and not yet ended.
  bool alive() const;

  // Starts `operation` on the attached run; a failure of it reports `error` with kActionFailed.
  // Without an attached run it is dropped silently.
  void command(RunHandle::Operation operation);
  // Forgets the paired phone, disconnects it and offers a new invitation.
  void disconnect();
  // Disconnects the phone, which stays remembered and may reconnect.
  void disconnect_peer();
  // Starts and stops sharing the pairing code through the web service (the publisher's start and
  // stop); a run without a publisher reports so on `cloud`.
  void share();
  void unshare();
  // Replaces the game folders of the ConsolePort sync (empty: sync off).
  void sync(std::vector<std::filesystem::path> roots);
  // Asks the run to stop: at once when attached, else as soon as it attaches.
  void stop();
  // The release before sleep and after resume: the controls at once from this thread (a failure of
  // that is ignored), then the phone's chat cancelled and the phone disconnected on the loop.
  void pause_for_sleep();
  // Calls `inspect` with the attached run's guarded output; false when no run is attached.
  bool with_output(const std::function<void(GuardedOutput&)>& inspect);

  // Waits at most `limit` for the run to end; true when no run is alive afterwards.
  bool wait(std::chrono::milliseconds limit);
  // stop(), then wait(limit). True when the thread ended and was joined. False when it still runs:
  // then it is let go (detached), keeping by shared ownership all it still uses, and with the
  // reports muted; this object may be destroyed at once, and the thread finishes its release (the
  // output neutral and closed, the lock released) unless the process ends first. Joining instead
  // would hang the application's exit on a run that does not end.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  struct State;
  static void network_main(const std::shared_ptr<State>& state, const Perform& perform, const Args& copy);
  // The attached run's handle, or null.
  std::shared_ptr<RunHandle> handle() const;

  Args& args_;
  Perform perform_;
  // Shared with the network thread, which may outlive this object (see shutdown).
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvane
