// Naming the calling thread, so debuggers and process listings show what each thread is for.
#pragma once

namespace corvane {

// Names the calling thread. Linux keeps at most 15 characters of a thread name, so longer names
// are cut there; failures are ignored (a name is only a diagnostic aid).
void name_this_thread(const char* name);

}  // namespace corvane
