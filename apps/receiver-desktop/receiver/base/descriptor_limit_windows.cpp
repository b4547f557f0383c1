#include "receiver/base/descriptor_limit.hpp"

namespace corvane {

// Sockets and files are kernel handles here, bounded only by the system's memory.
void raise_descriptor_limit() {}

}  // namespace corvane
