// Secret random values: tokens, temporary names, serial numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// `count` bytes from OpenSSL's cryptographically secure generator. Raises RuntimeFailure when the
// generator cannot deliver.
std::string random_bytes(std::size_t count);

// `count` secure random bytes as 2 * count lowercase hexadecimal characters.
std::string random_hex(std::size_t count);

// Lowercase hexadecimal text of arbitrary bytes.
std::string hex(std::string_view bytes);

}  // namespace corvane
