// ASCII case: only A-Z change, so UTF-8 text and every other byte pass through as they are.
#include "receiver/base/ascii.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Ascii, LowerChangesOnlyTheCapitalLetters) {
  EXPECT_EQ(ascii_lower("Content-LENGTH: 12"), "content-length: 12");
  EXPECT_EQ(ascii_lower("@[`{AZaz"), "@[`{azaz");  // the bytes around A-Z and a-z stay
  EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // É is not ASCII: kept
  EXPECT_EQ(ascii_lower(""), "");
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('1') == '1');
}

TEST(Ascii, EqualIgnoringCase) {
  EXPECT_TRUE(ascii_iequals("Corvane-Receiver", "corvane-receiver"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("corvane-receiver", "corvane-receive"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é differ outside ASCII
  EXPECT_FALSE(ascii_iequals("@", "`"));                // 0x40 and 0x60 are no letters
}

}  // namespace
}  // namespace corvane
