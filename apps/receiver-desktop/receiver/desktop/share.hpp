// The window's share buttons as operations on the run's cloud publisher.
#pragma once

#include "receiver/desktop/runtime.hpp"

namespace corvane {

// `start` true: "Pair through ChatGPT…"; false: "Stop sharing". Notices go to the cloud line
// through `events`.
Runtime::Operation sharing(bool start, Signals& events);

}  // namespace corvane
