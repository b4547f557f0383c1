// Sealing and opening of input datagrams, and the endpoint's rate window on an injected clock.
#include "receiver/link/udp_crypto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "receiver/base/crypto.hpp"

namespace corvane {
namespace {

// Yields the 32 bytes 0x00 to 0x1f in order. The expected hex in the known-vector test holds for
// exactly this key, so a change here invalidates both vectors.
std::string key_0_to_31() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// Turns each pair of hex digits into one byte, so "1f" becomes the byte 31. The bound i + 1 < size
// drops an odd last digit without a word, and a pair such as "zz" makes std::stoi throw.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Runs f and returns the text of the DatagramError it throws, or an empty string when it returns
// normally, so a comparison with a failure text also fails when nothing was thrown. Exceptions of
// other types pass through and fail the test.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DatagramError& e) {
    return e.what();
  }
  return "";
}

// Vectors computed with an independent AES-GCM implementation: key 00..1f, the header as nonce,
// associated data "velloro-udp-v1".
TEST(DatagramSeal, MatchesKnownVectorsAndOpensThem) {
  struct Vector {
    std::uint32_t direction;
    std::uint64_t counter;
    std::string plaintext;
    std::string hex;
  };
  // The first 12 bytes of the hex are the header in clear: four bytes of direction, then eight of
  // counter, so direction 1 with counter 7 starts 00000001 0000000000000007. The 16-byte plaintext
  // of the first vector then gives 12 + 16 + 16 = 44 bytes with the tag.
  const std::vector<Vector> vectors{
      {1, 7, R"({"type":"probe"})",
       "000000010000000000000007f8245fed642a6d69e4793392d9608c14bb01d053de97fd2db0a42aa4d96f7121"},
      {2, 1, R"({"type":"udp-ready"})",
       "000000020000000000000001c5da4b94a23b15c09e13d1be9830d4cf4c81dc4c09dd42189905729201a391c5d048ea1f"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.plaintext);
    const std::string sealed = seal_datagram(v.direction, v.counter, v.plaintext, key_0_to_31());
    EXPECT_EQ(hex(sealed), v.hex);
    // Opens the stored bytes rather than the result just sealed. A mistake made alike in sealing
    // and opening would survive a round trip but not this.
    EXPECT_EQ(open_datagram(unhex(v.hex), key_0_to_31()), v.plaintext);
    const DatagramHeader header = read_header(sealed);
    EXPECT_EQ(header.direction, v.direction);
    EXPECT_EQ(header.counter, v.counter);
  }
  // The whole counter range is written big-endian.
  const std::string top = seal_datagram(2, std::numeric_limits<std::uint64_t>::max(), "", key_0_to_31());
  // Twelve raw bytes become 24 hex digits. The tag behind them is left out of the comparison
  // because this check is about the header layout.
  EXPECT_EQ(hex(top.substr(0, 12)), "00000002ffffffffffffffff");
}

TEST(DatagramCipher, RoundTripsBothWaysWithCountersFromOne) {
  const std::string key = random_bytes(32);
  // Both ends share one key; the side decides which direction a cipher writes and which one it
  // accepts.
  DatagramCipher receiver(key, DatagramCipher::Side::receiver);
  DatagramCipher phone(key, DatagramCipher::Side::phone);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, kMaxDatagramPlaintext}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    const std::string up = phone.seal(text);
    // An empty plaintext still costs 28 bytes, so 100 bytes of text make a datagram of 128.
    EXPECT_EQ(up.size(), kMinDatagram + size);
    EXPECT_EQ(read_header(up).direction, kPhoneToReceiver);
    EXPECT_EQ(receiver.open(up), text);
    // received() is the highest counter accepted so far. It equals the peer's sent() here because
    // every datagram is delivered, in order.
    EXPECT_EQ(receiver.received(), phone.sent());
    const std::string down = receiver.seal(text);
    EXPECT_EQ(read_header(down).direction, kReceiverToPhone);
    EXPECT_EQ(read_header(down).counter, receiver.sent());
    EXPECT_EQ(phone.open(down), text);
  }
  // Each side's first datagram carried counter 1.
  DatagramCipher fresh(key, DatagramCipher::Side::receiver);
  EXPECT_EQ(read_header(fresh.seal("{}")).counter, 1u);
  EXPECT_EQ(fresh.sent(), 1u);
}

