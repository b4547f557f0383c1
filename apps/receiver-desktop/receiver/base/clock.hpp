// Clocks, in seconds as doubles. Every class that reads time takes a Clock, so tests drive time by
// hand instead of sleeping.
#pragma once

#include <functional>

namespace corvane {

using Clock = std::function<double()>;

// The elapsed clock: keeps counting through system suspend (CLOCK_BOOTTIME on Linux). Deadlines,
// leases, session time-outs, the datagram rate window and the store's lock wait use it.
double monotonic();

// The ordinary monotonic clock (does not count suspend): chat limits, icon budget, probe waits.
double steady();

// Wall-clock seconds since the Unix epoch: invitation expiry, snapshot age, web-service times.
double wall();

}  // namespace corvane
