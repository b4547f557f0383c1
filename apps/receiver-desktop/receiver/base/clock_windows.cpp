#include "receiver/base/clock.hpp"

namespace corvane {

// The elapsed clock is the ordinary monotonic clock on Windows.
double monotonic() { return steady(); }

}  // namespace corvane
