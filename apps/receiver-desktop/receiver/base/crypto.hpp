// Secret random values, hexadecimal text, SHA-256 digests and random UUIDs: tokens, temporary
// names, serial numbers, certificate pins, lease texts, cloud ids.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// `count` bytes from OpenSSL's cryptographically secure generator. Raises RuntimeFailure when the
// generator cannot deliver.
std::string random_bytes(std::size_t count);

// `count` secure random bytes as 2 * count lowercase hexadecimal characters.
std::string random_hex(std::size_t count);

// Lowercase hexadecimal text of arbitrary bytes.
std::string hex(std::string_view bytes);

// SHA-256 of `data`: its 32 bytes. Raises RuntimeFailure when OpenSSL cannot compute it.
std::string sha256(std::string_view data);

// SHA-256 of `data` as 64 lowercase hexadecimal characters. Raises RuntimeFailure when OpenSSL
// cannot compute it.
std::string sha256_hex(std::string_view data);

// A random (version 4, RFC 4122 variant) UUID in its 36-character 8-4-4-4-12 lowercase form, held
// without an allocation (leases are made for every input frame).
using UuidText = std::array<char, 36>;
UuidText random_uuid();

inline std::string_view text_of(const UuidText& uuid) { return {uuid.data(), uuid.size()}; }

// Random UUIDs as random_uuid makes them, from one draw of the secure generator per kBatch of them
// instead of one per UUID (the generator's fixed cost per call outweighs sixteen bytes). The bytes of
// each are wiped from the batch as it is handed out, the rest when the source goes. For one thread.
class UuidSource {
 public:
  static constexpr std::size_t kBatch = 64;
  UuidSource() = default;
  ~UuidSource();
  UuidSource(const UuidSource&) = delete;
  UuidSource& operator=(const UuidSource&) = delete;
  // Raises RuntimeFailure when the generator cannot deliver.
  UuidText next();

 private:
  std::array<unsigned char, 16 * kBatch> batch_{};
  std::size_t used_ = kBatch;  // UUIDs of the batch handed out
};

// True for the 36-character 8-4-4-4-12 form with hexadecimal digits of either case (any version).
bool is_uuid_text(std::string_view text);

// The canonical form (lower case, 8-4-4-4-12) of a UUID written as 32 hexadecimal digits of either
// case, with the four hyphens at those places or without any; nullopt for any other text.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace corvane
