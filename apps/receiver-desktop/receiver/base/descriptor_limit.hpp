// The number of files and sockets the process may hold open at once.
#pragma once

namespace corvane {

// Raises the process's own (soft) limit on open descriptors to the most the system allows it (the
// hard limit), so that connections to a side service cannot use up what the phone's connections
// need; the side services bound themselves as well. Nothing to raise on Windows, where sockets are
// handles without such a limit. Never fails: the limit stays as it was when it cannot be raised.
void raise_descriptor_limit();

}  // namespace corvane
