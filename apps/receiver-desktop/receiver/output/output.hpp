// The virtual controller's backend interface, the memory backend and the guarded output.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "receiver/base/alarm.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/output/state.hpp"

namespace corvane {

// A device writer. The guarded output calls it only under its lock, and close() at most once.
class Backend {
 public:
  virtual ~Backend() = default;
  // Puts the whole state on the device as one report; raises on any failure.
  virtual void write(const State& state) = 0;
  // Writes kNeutralState, then releases the device (even when that write failed).
  virtual void close() = 0;
};

// The dry-run backend: remembers the last state. Never fails.
class MemoryOutput : public Backend {
 public:
  State state = kNeutralState;
  void write(const State& s) override { state = s; }
  void close() override { state = kNeutralState; }
};

// The native backend for the running system; fails with RuntimeFailure (the cause nested).
std::unique_ptr<Backend> native_output();

class GuardedOutput {
 public:
  // Writes kNeutralState through the backend and starts the watchdog "corvane-watchdog".
  explicit GuardedOutput(std::unique_ptr<Backend> backend, Clock clock = monotonic);
  ~GuardedOutput();
  GuardedOutput(const GuardedOutput&) = delete;
  GuardedOutput& operator=(const GuardedOutput&) = delete;

  // Writes the state when `generation` is current and `deadline` lies in the future, arming it.
  bool apply(const State& state, double deadline, std::uint64_t generation);
  // Writes kNeutralState (unless closed), disarms the deadline, starts a new generation.
  void release();
  // Withdraws the state once the armed deadline has passed. Called by the watchdog.
  void expire();
  // Stops the watchdog and closes the backend once.
  void close();

  std::uint64_t generation() const { return generation_.load(); }
  // For inspection (the self-test reads MemoryOutput::state); take the lock via with_backend
  // when the watchdog may be writing.
  Backend& backend() { return *backend_; }
  template <class F>
  auto with_backend(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*backend_);
  }
  double deadline() const;
  std::optional<std::string> error() const;
  bool closed() const;

 private:
  // The one path of every report: on failure records it, closes the device and raises.
  void write_locked(const State& state);
  void watchdog();
  // When the watchdog next checks, on the elapsed clock: at the armed deadline when the clock is the
  // real elapsed clock (recorded in wake_at_), else one round from now; nullopt while nothing is
  // armed.
  std::optional<double> next_wake();
  // Wakes the watchdog so it plans again (apply armed a deadline before its planned wake).
  void wake_watchdog();

  std::unique_ptr<Backend> backend_;
  Clock clock_;
  mutable std::mutex mutex_;
  double deadline_ = 0;
  std::atomic<std::uint64_t> generation_{0};
  std::optional<std::string> error_;
  std::exception_ptr cause_;  // the backend's original failure, nested into "Native output failed"
  bool closed_ = false;
  // The watchdog may sleep until the deadline only on the real clock: an injected clock has no
  // relation to real time, so there the fixed round stays.
  const bool real_clock_;
  double wake_at_ = 0;  // on clock_: when the watchdog will next check (under mutex_)
  bool idle_ = false;   // under mutex_: the watchdog sleeps until woken, nothing being armed
  // The watchdog's sleep; apply and close cut it short. Made once the first report is out.
  std::optional<Alarm> alarm_;
  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;  // hands the thread object to exactly one closer
  std::thread watchdog_;
};

}  // namespace corvane
