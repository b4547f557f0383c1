// The form encoding of requests and URLs, and the decoding of a callback's query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "application/x-www-form-urlencoded": the pairs in order as name=value joined by "&"; a space
// becomes "+", every byte other than an ASCII letter, a digit, "_", ".", "-" or "~" becomes "%"
// and two upper-case hexadecimal digits.
std::string form_encoded(const FormFields& fields);

// One name or value of a query: "+" is a space and percent escapes are decoded; the bytes are then
// read as UTF-8, an invalid sequence becoming U+FFFD. A "%" without two hexadecimal digits stays
// as it is.
std::string form_decoded(std::string_view text);

}  // namespace corvane
