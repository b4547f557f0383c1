/*
 * Reads the standard library's steady and system clocks as seconds in doubles, fractions included.
 */
#include "receiver/base/clock.hpp"

#include <chrono>

namespace corvane {

double steady() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace corvane
