// What the two systems' halves of the stamped read share (file_stamp.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::platform {

// Reads a file announced as `expected` bytes into one buffer of that size and one byte more, which
// shows a file that grew while it was read (or one over the limit) without a second read; at most
// `limit` + 1 bytes in all. `read_some(buffer, room)` returns the bytes it read, 0 at the end, and
// raises the system's failure itself.
std::string read_sized(std::size_t expected, std::size_t limit,
                       const std::function<std::size_t(char* buffer, std::size_t room)>& read_some);

}  // namespace corvane::platform
