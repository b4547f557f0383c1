#include "receiver/desktop/power.hpp"

namespace corvane {

// No suspend watcher on these systems: the guarded output's deadline is the guard.
void PowerMonitor::install() {}

void PowerMonitor::close() {}

}  // namespace corvane
