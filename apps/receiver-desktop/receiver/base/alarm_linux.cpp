#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "receiver/base/alarm.hpp"
#include "receiver/base/descriptor_linux.hpp"

namespace corvane {

namespace {

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

bool fallback_round() {
  ::usleep(20000);
  return false;
}

// Drains a counter descriptor (timer or event); nothing to read is fine.
bool drain(int fd) {
  std::uint64_t count = 0;
  return ::read(fd, &count, sizeof count) == sizeof count;
}

// On the elapsed clock's own clock: the boot-time one, or the monotonic one where it is missing.
int elapsed_timer() {
  int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0 && errno == EINVAL) fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  return checked(fd, "The alarm timer could not be made");
}

}  // namespace

// A timer on the elapsed clock and an event counter for wakes, polled together.
struct Alarm::Impl {
  Descriptor timer{elapsed_timer()};
  Descriptor event{checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "The alarm event could not be made")};
};

Alarm::Alarm() : impl_(std::make_unique<Impl>()) {}
Alarm::~Alarm() = default;

bool Alarm::sleep_until(std::optional<double> at) {
  itimerspec when{};
  if (at) {
    // Rounded up, so the sleep does not end a hair before `at`; zero would disarm, so never below
    // one nanosecond (a time already past fires at once).
    const double whole = std::floor(*at);
    when.it_value.tv_sec = static_cast<time_t>(whole);
    when.it_value.tv_nsec = static_cast<long>(std::ceil((*at - whole) * 1e9));
    if (when.it_value.tv_nsec >= 1000000000L) {
      ++when.it_value.tv_sec;
      when.it_value.tv_nsec -= 1000000000L;
    }
    if (*at <= 0 || (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)) when.it_value = {0, 1};
  }
  // Should the timer or the wait ever fail, the sleeper must still come round: it then sleeps one
  // short round, as if the time had come.
  if (::timerfd_settime(impl_->timer.get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) return fallback_round();
  pollfd fds[2] = {{impl_->event.get(), POLLIN, 0}, {impl_->timer.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return fallback_round();
  }
  if (fds[1].revents != 0) drain(impl_->timer.get());
  return fds[0].revents != 0 && drain(impl_->event.get());
}

void Alarm::wake() {
  const std::uint64_t one = 1;
  // A full counter (never, at one per wake) still leaves the event readable: the wake is not lost.
  (void)!::write(impl_->event.get(), &one, sizeof one);
}

}  // namespace corvane
