// ASCII case, for names that compare without regard to case (HTTP header names, URI schemes, file
// names of known programs): only A-Z change; every other byte, UTF-8 included, stays as it is.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace corvane {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace corvane
