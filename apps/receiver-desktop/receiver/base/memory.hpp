// Giving memory back to the operating system.
#pragma once

namespace corvane {

// Returns the allocator's free memory to the system where the allocator keeps it otherwise (after
// a burst of short-lived connections, or a large file read, for example); from the first call on,
// a large block is returned as soon as it is freed. Cheap enough to call after each burst; never
// fails.
void release_free_memory();

}  // namespace corvane
