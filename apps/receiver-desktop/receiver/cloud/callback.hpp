// Browser sign-in without I/O: the random texts, the authorization URL, the checks of the callback
// URI and the parser of the loopback exchange that carries it. Pure functions; every failure is a
// ValueError whose text is never shown (the listener answers with a status only).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"

namespace corvane {

inline constexpr const char* kRedirectUri = "corvane-receiver://cloud-auth/callback";
inline constexpr const char* kClientId = "corvane-receiver";
inline constexpr const char* kScope = "openid pairing:manage";
inline constexpr std::size_t kMaxCallbackCharacters = 8192;
inline constexpr std::size_t kMaxCodeCharacters = 4096;

// The loopback exchange.
inline constexpr const char* kCallbackPath = "/oauth/callback";
inline constexpr const char* kCallbackRequestLine = "POST /oauth/callback HTTP/1.1";
inline constexpr std::size_t kListenerBuffer = 16384;
inline constexpr std::size_t kMaxHeaderBlock = 8192;
inline constexpr std::size_t kMaxCallbackBody = 12288;

// 32 secure random bytes as base64url without padding: 43 characters of A-Z, a-z, 0-9, "-", "_".
std::string random_text();

// The S256 code challenge of a PKCE verifier: base64url of SHA-256 of its bytes, without padding.
std::string code_challenge(std::string_view verifier);

// origin + "/api/auth/oauth2/authorize?" + the eight parameters (response_type, client_id,
// redirect_uri, scope, resource, state, code_challenge_method, code_challenge), form-encoded.
std::string authorization_url(std::string_view origin, const std::string& audience, const std::string& verifier,
                              const std::string& state);

// Every name of the callback's query with its values in order of appearance.
using CallbackValues = std::map<std::string, std::vector<std::string>>;

// Checks a callback URI: at most 8192 characters; scheme corvane-receiver in any case, authority
// exactly "cloud-auth", path exactly "/callback", no "#" anywhere (ValueError "Invalid callback.");
// then exactly one `state` equal to `state` and exactly one `iss` equal to `issuer` (ValueError
// "State or issuer mismatch.").
CallbackValues callback_values(std::string_view url, std::string_view state, std::string_view issuer);

// callback_values, then no `error` at all and exactly one `code` of 1 to 4096 characters (ValueError
// "Sign-in was denied or returned no usable code.").
std::string callback_code(std::string_view url, std::string_view state, std::string_view issuer);

// The listener's request, in the order it reads it. Each failure is a ValueError.
//
// The length of the header block through its empty line (CR LF CR LF) when `buffered` holds it
// whole, 0 when more bytes are needed. Fails once the block is over 8192 bytes.
std::size_t header_block_length(std::string_view buffered);
// Checks a complete header block and returns the body length it announces: ASCII only, the exact
// request line, "name: value" lines (names lower-cased, not trimmed; no name twice), no `origin`
// with a value, no `transfer-encoding`, and a `content-length` of decimal digits from 1 to 12288.
std::size_t callback_body_length(std::string_view block);
// The body as a JSON object (ordinary reader).
json::Object callback_body(std::string_view body);

// The listener's reply for a status ("200 OK" or "400 Bad Request"), without a body.
std::string callback_reply(bool accepted);

}  // namespace corvane
