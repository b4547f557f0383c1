/*
 * Seals and opens datagrams with AES-256-GCM and counts them against a rate limit. A datagram is a
 * 4-byte direction, an 8-byte counter, the ciphertext and the tag; its first 12 bytes double as
 * the nonce, so they travel in clear but are still authenticated. The free functions work from a
 * key given per call, while DatagramCipher adds the state of one side: the last counter sent, the
 * highest one accepted and a decryption context reused across datagrams. Receiving checks size,
 * then direction and counter, and only then decrypts.
 */
#include "receiver/link/udp_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <optional>

namespace corvane {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL takes the key as a bare pointer and reads the cipher's full key length, so a shorter key
// would be read past its end.
void check_key(std::string_view key) {
  if (key.size() != kDatagramKeySize) throw DatagramError(kDatagramKeyInvalid);
}

// OpenSSL failing on valid sizes means the library itself is broken, not the datagram.
void require(int ok) {
  if (ok != 1) throw RuntimeFailure("AES-256-GCM is unavailable");
}

Ctx encryption(std::string_view key, std::string_view nonce) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw RuntimeFailure("AES-256-GCM is unavailable");
  require(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  // The nonce length has to be set before the next call, which reads that many bytes from `nonce`.
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr));
  require(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)));
  int ignored = 0;
  // A null output marks these bytes as associated data: covered by the tag but not sent. Both
  // sides must feed the same ones, before any text.
  require(EVP_EncryptUpdate(ctx.get(), nullptr, &ignored, bytes(kDatagramAad), static_cast<int>(kDatagramAad.size())));
  return ctx;
}

// A decryption context that holds the key; each datagram then sets only its nonce.
Ctx keyed_decryption(std::string_view key) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw RuntimeFailure("AES-256-GCM is unavailable");
  require(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kDatagramHeader), nullptr));
  require(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nullptr));
  return ctx;
}

// Authenticates a datagram of valid size under the key `ctx` holds and decrypts it into
// `plaintext`; false, without raising, when the tag does not verify.
bool decrypt(EVP_CIPHER_CTX* ctx, std::string_view datagram, std::string& plaintext) {
  // Callers check the size first; a shorter datagram would wrap this unsigned subtraction. Exactly
  // kMinDatagram gives 0, an empty but still authenticated message.
  const std::size_t n = datagram.size() - kMinDatagram;
  require(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes(datagram)));  // the header is the nonce
  int ignored = 0;
  require(EVP_DecryptUpdate(ctx, nullptr, &ignored, bytes(kDatagramAad), static_cast<int>(kDatagramAad.size())));
  plaintext.assign(n, '\0');
  int written = 0;
  if (n > 0) {
    require(EVP_DecryptUpdate(ctx, bytes(plaintext), &written, bytes(datagram) + kDatagramHeader,
                              static_cast<int>(n)));
  }
  // The library keeps its own copy of the expected tag; the copy only satisfies its signature.
  std::string tag(datagram.substr(kDatagramHeader + n));
  require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kDatagramTag), tag.data()));
  int final_bytes = 0;
  // The text was already written before this tag check, so on failure it is wiped and no
  // unauthenticated byte reaches the caller.
  if (EVP_DecryptFinal_ex(ctx, bytes(plaintext) + written, &final_bytes) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    plaintext.clear();
    return false;
  }
  return true;
}

