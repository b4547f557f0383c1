#include "receiver/base/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::utf8 {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii longer than eight bytes", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", true},
      {"\xed\x9f\xbf\xee\x80\x80", true},  // U+D7FF and U+E000 around the surrogates
      {"\xed\xa0\x80", false},
      {"\xc1\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf5\x80\x80\x80", false},
      {"12345678\x80", false},
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.valid) << c.text;
  EXPECT_EQ(first_invalid("abcdefghij\xe2\x82"), 10u);
}

std::vector<char32_t> decode(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
  return out;
}

TEST(Utf8, DecodesCodePointsAndPassesStrayBytesThroughOneByOne) {
  EXPECT_EQ(decode("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae"), (std::vector<char32_t>{'a', 0xE9, 0x20AC, 0x1F3AE}));
  // The readers hold an unpaired surrogate escape in the generalised form: it decodes as itself.
  EXPECT_EQ(decode("\xed\xa0\x80"), std::vector<char32_t>{0xD800});
  // A truncated sequence, a stray continuation byte and an overlong form come back byte by byte.
  EXPECT_EQ(decode("\xe2\x82"), (std::vector<char32_t>{0xE2, 0x82}));
  EXPECT_EQ(decode("\x85x"), (std::vector<char32_t>{0x85, 'x'}));
  EXPECT_EQ(decode("\xc0\x80"), (std::vector<char32_t>{0xC0, 0x80}));
}

TEST(Utf8, AppendIsTheInverseOfDecoding) {
  for (char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    append(text, cp);
    std::size_t i = 0;
    EXPECT_EQ(next(text, i), cp);
    EXPECT_EQ(i, text.size());
    EXPECT_TRUE(valid(text));
  }
}

TEST(Utf8, Utf16Length) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE"), 5u);  // the last one is a pair
}

TEST(Utf8, CodePointOffsetCountsLeadBytes) {
  struct Case {
    std::string text;
    std::size_t count, offset;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", 3, 0},
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"abc", 3, 3},
      {"abc", 9, 3},
      {"\xc3\xa9t\xc3\xa9", 1, 2},           // after the two bytes of U+00E9
      {"\xc3\xa9t\xc3\xa9", 2, 3},
      {"\xf0\x9f\x98\x80x", 1, 4},           // a four-byte code point is one
      {"\x80\x80" "a", 0, 2},                     // stray continuation bytes belong to nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_point_offset(c.text, c.count), c.offset) << c.text << " " << c.count;
    if (c.offset < c.text.size()) {
      EXPECT_EQ(code_points(c.text.substr(0, c.offset)), std::min(c.count, code_points(c.text)));
    }
  }
}

TEST(Utf8, WhiteSpaceIsUnicodesProperty) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                        0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                        0x3000};
  for (char32_t cp : spaces) EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // Neighbours, and characters often mistaken for white space (separators, zero-width, BOM).
  const std::vector<char32_t> others = {0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                        0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A, 0x2060, 0x3001,
                                        0xFEFF, 'a'};
  for (char32_t cp : others) EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

}  // namespace
}  // namespace corvane::utf8
