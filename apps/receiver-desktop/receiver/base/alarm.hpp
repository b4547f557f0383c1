// A sleep until a time on the elapsed clock that another thread can cut short. The watchdog sleeps
// on it: where the elapsed clock counts system suspend, so does the sleep, and a deadline that
// passed during a suspend ends the sleep as soon as the system runs again.
#pragma once

#include <memory>
#include <optional>

namespace corvane {

class Alarm {
 public:
  // Fails with std::system_error when the system gives none of what the sleep needs.
  Alarm();
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Sleeps until monotonic() reaches `at` (with nullopt, until woken); true when woken. A wake
  // given while nobody slept ends the next sleep at once. Never fails: should the system's timer
  // fail, the sleep lasts one short round (20 ms) instead.
  bool sleep_until(std::optional<double> at);
  // Thread-safe; wakes the sleeper (or the next one).
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
