// The form encoding's decoding of a query's names and values.
#include "receiver/https/form.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace corvane {
namespace {

TEST(FormDecoded, PlusEscapesAndReplacementOfInvalidUtf8) {
  const std::pair<const char*, const char*> cases[] = {
      {"a+b%20c", "a b c"},
      {"%C3%A9%e2%82%ac", "\u00e9\u20ac"},
      {"%FF", "\uFFFD"},
      {"%E2%82A", "\uFFFDA"},       // a sequence cut short: one replacement, the next character kept
      {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not UTF-8
      {"%C0%AF", "\uFFFD\uFFFD"},   // nor an overlong form
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%2B", "+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_decoded(in), out) << in;
}

}  // namespace
}  // namespace corvane
