// Sealing and opening of the encrypted input datagrams, and the rate window of the endpoint that
// receives them. Pure: no sockets, no event loop (the endpoint itself is datagram.hpp).
//
// Wire format, both directions: direction (4 bytes, big-endian: 1 phone to receiver, 2 receiver to
// phone), counter (8 bytes, big-endian, 1 for a sender's first datagram), the AES-256-GCM
// ciphertext, and the 16-byte tag. The 12-byte header is the GCM nonce; the associated data is
// "velloro-udp-v1". A key is never reused across endpoints, and each side's counter only rises, so
// a nonce never repeats under one key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/base/clock.hpp"
#include "receiver/base/errors.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace corvane {

inline constexpr std::uint32_t kPhoneToReceiver = 1;
inline constexpr std::uint32_t kReceiverToPhone = 2;
inline constexpr std::size_t kDatagramKeySize = 32;
inline constexpr std::size_t kDatagramHeader = 12;  // direction and counter; also the nonce
inline constexpr std::size_t kDatagramTag = 16;
inline constexpr std::size_t kMaxDatagramPlaintext = 1100;
inline constexpr std::size_t kMinDatagram = kDatagramHeader + kDatagramTag;            // 28
inline constexpr std::size_t kMaxDatagram = kMinDatagram + kMaxDatagramPlaintext;      // 1128
inline constexpr std::string_view kDatagramAad = "velloro-udp-v1";

inline constexpr const char* kDatagramKeyInvalid = "Expected a 256-bit datagram key";
inline constexpr const char* kDatagramLimit = "Datagram limit exceeded";
inline constexpr const char* kDatagramSize = "Invalid datagram size";
inline constexpr const char* kDatagramReplay = "Wrong direction or replayed datagram";
inline constexpr const char* kDatagramForged = "Datagram authentication failed";

// A datagram that cannot be sealed or opened. Its text is internal: a datagram that fails to open
// is dropped without any answer.
class DatagramError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct DatagramHeader {
  std::uint32_t direction = 0;
  std::uint64_t counter = 0;
};

// The header of a datagram of valid size; DatagramError kDatagramSize for fewer than 28 or more
// than 1128 bytes. Nothing is authenticated yet.
DatagramHeader read_header(std::string_view datagram);

// The datagram for `plaintext` under `key` with the given header. DatagramError kDatagramLimit for
// a plaintext of more than 1100 bytes, kDatagramKeyInvalid for a key that is not 32 bytes.
std::string seal_datagram(std::uint32_t direction, std::uint64_t counter, std::string_view plaintext,
                          std::string_view key);

// Authenticates the whole datagram (header included) and returns its plaintext. DatagramError
// kDatagramSize, kDatagramKeyInvalid, or kDatagramForged when the tag does not verify (OpenSSL's
// tag comparison is constant-time).
std::string open_datagram(std::string_view datagram, std::string_view key);

// One side's sealing and opening: sends with its own direction, accepts only the other one, and
// accepts each counter only above the highest accepted so far.
class DatagramCipher {
 public:
  enum class Side { receiver, phone };

  // DatagramError kDatagramKeyInvalid when `key` is not 32 bytes.
  DatagramCipher(std::string_view key, Side side);
  ~DatagramCipher();
  DatagramCipher(const DatagramCipher&) = delete;
  DatagramCipher& operator=(const DatagramCipher&) = delete;

  // The next datagram, counter `sent() + 1`. DatagramError kDatagramLimit for a plaintext of more
  // than 1100 bytes or when the counter is exhausted.
  std::string seal(std::string_view plaintext);
  // The plaintext of a datagram, checked in this order: size, direction and counter (before any
  // decryption), tag. Only a datagram that authenticates moves `received`.
  std::string open(std::string_view datagram);
  // The same, nullopt instead of a DatagramError: the endpoint opens every datagram that reaches it
  // this way, forged floods included, and a failure costs no more than its checks.
  std::optional<std::string> try_open(std::string_view datagram);

  std::uint32_t sending() const { return sending_; }
  std::uint32_t receiving() const { return receiving_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }

 private:
  std::array<char, kDatagramKeySize> key_;
  evp_cipher_ctx_st* decryption_ = nullptr;  // holds the key schedule
  std::uint32_t sending_;
  std::uint32_t receiving_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

inline constexpr std::size_t kUnboundDatagramRate = 64;   // authenticated per second before binding
inline constexpr std::size_t kBoundDatagramRate = 2048;   // from the bound phone
inline constexpr double kDatagramRateWindow = 1.0;

// The endpoint's one-second rate window on the elapsed clock, over the datagrams that authenticate:
// bounds what the key holder can make the session do. Datagrams that fail to open are not counted,
// or a sender without the key could starve the phone's.
class DatagramRate {
 public:
  explicit DatagramRate(Clock clock = monotonic);
  // Counts one authenticated datagram; false when it is over the limit for the endpoint's state and
  // must be dropped.
  bool admit(bool bound);
  std::size_t count() const { return count_; }

 private:
  Clock clock_;
  double start_;
  std::size_t count_ = 0;
};

}  // namespace corvane
