/*
 * Sleeps on a condition variable guarded by one mutex. A wake sets a flag that the sleeper
 * consumes, so an early wake is kept and several merge into one.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "receiver/base/alarm.hpp"
#include "receiver/base/clock.hpp"

namespace corvane {

// The elapsed clock is the steady clock here, so a condition variable's steady wait is the sleep.
struct Alarm::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
};

Alarm::Alarm() : impl_(std::make_unique<Impl>()) {}
Alarm::~Alarm() = default;

bool Alarm::sleep_until(std::optional<double> at) {
  std::unique_lock lock(impl_->mutex);
  const auto woken = [this] { return impl_->woken; };
  if (at) {
    // The deadline is on monotonic()'s scale, so the distance left is added to the steady clock's
    // present time, rounded up against ending early.
    const auto ahead = std::chrono::duration<double>(*at - monotonic());
    const auto until = std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::nanoseconds>(ahead);
    impl_->cv.wait_until(lock, until, woken);
  } else {
    impl_->cv.wait(lock, woken);
  }
  const bool was = impl_->woken;
  impl_->woken = false;
  return was;
}

void Alarm::wake() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->woken = true;
  }
  impl_->cv.notify_all();
}

}  // namespace corvane
