#include "receiver/output/output.hpp"

#include <algorithm>
#include <utility>

#include "receiver/base/errors.hpp"
#include "receiver/base/thread_name.hpp"

namespace corvane {

namespace {

constexpr double kWatchdogRoundSeconds = 0.02;

// True when `clock` is the default elapsed clock itself, whose seconds are real seconds.
bool real_time(const Clock& clock) {
  const auto* target = clock.target<double (*)()>();
  return target != nullptr && *target == &monotonic;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {  // a backend may throw anything; only its text is wanted here
    return "Unknown device failure";
  }
}

}  // namespace

GuardedOutput::GuardedOutput(std::unique_ptr<Backend> backend, Clock clock)
    : backend_(std::move(backend)), clock_(std::move(clock)), real_clock_(real_time(clock_)) {
  // The first report goes straight to the device: a device that cannot take it is closed and the
  // run does not start. If the close fails too, its failure is the one that propagates.
  try {
    backend_->write(kNeutralState);
  } catch (...) {  // whatever the device raised is rethrown unchanged
    backend_->close();
    throw;
  }
  try {
    alarm_.emplace();
    watchdog_ = std::thread([this] { watchdog(); });
  } catch (const std::system_error&) {
    // No watchdog means no deadline guard: do not leave the device open without one.
    backend_->close();
    throw;
  }
}

GuardedOutput::~GuardedOutput() {
  try {
    close();
  } catch (...) {  // a destructor cannot report; close() callers see the failure themselves
  }
}

void GuardedOutput::write_locked(const State& state) {
  try {
    backend_->write(state);
    return;
  } catch (...) {  // any failure of the device ends its use, whatever its type
    cause_ = std::current_exception();
  }
  error_ = describe(cause_);
  deadline_ = 0;
  generation_.fetch_add(1);
  try {
    backend_->close();
  } catch (...) {  // the device is given up either way; the write's failure is the one recorded
  }
  closed_ = true;
  throw RuntimeFailure("Virtual gamepad report failed; the device was closed");
}

bool GuardedOutput::apply(const State& state, double deadline, std::uint64_t generation) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (error_) {
      try {
        std::rethrow_exception(cause_);
      } catch (...) {  // only to nest the recorded failure as the cause
        std::throw_with_nested(RuntimeFailure("Native output failed"));
      }
    }
    // After close() the device is gone: nothing may reach it, and no deadline may be armed that no
    // watchdog would ever withdraw. Written as !(deadline > now) so a NaN deadline is refused too.
    if (closed_ || generation != generation_.load() || !(deadline > clock_())) return false;
    write_locked(state);
    deadline_ = deadline;
    // A watchdog asleep with nothing armed, or a deadline before its planned check: wake it so it
    // plans for this one. While armed, the protocol's deadlines lie 0.3 s ahead, beyond any planned
    // check, so only the first frame after a release wakes it.
    wake = idle_ || (real_clock_ && deadline < wake_at_);
    idle_ = false;
  }
  if (wake) wake_watchdog();
  return true;
}

void GuardedOutput::release() {
  std::lock_guard lock(mutex_);
  if (!closed_) write_locked(kNeutralState);
  deadline_ = 0;
  generation_.fetch_add(1);
}

void GuardedOutput::expire() {
  std::lock_guard lock(mutex_);
  if (closed_ || deadline_ == 0 || clock_() < deadline_) return;
  write_locked(kNeutralState);
  deadline_ = 0;
  generation_.fetch_add(1);
}

void GuardedOutput::close() {
  // Stop and join without the output's lock, so a watchdog inside expire() finishes first. The
  // thread object is taken under the stop mutex so that two closing threads never join it twice.
  std::thread watchdog;
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
    watchdog = std::move(watchdog_);
  }
  if (alarm_) alarm_->wake();
  if (watchdog.joinable()) watchdog.join();

  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;  // set first: a failing close still counts as the one close
  backend_->close();
}

double GuardedOutput::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

std::optional<std::string> GuardedOutput::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool GuardedOutput::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<double> GuardedOutput::next_wake() {
  std::lock_guard lock(mutex_);
  // Nothing armed: nothing can expire until apply arms a deadline, and apply wakes the watchdog.
  idle_ = deadline_ == 0;
  if (idle_) return std::nullopt;
  if (!real_clock_) return monotonic() + kWatchdogRoundSeconds;
  // The deadline itself: a later apply only moves it on (this wake then finds nothing to do and
  // plans again), an earlier one wakes the watchdog. The alarm counts suspend as the clock does, so
  // a deadline that passed during a suspend is met as soon as the system runs again.
  wake_at_ = deadline_;
  return deadline_;
}

void GuardedOutput::wake_watchdog() { alarm_->wake(); }

// Each round sleeps until the next check (or a wake from apply or close), then expires; with
// nothing armed it sleeps until woken. The plan is made under the output's lock and the sleep
// without it; a wake that comes between the two ends the sleep at once.
void GuardedOutput::watchdog() {
  name_this_thread("corvane-watchdog");
  try {
    for (;;) {
      const auto wake = next_wake();
      alarm_->sleep_until(wake);
      if (stop_.load()) return;
      expire();
    }
  } catch (...) {  // the thread's outermost frame: the failure is recorded, the next apply reports it
  }
}

}  // namespace corvane
