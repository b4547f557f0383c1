#include "receiver/cloud/callback.hpp"

#include <algorithm>
#include <set>

#include "receiver/base/ascii.hpp"
#include "receiver/base/base64.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/https/form.hpp"

namespace corvane {
namespace {

constexpr const char* kInvalidCallback = "Invalid callback.";
constexpr const char* kMismatch = "State or issuer mismatch.";
constexpr const char* kNoCode = "Sign-in was denied or returned no usable code.";
constexpr const char* kBadRequest = "Bad callback request.";

// Equality that takes as long for every mismatch of the same length: the state guards the sign-in.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bits that differ in any pair stay set, so the loop needs no early exit: "a" against "b" leaves
  // 3, and only equal texts leave 0.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The query of a checked callback: every character after the first "?", "" without one.
std::string_view checked_query(std::string_view url) {
  if (utf8::code_points(url) > kMaxCallbackCharacters) throw ValueError(kInvalidCallback);
  // A fragment, even an empty one, or a "#" anywhere else.
  if (url.find('#') != std::string_view::npos) throw ValueError(kInvalidCallback);
  // RFC 3986: the scheme runs to the first ":" that comes before any "/", "?" or "#".
  const std::size_t colon = url.find_first_of(":/?");
  if (colon == std::string_view::npos || url[colon] != ':' ||
      !ascii_iequals(url.substr(0, colon), "corvane-receiver")) {
    throw ValueError(kInvalidCallback);
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") throw ValueError(kInvalidCallback);
  rest.remove_prefix(2);
  const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  if (rest.substr(0, authority_end) != "cloud-auth") throw ValueError(kInvalidCallback);
  rest.remove_prefix(authority_end);
  const std::size_t query_start = rest.find('?');
  if (rest.substr(0, query_start) != "/callback") throw ValueError(kInvalidCallback);
  return query_start == std::string_view::npos ? std::string_view() : rest.substr(query_start + 1);
}

// Names are decoded before they are grouped, so two spellings of one name count as a repeat. For
// example, "a=1&&a=2&b" gives a the values "1" and "2", and b one empty value.
CallbackValues parse_query(std::string_view query) {
  CallbackValues values;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    const std::string_view name = field.substr(0, eq);
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    values[form_decoded(name)].push_back(form_decoded(value));
  }
  return values;
}

// A repeated name fails even when its values are equal, so there is never a choice of which one
// counts.
bool single(const CallbackValues& values, const char* name, std::string_view expected) {
  const auto it = values.find(name);
  return it != values.end() && it->second.size() == 1 && same_text(it->second.front(), expected);
}

bool header_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && header_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && header_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Serves as both the state and the PKCE verifier. PKCE requires a verifier of at least 43
// characters, so fewer random bytes would make it too short.
std::string random_text() { return base64url(random_bytes(32)); }

// Hashes the verifier's text as it is later sent, not the random bytes that text encodes.
std::string code_challenge(std::string_view verifier) { return base64url(sha256(verifier)); }

std::string authorization_url(std::string_view origin, const std::string& audience, const std::string& verifier,
                              const std::string& state) {
  // Only the challenge goes through the browser; the verifier itself is left out and follows in
  // the token exchange.
  const FormFields query = {
      {"response_type", "code"},  {"client_id", kClientId}, {"redirect_uri", kRedirectUri},
      {"scope", kScope},          {"resource", audience},   {"state", state},
      {"code_challenge_method", "S256"}, {"code_challenge", code_challenge(verifier)},
  };
  return std::string(origin) + "/api/auth/oauth2/authorize?" + form_encoded(query);
}

CallbackValues callback_values(std::string_view url, std::string_view state, std::string_view issuer) {
  CallbackValues values = parse_query(checked_query(url));
  // A callback carrying `error` still passes here when state and issuer match; callback_code is
  // what refuses it.
  if (!single(values, "state", state) || !single(values, "iss", issuer)) throw ValueError(kMismatch);
  return values;
}

std::string callback_code(std::string_view url, std::string_view state, std::string_view issuer) {
  const CallbackValues values = callback_values(url, state, issuer);
  const auto code = values.find("code");
  if (values.count("error") || code == values.end() || code->second.size() != 1 || code->second.front().empty() ||
      utf8::code_points(code->second.front()) > kMaxCodeCharacters) {
    throw ValueError(kNoCode);
  }
  return code->second.front();
}

std::size_t header_block_length(std::string_view buffered) {
  const std::size_t end = buffered.find("\r\n\r\n");
  // The bound includes the four closing bytes: an end found at 8188 returns 8192, while 8189
  // fails. Body bytes already buffered after the block are not counted.
  if (end != std::string_view::npos && end + 4 <= kMaxHeaderBlock) return end + 4;
  // Either the block is complete and too long, or it can no longer end within the bound.
  if (end != std::string_view::npos || buffered.size() >= kMaxHeaderBlock) throw ValueError(kBadRequest);
  return 0;
}

std::size_t callback_body_length(std::string_view block) {
  if (std::any_of(block.begin(), block.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
    throw ValueError(kBadRequest);
  std::set<std::string> seen;
  std::string_view length_text = "0";  // an absent content-length counts as 0
  bool first = true;
  while (!block.empty()) {
    const std::size_t crlf = block.find("\r\n");
    const std::string_view line = block.substr(0, crlf);
    block = crlf == std::string_view::npos ? std::string_view() : block.substr(crlf + 2);
    if (first) {
      if (line != kCallbackRequestLine) throw ValueError(kBadRequest);
      first = false;
      continue;
    }
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw ValueError(kBadRequest);
    std::string name = ascii_lower(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "transfer-encoding" || (name == "origin" && !value.empty())) throw ValueError(kBadRequest);
    if (name == "content-length") length_text = value;
    if (!seen.insert(std::move(name)).second) throw ValueError(kBadRequest);
  }
  if (first) throw ValueError(kBadRequest);
  std::size_t length = 0;
  if (length_text.empty()) throw ValueError(kBadRequest);
  for (char c : length_text) {
    if (c < '0' || c > '9') throw ValueError(kBadRequest);
    length = length * 10 + static_cast<std::size_t>(c - '0');
    if (length > kMaxCallbackBody) throw ValueError(kBadRequest);
  }
  if (length < 1) throw ValueError(kBadRequest);
  return length;
}

json::Object callback_body(std::string_view body) {
  json::Value value = json::parse_json(body);
  if (!value.is_object()) throw ValueError(kBadRequest);
  return std::move(value.as_object());
}

// The reply gives no reason for a refusal, and the zero length tells the client that no body
// follows.
std::string callback_reply(bool accepted) {
  return std::string("HTTP/1.1 ") + (accepted ? "200 OK" : "400 Bad Request") +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace corvane
