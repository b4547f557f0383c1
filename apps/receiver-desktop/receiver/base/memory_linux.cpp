#include <malloc.h>

#include "receiver/base/memory.hpp"

namespace corvane {

// glibc keeps freed memory in its arenas; a trim hands the free pages back, inside the heap too.
void release_free_memory() { malloc_trim(0); }

}  // namespace corvane
