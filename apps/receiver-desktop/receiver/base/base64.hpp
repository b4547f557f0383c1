// Base64 text of bytes, in the two forms the receiver sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string base64(std::string_view bytes);

// base64url (RFC 4648 section 5) without the trailing '=' characters.
std::string base64url(std::string_view bytes);

// The bytes of base64url text, with or without its trailing '=' characters; nullopt for text that
// is not base64url (another alphabet, a misplaced '=', a length no encoding has, stray bits).
std::optional<std::string> base64url_decoded(std::string_view text);

}  // namespace corvane