// Appends the low `size` bytes, most significant first: 258 with size 4 gives 0, 0, 1, 2.
void put_be(std::string& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_be(std::string_view in) {
  std::uint64_t value = 0;
  // Without the cast, a byte of 0x80 or more could sign-extend and overwrite the higher bits.
  for (char c : in) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

}  // namespace

DatagramHeader read_header(std::string_view datagram) {
  if (datagram.size() < kMinDatagram || datagram.size() > kMaxDatagram) throw DatagramError(kDatagramSize);
  return {static_cast<std::uint32_t>(get_be(datagram.substr(0, 4))), get_be(datagram.substr(4, 8))};
}

// The caller must not repeat a direction and counter under one key: GCM loses its protection when
// a nonce is reused.
std::string seal_datagram(std::uint32_t direction, std::uint64_t counter, std::string_view plaintext,
                          std::string_view key) {
  if (plaintext.size() > kMaxDatagramPlaintext) throw DatagramError(kDatagramLimit);
  check_key(key);
  std::string out;
  out.reserve(kMinDatagram + plaintext.size());
  put_be(out, direction, 4);
  put_be(out, counter, 8);
  // `out` holds just the 12 header bytes here, so it serves as the nonce; this must come before
  // the resize.
  Ctx ctx = encryption(key, out);
  out.resize(kDatagramHeader + plaintext.size() + kDatagramTag);
  int written = 0;
  if (!plaintext.empty()) {
    require(EVP_EncryptUpdate(ctx.get(), bytes(out) + kDatagramHeader, &written, bytes(plaintext),
                              static_cast<int>(plaintext.size())));
  }
  int final_bytes = 0;
  // GCM adds no bytes at this step, but the tag can be read only after it.
  require(EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kDatagramHeader + written, &final_bytes));
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kDatagramTag),
                              bytes(out) + kDatagramHeader + plaintext.size()));
  return out;
}

// Keeps no state: direction and counter are not compared with anything, unlike in
// DatagramCipher::open.
std::string open_datagram(std::string_view datagram, std::string_view key) {
  read_header(datagram);
  check_key(key);
  std::string plaintext;
  if (!decrypt(keyed_decryption(key).get(), datagram, plaintext)) throw DatagramError(kDatagramForged);
  return plaintext;
}

DatagramCipher::DatagramCipher(std::string_view key, Side side)
    : sending_(side == Side::receiver ? kReceiverToPhone : kPhoneToReceiver),
      receiving_(side == Side::receiver ? kPhoneToReceiver : kReceiverToPhone) {
  check_key(key);
  std::copy(key.begin(), key.end(), key_.begin());
  // Ownership passes to the raw member, which the destructor frees.
  decryption_ = keyed_decryption(key).release();
}

DatagramCipher::~DatagramCipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_CTX_free(decryption_);  // wipes the key schedule
}

std::string DatagramCipher::seal(std::string_view plaintext) {
  // At the maximum, `sent_ + 1` would wrap to 0 and nonces would start repeating.
  if (plaintext.size() > kMaxDatagramPlaintext || sent_ == std::numeric_limits<std::uint64_t>::max())
    throw DatagramError(kDatagramLimit);
  std::string out = seal_datagram(sending_, sent_ + 1, plaintext, std::string_view(key_.data(), key_.size()));
  ++sent_;
  return out;
}

std::string DatagramCipher::open(std::string_view datagram) {
  const DatagramHeader header = read_header(datagram);
  if (header.direction != receiving_ || header.counter <= received_) throw DatagramError(kDatagramReplay);
  // Size, direction and counter have passed by now, so an empty result can only mean that the tag
  // did not verify.
  std::optional<std::string> plaintext = try_open(datagram);
  if (!plaintext) throw DatagramError(kDatagramForged);
  return std::move(*plaintext);
}

std::optional<std::string> DatagramCipher::try_open(std::string_view datagram) {
  if (datagram.size() < kMinDatagram || datagram.size() > kMaxDatagram) return std::nullopt;
  const DatagramHeader header = read_header(datagram);
  if (header.direction != receiving_ || header.counter <= received_) return std::nullopt;
  std::string plaintext;
  if (!decrypt(decryption_, datagram, plaintext)) return std::nullopt;
  // Raised only after the tag verifies, or a forged high counter would shut out genuine datagrams.
  // After 7, counter 9 is accepted and a late 8 is then refused.
  received_ = header.counter;
  return plaintext;
}

DatagramRate::DatagramRate(Clock clock) : clock_(std::move(clock)), start_(clock_()) {}

// Counts in fixed windows; a new one starts at the first call after the old one has run out.
// Refused datagrams count too, and a change of `bound` keeps the count and only switches the
// limit.
bool DatagramRate::admit(bool bound) {
  const double now = clock_();
  if (now >= start_ + kDatagramRateWindow) {
    start_ = now;
    count_ = 0;
  }
  ++count_;
  return count_ <= (bound ? kBoundDatagramRate : kUnboundDatagramRate);
}

}  // namespace corvane
