/*
 * Fixed vectors pin down the hex and SHA-256 text, while random output, which cannot be predicted,
 * is checked by length, alphabet and the absence of repeats. UUIDs are drawn both singly and from
 * a batched source into one set, so a repeat within either or between the two would show. The text
 * check is then tried on near misses.
 */
#include "receiver/base/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace corvane {
namespace {

TEST(Crypto, HexAndSha256) {
  // The length 4 is given because the leading zero byte would otherwise end the string. 0x80 and
  // 0xff would show a sign extension of char.
  EXPECT_EQ(hex(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(hex(""), "");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, RandomValuesHaveTheirShapeAndDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  const std::string token = random_hex(32);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, random_hex(32));

  // Single ones, and from a batched source over several batches.
  std::set<std::string> seen;
  UuidSource source;
  // Three batches' worth of calls to next() make the source refill, so a batch handed out twice
  // would leave the set smaller than count.
  const int count = 64 + 3 * static_cast<int>(UuidSource::kBatch);
  for (int i = 0; i < count; ++i) {
    const UuidText uuid = i < 64 ? random_uuid() : source.next();
    const std::string text(text_of(uuid));
    EXPECT_TRUE(is_uuid_text(text)) << text;
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), and index 19 the first of
    // the fourth.
    EXPECT_EQ(text[14], '4') << text;                                      // version 4
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;  // RFC 4122 variant
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST(Crypto, UuidTextShape) {
  EXPECT_TRUE(is_uuid_text("123e4567-E89B-12d3-a456-426614174000"));
  // Each bad text is one step from a valid one: a digit short, a digit long, a hyphen replaced, a
  // letter past f, a brace in place of a digit. Upper case alone is accepted above.
  for (const char* bad : {"", "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
                          "123e4567ee89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400g",
                          "{23e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane
