#include <malloc.h>

#include "receiver/base/memory.hpp"

namespace corvane {

// The C runtime's heap gives back what it can decommit.
void release_free_memory() { _heapmin(); }

}  // namespace corvane
