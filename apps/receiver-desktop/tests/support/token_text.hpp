// Text checks shared by the pairing tests: tokens, PINs and fingerprints are 64 hex characters.
#pragma once

#include <string>

namespace corvane::testing {

// 64 lowercase hexadecimal characters.
inline bool is_token_text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace corvane::testing