TEST(DatagramCipher, RefusesEveryBadDatagramAndOnlyAnAuthenticOneMovesTheCounter) {
  const std::string key = random_bytes(32);
  DatagramCipher phone(key, DatagramCipher::Side::phone);
  // These three carry counters 1, 2 and 3. The third also serves as the genuine original that the
  // tampered cases are made from.
  const std::string first = phone.seal(R"({"type":"probe"})");
  const std::string second = phone.seal(R"({"type":"probe"})");
  const std::string third = phone.seal(R"({"type":"probe"})");
  // Takes the datagram by value, so the original stays intact and can still be opened at the end.
  auto flip = [](std::string d, std::size_t at) {
    d[at] = static_cast<char>(d[at] ^ 0x01);
    return d;
  };
  struct Case {
    std::string name;
    std::string datagram;
    std::string failure;
  };
  // The expected texts fix the order of the checks: size, then direction and counter, then the
  // tag. The replay cases are sealed with the right key, so their header alone gets them refused.
  // In "tampered counter" byte 11 turns from 3 into 2, which is still above 0, so the refusal has
  // to come from the tag.
  const std::vector<Case> cases{
      {"27 bytes", std::string(27, '\0'), kDatagramSize},
      {"1129 bytes", std::string(1129, '\0'), kDatagramSize},
      {"empty", "", kDatagramSize},
      {"the receiver's direction", seal_datagram(kReceiverToPhone, 9, "{}", key), kDatagramReplay},
      {"direction 0", seal_datagram(0, 9, "{}", key), kDatagramReplay},
      {"counter 0", seal_datagram(kPhoneToReceiver, 0, "{}", key), kDatagramReplay},
      {"tampered tag", flip(third, third.size() - 1), kDatagramForged},
      {"tampered body", flip(third, kDatagramHeader + 2), kDatagramForged},
      // A header bit flipped that keeps direction and a fresh counter: the nonce is authenticated.
      {"tampered counter", flip(third, 11), kDatagramForged},
      {"another key", seal_datagram(kPhoneToReceiver, 3, R"({"type":"probe"})", random_bytes(32)),
       kDatagramForged},
      {"28 bytes of noise", std::string(12, '\0').replace(3, 1, "\x01").replace(11, 1, "\x05") +
                                std::string(16, 'T'), kDatagramForged},
  };
  // One receiver takes all the bad datagrams in turn. If one of them moved its counter, the check
  // in the loop would show it, and genuine datagrams might later be refused as replays.
  DatagramCipher receiver(key, DatagramCipher::Side::receiver);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { receiver.open(c.datagram); }), c.failure);
    EXPECT_EQ(receiver.try_open(c.datagram), std::nullopt);  // the endpoint's way: the same refusal
    EXPECT_EQ(receiver.received(), 0u);
  }
  // Strictly rising: the newest first, then a replay and an older genuine one are refused.
  EXPECT_EQ(receiver.open(second), R"({"type":"probe"})");
  // The counter jumps from 0 to 2: gaps are allowed, since datagrams may get lost. The price is
  // that the genuine datagram with counter 1 can no longer be opened.
  EXPECT_EQ(receiver.received(), 2u);
  for (const std::string* d : {&second, &first}) {
    EXPECT_EQ(failure_of([&] { receiver.open(*d); }), kDatagramReplay);
  }
  EXPECT_EQ(receiver.try_open(third), std::optional<std::string>(R"({"type":"probe"})"));
  EXPECT_EQ(receiver.received(), 3u);
  EXPECT_EQ(receiver.try_open(third), std::nullopt);
}

TEST(DatagramCipher, SizeAndKeyLimits) {
  const std::string key = random_bytes(32);
  // 28 bytes (an empty plaintext) opens; a plaintext of 1100 bytes seals to 1128, one more cannot.
  EXPECT_EQ(open_datagram(seal_datagram(kPhoneToReceiver, 1, "", key), key), "");
  EXPECT_EQ(seal_datagram(kPhoneToReceiver, 1, std::string(1100, 'a'), key).size(), kMaxDatagram);
  DatagramCipher receiver(key, DatagramCipher::Side::receiver);
  EXPECT_EQ(failure_of([&] { receiver.seal(std::string(1101, 'a')); }), kDatagramLimit);
  EXPECT_EQ(receiver.sent(), 0u);  // a refused seal uses no counter
  EXPECT_EQ(failure_of([&] { seal_datagram(1, 1, std::string(1101, 'a'), key); }), kDatagramLimit);
  // Lengths 31 and 33 catch an off-by-one in the check. Length 16 would be a valid AES-128 key and
  // is still refused, because the datagrams need exactly 32 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    const std::string bad(size, 'k');
    EXPECT_EQ(failure_of([&] { DatagramCipher c(bad, DatagramCipher::Side::phone); }), kDatagramKeyInvalid);
    EXPECT_EQ(failure_of([&] { seal_datagram(1, 1, "{}", bad); }), kDatagramKeyInvalid);
  }
}

TEST(DatagramRate, CountsPerSecondWithTheLimitOfTheEndpointsState) {
  struct Case {
    bool bound;
    std::size_t limit;
  };
  for (const Case& c : {Case{false, kUnboundDatagramRate}, Case{true, kBoundDatagramRate}}) {
    SCOPED_TRACE(c.bound);
    double now = 50;
    // The lambda reads now by reference, so changing the variable moves the clock of a rate object
    // that already exists.
    DatagramRate rate([&] { return now; });
    for (std::size_t i = 1; i <= c.limit; ++i) ASSERT_TRUE(rate.admit(c.bound)) << i;
    EXPECT_FALSE(rate.admit(c.bound));  // the 65th, or the 2049th
    now += 0.999;
    EXPECT_FALSE(rate.admit(c.bound));  // still the same window
    // Refused datagrams are counted too: 64 admitted and 2 refused give 66 for an unbound
    // endpoint.
    EXPECT_EQ(rate.count(), c.limit + 2);
    now += 0.001;  // one second after the window began: a new one
    EXPECT_TRUE(rate.admit(c.bound));
    EXPECT_EQ(rate.count(), 1u);
  }
  // Binding raises the limit within the running window.
  double now = 0;
  DatagramRate rate([&] { return now; });
  for (std::size_t i = 0; i < kUnboundDatagramRate; ++i) rate.admit(false);
  EXPECT_FALSE(rate.admit(false));
  // This is the 66th datagram of the window, over the unbound limit of 64 but far below the bound
  // one of 2048. The limit is chosen anew at each call while the count carries on.
  EXPECT_TRUE(rate.admit(true));
}

}  // namespace
}  // namespace corvane
