/*
 * Makes random bytes, SHA-256 digests, hexadecimal text and UUIDs with OpenSSL. Random values
 * start in fill_random, which throws when the generator fails, and the raw bytes behind hex and
 * UUID text are wiped after use. UUIDs are formatted by uuid_of on both paths: random_uuid draws
 * sixteen bytes per call, while UuidSource draws a batch and hands it out in pieces.
 */
#include "receiver/base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "receiver/base/errors.hpp"

namespace corvane {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

void fill_random(unsigned char* out, std::size_t count) {
  if (count > 0 && RAND_bytes(out, static_cast<int>(count)) != 1) {
    throw RuntimeFailure("The secure random generator failed");
  }
}

// Writes the high digit first and returns the position after both, ready for the next byte.
char* put_hex(char* out, unsigned char byte) {
  *out++ = kDigits[byte >> 4];
  *out++ = kDigits[byte & 0x0f];
  return out;
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  fill_random(reinterpret_cast<unsigned char*>(bytes.data()), count);
  return bytes;
}

std::string hex(std::string_view bytes) {
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (char c : bytes) out = put_hex(out, static_cast<unsigned char>(c));
  return text;
}

std::string random_hex(std::size_t count) {
  std::string bytes = random_bytes(count);
  std::string text = hex(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw RuntimeFailure("SHA-256 is unavailable.");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

namespace {

// Sixteen random bytes as a version 4 UUID.
UuidText uuid_of(unsigned char* b) {
  // Only the marked bits change, the rest stay random: 0xff becomes 0x4f here and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  UuidText text{};
  char* out = text.data();
  for (int i = 0; i < 16; ++i) {
    // Counted in bytes, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    out = put_hex(out, b[i]);
  }
  return text;
}

}  // namespace

UuidText random_uuid() {
  unsigned char b[16];
  fill_random(b, sizeof b);
  const UuidText text = uuid_of(b);
  OPENSSL_cleanse(b, sizeof b);
  return text;
}

UuidSource::~UuidSource() { OPENSSL_cleanse(batch_.data(), batch_.size()); }

UuidText UuidSource::next() {
  if (used_ == kBatch) {
    // A throw leaves used_ at kBatch, so the next call tries the refill again.
    fill_random(batch_.data(), batch_.size());  // on failure nothing is handed out
    used_ = 0;
  }
  unsigned char* b = batch_.data() + 16 * used_++;
  const UuidText text = uuid_of(b);
  OPENSSL_cleanse(b, 16);
  return text;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen ? c != '-' : !digit) return false;
  }
  return true;
}

// Takes the hyphenated form or 32 bare digits, in either letter case, and returns lowercase with
// hyphens; other lengths give none. Version and variant are not checked.
std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    if (!is_uuid_text(text)) return std::nullopt;
    for (char c : text)
      if (c != '-') digits += c;
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return std::nullopt;
    // Counted in digits here, twice the byte positions used in uuid_of.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace corvane
