/*
 * Draws secret bytes from OpenSSL and spells bytes as lowercase hexadecimal; random_hex() chains
 * the two.
 */
#include "receiver/base/secure_random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string_view>

#include "receiver/base/errors.hpp"

namespace corvane {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw RuntimeFailure("The secure random generator failed");
  }
  return bytes;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // The high half goes first, so byte 0x3A becomes "3a".
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return text;
}

std::string random_hex(std::size_t count) {
  std::string bytes = random_bytes(count);
  std::string text = hex(bytes);
  // The raw bytes are wiped before their memory is released; the returned text still carries the
  // same secret.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

}  // namespace corvane
