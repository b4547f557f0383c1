#include <malloc.h>

#include <mutex>

#include "receiver/base/memory.hpp"

namespace corvane {

// glibc keeps freed memory in its arenas; a trim hands the free pages back, inside the heap too.
// But the trim cannot reach the top of a thread's heap, and glibc raises its mapping threshold to
// the size of every large block freed, so that the next blocks of that size (the store's text,
// read again) come from a heap and stay there. Setting the threshold once, at glibc's own starting
// value, keeps every large block mapped on its own and unmapped as soon as it is freed.
void release_free_memory() {
  static std::once_flag fixed;
  std::call_once(fixed, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
  malloc_trim(0);
}

}  // namespace corvane
