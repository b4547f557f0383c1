#include "receiver/base/failures.hpp"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/loop.hpp"

namespace corvane {

namespace {

constexpr std::size_t kMaskedRun = 24;

bool token_char(char c) {
  // The cast matters: a negative char, such as a UTF-8 byte above 0x7F, is undefined input for
  // isalnum.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

}  // namespace

std::string family_text(const std::exception_ptr& failure) {
  if (loop::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ValueError& e) {
    return e.what();
  } catch (const std::system_error& e) {
    return e.what();
  } catch (const RuntimeFailure& e) {
    return e.what();
  }
}

// Read at every absorbed failure (they are rare), so a test can turn it on and off.
bool debug_failures() {
  const char* value = std::getenv("CORVANE_DEBUG");
  return value != nullptr && std::string_view(value) == "1";
}

std::string masked(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    bool digit = false;
    while (end < text.size() && token_char(text[end])) digit |= std::isdigit(static_cast<unsigned char>(text[end++])) != 0;
    if (end - i >= kMaskedRun && digit)
      out += "[masked]";
    else
      out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string absorbed(std::string_view where, std::string text) {
  if (debug_failures()) std::cerr << "corvane: " << where << ": " << masked(text) << std::endl;
  return text;
}

}  // namespace corvane
