#include <time.h>

#include "receiver/base/clock.hpp"

namespace corvane {

// The boot-time clock keeps counting while the system is suspended.
double monotonic() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  return steady();
}

}  // namespace corvane
