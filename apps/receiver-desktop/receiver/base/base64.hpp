// Base64 text of bytes, in the two forms the receiver sends.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string base64(std::string_view bytes);

// base64url (RFC 4648 section 5) without the trailing '=' characters.
std::string base64url(std::string_view bytes);

// Standard or URL-safe base64, padded or not; ValueError on anything else.
std::string base64_decode(std::string_view text);

}  // namespace corvane
