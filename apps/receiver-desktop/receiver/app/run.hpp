// One receiver run in the headless mode: serves until Ctrl+C or SIGTERM, then releases everything.
#pragma once

#include "receiver/app/args.hpp"

namespace corvane {

// Runs on a new event loop in the calling (main) thread; a failure propagates after the release.
void run(const Args& args);

}  // namespace corvane
