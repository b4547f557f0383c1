#include "receiver/base/json.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::json {
namespace {

using namespace std::string_literals;

// ---- Reader: what is accepted and how it is typed -----------------------------------------------

TEST(JsonLookup, TextMemberIsTextOrNothing) {
  const Value v = load_json(R"({"a":"x","n":1,"z":null,"e":""})");
  ASSERT_NE(text_member(v, "a"), nullptr);
  EXPECT_EQ(*text_member(v, "a"), "x");
  EXPECT_EQ(*text_member(v.as_object(), "e"), "");
  EXPECT_EQ(text_member(v, "n"), nullptr);
  EXPECT_EQ(text_member(v, "z"), nullptr);
  EXPECT_EQ(text_member(v.as_object(), "missing"), nullptr);
  EXPECT_EQ(text_member(Value("a"), "a"), nullptr);  // not an object
}

TEST(JsonRead, NumbersAreTypedByTokenForm) {
  struct Case {
    const char* text;
    Type type;
    double value;  // for integers and reals
  };
  // The spelling decides the type, not the value: 1 is an Integer while 1.0 and 1e0 are Reals,
  // though all three equal one. An integer token past the 64-bit signed range moves to BigInteger,
  // so 9223372036854775807 stays an Integer and the next number up does not. Reals out of range
  // are not refused: 1e400 becomes infinity and 123456789e-400 becomes zero.
  const Case cases[] = {
      {"1", Type::Integer, 1},
      {"-0", Type::Integer, 0},
      {"1.0", Type::Real, 1},
      {"1e0", Type::Real, 1},
      {"1E+2", Type::Real, 100},
      {"-2.5e-3", Type::Real, -0.0025},
      {"9223372036854775807", Type::Integer, 9223372036854775807.0},
      {"-9223372036854775808", Type::Integer, -9223372036854775808.0},
      {"9223372036854775808", Type::BigInteger, 9223372036854775808.0},
      {"-123456789012345678901234567890", Type::BigInteger, -1.2345678901234568e29},
      {"1e400", Type::Real, std::numeric_limits<double>::infinity()},
      {"-1.5e99999999999999999999", Type::Real, -std::numeric_limits<double>::infinity()},
      {"123456789e-400", Type::Real, 0.0},
      {"0.0000000000000000000000000000000000000000000001e-300", Type::Real, 0.0},
      {"5e-324", Type::Real, 5e-324},
      {"1.7976931348623157e308", Type::Real, DBL_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = load_json(c.text);
    EXPECT_EQ(v.type(), c.type);
    // The comparison is exact, with no tolerance. For 9223372036854775807 both sides round to the
    // same double, 2^63, so this check cannot tell it from its neighbour; the type check above
    // does that.
    EXPECT_EQ(v.as_double(), c.value);
  }
  // The digits are kept as text because a double holds only about 17 significant ones, so
  // as_double alone would not show a lost digit.
  EXPECT_EQ(load_json("9223372036854775808").as_big().digits, "9223372036854775808");
  EXPECT_EQ(load_json("-123456789012345678901234567890").as_big().digits, "-123456789012345678901234567890");
  // Zero and negative zero compare equal, so the sign of an underflowed negative needs signbit to
  // be seen.
  EXPECT_TRUE(std::signbit(load_json("-1e-400").as_real()));
}

TEST(JsonRead, StringsAndEscapes) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20ac")", "A\xc3\xa9\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a pair gives one character
      {R"("\uD83D\uDE00x")", "\xf0\x9f\x98\x80x"},
      {"\"raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f\"", "raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f"},
      {R"("\u0000")", "\0"s},
      // Unpaired surrogates are held in the generalised three-byte form.
      {R"("\ud800")", "\xed\xa0\x80"},
      {R"("\udc00\ud800")", "\xed\xb0\x80\xed\xa0\x80"},
      {R"("\ud800\u0041")", "\xed\xa0\x80" "A"},
      {R"("\ud800\ud83d\ude00")", "\xed\xa0\x80\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load_json(c.text).as_string(), c.value);
  }
}

TEST(JsonRead, StructureWhitespaceAndOrder) {
  // All four JSON whitespace characters appear, before and after the value as well as around the
  // punctuation inside it.
  const Value v = load_json(" \t\r\n{ \"z\" : [ 1 , { } , [ ] , true , false , null ] , \"a\":\"\" } \n");
  ASSERT_TRUE(v.is_object());
  const Object& o = v.as_object();
  // The sizes are asserted, not merely expected, because the lines after them index into the
  // members and items.
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].first, "z");  // insertion order is kept
  EXPECT_EQ(o.members()[1].first, "a");
  const Array& items = o.at("z").as_array();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_TRUE(items[1].is_object() && items[1].as_object().empty());
  EXPECT_TRUE(items[2].is_array() && items[2].as_array().empty());
  EXPECT_TRUE(items[3].as_bool());
  EXPECT_FALSE(items[4].as_bool());
  EXPECT_TRUE(items[5].is_null());
  // A document need not be an object or array; a bare scalar is a complete text.
  for (const char* scalar : {"0", "\"x\"", "null", "true"}) EXPECT_NO_THROW(load_json(scalar)) << scalar;
}

TEST(JsonRead, NestingLimit) {
  // Exactly kMaxDepth open brackets must still pass, so the limit is inclusive.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(load_json(ok));
  std::string objects;
  // Objects use up the same limit as arrays. The innermost 1 adds no level of its own, since
  // scalars do not nest.
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_NO_THROW(load_json(objects));

  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // This text is never closed, yet it must give the same message as the balanced one. Depth is
  // therefore checked as each bracket opens, before the end of input is reached.
  const std::string deeper = std::string(100000, '[');
  for (const std::string& text : {deep, deeper}) {
    for (auto reader : {load_json, parse_json}) {
      try {
        reader(text);
        ADD_FAILURE() << "accepted nesting of " << text.size();
      } catch (const ProfileError&) {
        ADD_FAILURE() << "nesting is a syntax error, not a profile error";
      } catch (const ValueError& e) {
        // Offsets count from zero, so byte 64 is the 65th bracket, the first one past the limit.
        EXPECT_EQ(std::string(e.what()), "Invalid JSON at byte 64: nesting deeper than 64 levels");
      }
    }
  }
}

// ---- Reader: failures -----------------------------------------------------------------------------

enum class Kind { Syntax, Profile };

// The text is a std::string because some cases contain zero bytes that belong to the input. The
// message is compared whole, so a change of wording or offset in the reader shows up here.
struct Failure {
  std::string text;
  Kind kind;
  std::string message;
};

// Takes the reader as a function pointer so that one table can drive both load_json and
// parse_json. ProfileError is caught ahead of ValueError to keep the two kinds apart, and any
// other exception leaves the helper and fails the test.
void expect_failure(Value (*reader)(std::string_view), const Failure& f) {
  SCOPED_TRACE(f.text);
  try {
    reader(f.text);
    ADD_FAILURE() << "accepted";
  } catch (const ProfileError& e) {
    EXPECT_EQ(f.kind, Kind::Profile) << e.what();
    EXPECT_EQ(std::string(e.what()), f.message);
  } catch (const ValueError& e) {
    EXPECT_EQ(f.kind, Kind::Syntax) << e.what();
    EXPECT_EQ(std::string(e.what()), f.message);
  }
}

TEST(JsonRead, SyntaxErrorsNameTheByteAndTheProblem) {
  const Failure cases[] = {
      {"", Kind::Syntax, "Invalid JSON at byte 0: unexpected end of input"},
      {"   ", Kind::Syntax, "Invalid JSON at byte 3: unexpected end of input"},
      {"[1,2", Kind::Syntax, "Invalid JSON at byte 4: unexpected end of input"},
      {"[1 2]", Kind::Syntax, "Invalid JSON at byte 3: expected ',' or ']'"},
      {"[1,]", Kind::Syntax, "Invalid JSON at byte 3: expected a value"},
      {"{\"a\" 1}", Kind::Syntax, "Invalid JSON at byte 5: expected ':'"},
      {"{\"a\":1 \"b\":2}", Kind::Syntax, "Invalid JSON at byte 7: expected ',' or '}'"},
      {"{1:2}", Kind::Syntax, "Invalid JSON at byte 1: expected a string key"},
      {"{\"a\":1,}", Kind::Syntax, "Invalid JSON at byte 7: expected a string key"},
      {"{'a':1}", Kind::Syntax, "Invalid JSON at byte 1: expected a string key"},
      {"1 2", Kind::Syntax, "Invalid JSON at byte 2: unexpected data after the value"},
      {"{}x", Kind::Syntax, "Invalid JSON at byte 2: unexpected data after the value"},
      {"01", Kind::Syntax, "Invalid JSON at byte 1: unexpected data after the value"},
      {"tru", Kind::Syntax, "Invalid JSON at byte 0: expected a value"},
      {"True", Kind::Syntax, "Invalid JSON at byte 0: expected a value"},
      {"nan", Kind::Syntax, "Invalid JSON at byte 0: expected a value"},
      {"+1", Kind::Syntax, "Invalid JSON at byte 0: expected a value"},
      {".5", Kind::Syntax, "Invalid JSON at byte 0: expected a value"},
      {"-", Kind::Syntax, "Invalid JSON at byte 1: unexpected end of input"},
      {"-x", Kind::Syntax, "Invalid JSON at byte 1: invalid number"},
      {"1.", Kind::Syntax, "Invalid JSON at byte 2: unexpected end of input"},
      {"1.e5", Kind::Syntax, "Invalid JSON at byte 2: invalid number"},
      {"1e", Kind::Syntax, "Invalid JSON at byte 2: unexpected end of input"},
      {"1e+]", Kind::Syntax, "Invalid JSON at byte 3: invalid number"},
      {"\"abc", Kind::Syntax, "Invalid JSON at byte 4: unexpected end of input"},
      {"\"a\tb\"", Kind::Syntax, "Invalid JSON at byte 2: control character in string"},
      {"\"a\nb\"", Kind::Syntax, "Invalid JSON at byte 2: control character in string"},
      {"\"\0\""s, Kind::Syntax, "Invalid JSON at byte 1: control character in string"},
      {R"("\x41")", Kind::Syntax, "Invalid JSON at byte 2: invalid escape in string"},
      {R"("\U0041")", Kind::Syntax, "Invalid JSON at byte 2: invalid escape in string"},
      {R"("\u12g4")", Kind::Syntax, "Invalid JSON at byte 1: invalid \\u escape"},
      {R"("\u12)", Kind::Syntax, "Invalid JSON at byte 5: unexpected end of input"},
      {R"("\ud800\uzzzz")", Kind::Syntax, "Invalid JSON at byte 7: invalid \\u escape"},
      {"\xef\xbb\xbf\xef\xbb\xbf{}", Kind::Syntax, "Invalid JSON at byte 3: expected a value"},
      {"\x01", Kind::Syntax, "Invalid JSON at byte 0: expected a value"},
      {"[1]\x00"s, Kind::Syntax, "Invalid JSON at byte 3: unexpected data after the value"},
      // Bytes that are not UTF-8 fail before the grammar is looked at.
      {"\"\xff\"", Kind::Syntax, "Invalid JSON at byte 1: invalid UTF-8"},
      {"[NaN, \"\xc3\"]", Kind::Syntax, "Invalid JSON at byte 7: invalid UTF-8"},
      {"\"\xc0\xaf\"", Kind::Syntax, "Invalid JSON at byte 1: invalid UTF-8"},          // overlong
      {"\"\xe0\x80\xaf\"", Kind::Syntax, "Invalid JSON at byte 1: invalid UTF-8"},      // overlong
      {"\"\xed\xa0\x80\"", Kind::Syntax, "Invalid JSON at byte 1: invalid UTF-8"},      // raw surrogate
      {"\"\xf4\x90\x80\x80\"", Kind::Syntax, "Invalid JSON at byte 1: invalid UTF-8"},  // above U+10FFFF
      {"\"\xe2\x82\"", Kind::Syntax, "Invalid JSON at byte 1: invalid UTF-8"},          // truncated
      {"\xef\xbb\xbf\"\x80\"", Kind::Syntax, "Invalid JSON at byte 4: invalid UTF-8"},
      {"\xc3\xa9", Kind::Syntax, "Invalid JSON at byte 0: expected a value"},
  };
  for (const auto& f : cases) {
    // Both readers must give the same offset and sentence for plain syntax errors.
    expect_failure(load_json, f);
    expect_failure(parse_json, f);
  }
}

TEST(JsonRead, NonFiniteTokensAndDuplicatesHaveTheirOwnSentence) {
  // These two sentences carry no byte offset, unlike the syntax messages.
  const std::string dup = "Duplicate JSON field.";
  const std::string nonfinite = "Non-finite JSON value.";
  // Forty distinct keys and then a second k17, to make the duplicate check work on a wide object
  // as well as on the small ones below.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k17\":0}";
  // The order in which problems are found matters. A non-finite token fails as soon as it is met,
  // so it wins over a repeated key in the same object. A repeated key is reported no sooner than
  // the object's end: in the last case the input stops at byte 13, after the second "a" was read,
  // and the syntax error is what comes out.
  const Failure cases[] = {
      {"[NaN]", Kind::Profile, nonfinite},
      {"Infinity", Kind::Profile, nonfinite},
      {"{\"a\": -Infinity}", Kind::Profile, nonfinite},
      {"[1, [2, NaN", Kind::Profile, nonfinite},  // met before the missing brackets
      {"{\"a\":1,\"a\":1}", Kind::Profile, dup},
      {"[{\"x\":{\"b\":true,\"a\":null,\"b\":false}}]", Kind::Profile, dup},
      {"{\"\\u0061\":1,\"a\":2}", Kind::Profile, dup},  // keys compare after unescaping
      {wide, Kind::Profile, dup},
      {"{\"a\":1,\"a\":NaN}", Kind::Profile, nonfinite},
      {"{\"a\":1,\"a\":2,", Kind::Syntax, "Invalid JSON at byte 13: unexpected end of input"},
  };
  // Only load_json runs here, because parse_json accepts repeated keys.
  for (const auto& f : cases) expect_failure(load_json, f);

  // The ordinary reader treats the non-finite tokens as plain syntax errors.
  expect_failure(parse_json, {"[NaN]", Kind::Syntax, "Invalid JSON at byte 1: expected a value"});
  // The offset is that of the minus sign. The token fails as a whole, unlike -x, which is reported
  // one byte later as an invalid number.
  expect_failure(parse_json, {"[-Infinity]", Kind::Syntax, "Invalid JSON at byte 1: expected a value"});
  EXPECT_NO_THROW(load_json("{\"a\":{\"a\":1},\"b\":{\"a\":2}}"));  // same key in different objects
}

TEST(JsonRead, OrdinaryReaderKeepsTheLastValueAtTheFirstPosition) {
  // The key a appears with 1, 3 and 6: it keeps position 0 from its first appearance and the value
  // 6 from its last. The key c comes after b because b was placed before it, even though b is
  // given again later.
  const Value v = parse_json(R"({"a":1,"b":2,"a":3,"c":4,"b":5,"a":6})");
  const auto& m = v.as_object().members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "a");
  EXPECT_EQ(m[0].second.as_int(), 6);
  EXPECT_EQ(m[1].first, "b");
  EXPECT_EQ(m[1].second.as_int(), 5);
  EXPECT_EQ(m[2].first, "c");

  // Wide objects take another path for the check; the result must agree.
  std::string text = "{";
  // Thirty distinct keys, then k3 from the middle and k29 from the end are repeated. The check of
  // k28 below shows that folding the repeats in leaves their neighbours where they were.
  for (int i = 0; i < 30; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"last\",\"k29\":[]}";
  // Copied out by value, because the Value returned by parse_json is a temporary that ends with
  // this statement.
  const Object wide = parse_json(text).as_object();
  ASSERT_EQ(wide.size(), 30u);
  EXPECT_EQ(wide.members()[3].first, "k3");
  EXPECT_EQ(wide.members()[3].second.as_string(), "last");
  EXPECT_TRUE(wide.members()[29].second.is_array());
  EXPECT_EQ(wide.members()[28].second.as_int(), 28);
}

// ---- Reader: byte decoding -------------------------------------------------------------------------

std::string utf16(std::u16string_view s, bool le, bool bom) {
  // Works on code units and does not check them, which lets the tests below build text with
  // unpaired surrogates. With le set the low byte goes first, so U+00E9 becomes E9 00, otherwise
  // 00 E9.
  std::string out;
  auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += le ? std::string{lo, hi} : std::string{hi, lo};
  };
  // The mark goes through the same byte order as the text, giving FF FE for little-endian and FE
  // FF for big-endian.
  if (bom) put(0xFEFF);
  for (char16_t u : s) put(u);
  return out;
}

// The four-byte counterpart of utf16, equally unchecked.
std::string utf32(std::u32string_view s, bool le, bool bom) {
  std::string out;
  auto put = [&](char32_t u) {
    for (int i = 0; i < 4; ++i) {
      // The first byte out (i = 0) takes shift 0 in little-endian and shift 24 in big-endian, the
      // lowest and the highest byte.
      const int shift = le ? 8 * i : 8 * (3 - i);
      out.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
  };
  if (bom) put(0xFEFF);
  for (char32_t u : s) put(u);
  return out;
}

TEST(JsonRead, DecodesEveryUnicodeEncodingByMarkOrZeroPattern) {
  const Value expected = Object{{"k", "\xc3\xa9\xf0\x9f\x98\x80"}, {"n", 1}};
  // The last character of the string lies above U+FFFF, so it takes two units here and one in the
  // 32-bit literal below. Both spell the same document.
  const std::u16string t16 = u"{\"k\":\"\u00e9\U0001F600\",\"n\":1}";
  const std::u32string t32 = U"{\"k\":\"\u00e9\U0001F600\",\"n\":1}";
  // The first nine entries are one document in different encodings and the last two are the number
  // 1; the loop relies on that order. Without a mark the place of the zero bytes tells the
  // encoding: the text " 1" in little-endian UTF-16 is 20 00 31 00, and "1" in big-endian UTF-32
  // is 00 00 00 31.
  const std::string inputs[] = {
      "\xef\xbb\xbf{\"k\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"n\":1}",
      utf16(t16, true, false),  utf16(t16, true, true),  utf16(t16, false, false), utf16(t16, false, true),
      utf32(t32, true, false),  utf32(t32, true, true),  utf32(t32, false, false), utf32(t32, false, true),
      utf16(u" 1", true, false), utf32(U"1", false, false),
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE(i);
    const Value v = load_json(inputs[i]);
    if (i < 9) {
      EXPECT_EQ(encoded(v), encoded(expected));
    } else {
      EXPECT_EQ(v.as_int(), 1);
    }
  }
  // Two bytes: one UTF-16 character.
  EXPECT_EQ(load_json(std::string("7\0", 2)).as_int(), 7);
  // The literal is in two pieces because \07 would be read as one octal escape. The explicit
  // length keeps the zero byte, which would otherwise end the string.
  EXPECT_EQ(load_json(std::string("\0" "7", 2)).as_int(), 7);

  // The cuts leave partial units: 5 of 6 bytes in UTF-16 and 10 of 12 in UTF-32. The code points
  // that a char32_t literal could not hold are spliced in as raw bytes: 00 11 00 00 is 0x110000 in
  // big-endian, one past the last code point, and 00 D8 00 00 is 0xD800 in little-endian.
  const std::string bad[] = {
      utf16(u"\"a\"", true, false).substr(0, 5),                         // odd length
      utf16(u"[\"\xd800\"]", true, false),                               // unpaired surrogate
      utf16(u"[\"\xdc00\xd800\"]", false, true),                         // reversed pair
      utf32(U"[1]", true, false).substr(0, 10),                          // not whole units
      utf32(U"[\"", false, false) + std::string("\0\x11\0\0", 4) + utf32(U"\"]", false, false),  // > U+10FFFF
      utf32(U"[\"", true, false) + std::string("\0\xd8\0\0", 4) + utf32(U"\"]", true, false),    // surrogate
  };
  for (const auto& b : bad) EXPECT_THROW(load_json(b), ValueError);
  try {
    // The loop above already requires the throw, so this looks at the sentence alone. It names the
    // encoding and gives no byte offset.
    load_json(bad[1]);
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid JSON: the text is not valid UTF-16.");
  }
  // An escaped surrogate pair inside UTF-16 text still joins.
  EXPECT_EQ(load_json(utf16(u"\"\\ud83d\\ude00\"", true, true)).as_string(), "\xf0\x9f\x98\x80");
}

// ---- Writers ---------------------------------------------------------------------------------------

TEST(JsonWrite, FourFormsOfOneValue) {
  // Keys are inserted in an order that differs from their sorted order at both levels, so each
  // expected text shows whether its writer sorts.
  const Value v = Object{
      {"z", Array{1, 2.5, nullptr, true, false}},
      {"\xc3\xa9", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a", Object{{"y", BigInteger{"-123456789012345678901234"}}, {"b", Array{}}, {"x", Object{}}}},
  };
  // encoded sorts keys at every level, writes no spaces and leaves non-ASCII text as raw UTF-8.
  EXPECT_EQ(encoded(v),
            "{\"a\":{\"b\":[],\"x\":{},\"y\":-123456789012345678901234},\"z\":[1,2.5,null,true,false],"
            "\"\xc3\xa9\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}");
  // compact_utf8 differs from encoded only in keeping insertion order here.
  EXPECT_EQ(compact_utf8(v),
            "{\"z\":[1,2.5,null,true,false],\"\xc3\xa9\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\","
            "\"a\":{\"y\":-123456789012345678901234,\"b\":[],\"x\":{}}}");
  EXPECT_EQ(compact_ascii(v),
            "{\"z\":[1,2.5,null,true,false],\"\\u00e9\":\"caf\\u00e9 \\ud83d\\ude00\","
            "\"a\":{\"y\":-123456789012345678901234,\"b\":[],\"x\":{}}}");
  // sorted_ascii sorts like encoded and escapes like compact_ascii, but puts a space after every
  // comma and colon.
  EXPECT_EQ(sorted_ascii(v),
            "{\"a\": {\"b\": [], \"x\": {}, \"y\": -123456789012345678901234}, \"z\": [1, 2.5, null, true, false], "
            "\"\\u00e9\": \"caf\\u00e9 \\ud83d\\ude00\"}");
  // The example of the canonical rule: a first, no spaces, the accent as its two raw bytes.
  EXPECT_EQ(encoded(Object{{"b", 1}, {"a", "\xc3\xa9"}}), "{\"a\":\"\xc3\xa9\",\"b\":1}");
}

TEST(JsonWrite, KeysSortByCodePointNotByUtf16Unit) {
  // U+1F600 is above U+FFFF as a code point, below it as UTF-16 (D83D < FFFF).
  const Value v = Object{{"\xf0\x9f\x98\x80", 4}, {"\xef\xbf\xbf", 3}, {"\xc3\xa9", 2}, {"z", 1}, {"Z", 0}, {"", -1}};
  // Comparing valid UTF-8 byte by byte gives code point order, as EF BF BF is less than F0 9F 98
  // 80. The empty key comes first and capitals precede small letters.
  EXPECT_EQ(encoded(v), "{\"\":-1,\"Z\":0,\"z\":1,\"\xc3\xa9\":2,\"\xef\xbf\xbf\":3,\"\xf0\x9f\x98\x80\":4}");
  EXPECT_EQ(sorted_ascii(v), "{\"\": -1, \"Z\": 0, \"z\": 1, \"\\u00e9\": 2, \"\\uffff\": 3, \"\\ud83d\\ude00\": 4}");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string utf8;
    std::string ascii;
  };
  const Case cases[] = {
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {"\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")", R"("\u0001\u001f\u000b\u0000")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},
      {"\xc2\x80\xe2\x80\xa8\xef\xbb\xbf", "\"\xc2\x80\xe2\x80\xa8\xef\xbb\xbf\"", R"("\u0080\u2028\ufeff")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", R"("\udbff\udfff")"},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(encoded(c.in), c.utf8);
    EXPECT_EQ(compact_utf8(c.in), c.utf8);
    EXPECT_EQ(compact_ascii(c.in), c.ascii);
    EXPECT_EQ(sorted_ascii(c.in), c.ascii);
    // Either spelling must read back to the original bytes, so the escapes lose nothing.
    EXPECT_EQ(load_json(c.utf8).as_string(), c.in);
    EXPECT_EQ(load_json(c.ascii).as_string(), c.in);
  }
}

TEST(JsonWrite, RealsUseTheShortestRoundTripDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole-numbered real keeps its .0, without which it would read back as an Integer. Plain
  // notation runs from 0.0001 up to just below 1e16; outside that range the exponent form is used,
  // with a sign and at least two exponent digits, as in 1e-05 and 1e+16.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-123.45, "-123.45"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {0.000012, "1.2e-05"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1e22, "1e+22"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encoded(c.value), c.text);
    EXPECT_EQ(sorted_ascii(Array{c.value}), std::string("[") + c.text + "]");
    const Value back = load_json(c.text);
    EXPECT_TRUE(back.is_real());
    EXPECT_EQ(back.as_real(), c.value);
    // The equality above also holds between 0.0 and -0.0, so the sign is compared separately.
    EXPECT_EQ(std::signbit(back.as_real()), std::signbit(c.value));
  }
  // The lowest 64-bit integer has no positive counterpart in its type, so a writer that negates
  // first and then prints digits would overflow on it.
  EXPECT_EQ(encoded(Array{Value(std::numeric_limits<std::int64_t>::min()), 0, 42}), "[-9223372036854775808,0,42]");
}

TEST(JsonWrite, UnpairedSurrogatesRoundTripInTheAsciiFormsOnly) {
  // An unpaired surrogate has no valid UTF-8 form, so the two raw writers must throw. The ASCII
  // writers can still spell it as an escape, which the reader turns back into the same held bytes.
  const Value held[] = {load_json(R"({"k":"\ud800"})"), load_json(R"(["ok","\udfff x"])")};
  for (const Value& v : held) {
    EXPECT_THROW(encoded(v), ValueError);
    EXPECT_THROW(compact_utf8(v), ValueError);
    for (auto writer : {compact_ascii, sorted_ascii}) {
      EXPECT_TRUE(load_json(writer(v)) == v);
    }
  }
  EXPECT_EQ(compact_ascii(held[0]), R"({"k":"\ud800"})");
  EXPECT_EQ(sorted_ascii(held[1]), R"(["ok", "\udfff x"])");
}

TEST(JsonWrite, RefusesNonFiniteRealsAndMalformedText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Building such a Value succeeds; the refusal comes when it is written. That includes 1e400,
  // which the reader accepts as infinity. Bad content must be found inside nested containers and
  // in keys too.
  const Value bad[] = {
      Value(inf),
      Value(Array{1, Object{{"a", -inf}}}),
      Value(std::numeric_limits<double>::quiet_NaN()),
      load_json("1e400"),
      Value("\xff"),
      Value("caf\xc3"),
      Value(Object{{"\xc0\x80", 1}}),
  };
  for (const Value& v : bad) {
    for (auto writer : {encoded, compact_ascii, sorted_ascii, compact_utf8}) {
      EXPECT_THROW(writer(v), ValueError);
    }
  }
  try {
    encoded(inf);
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "A non-finite number cannot be written as JSON.");
  }
  try {
    // The ASCII form has to refuse this as well, since a byte that is not UTF-8 stands for no code
    // point that could be escaped.
    compact_ascii(Value("\xff"));
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Text that is not valid UTF-8 cannot be written as JSON.");
  }
}

TEST(JsonWrite, ReadBackGivesTheSameValue) {
  const char* texts[] = {
      R"({"b":[1,2.0,-3e-7,{"c":null}],"a":"x\u0001\ud83d\ude00","big":-99999999999999999999,"t":true})",
      R"([[],{},"",0,-0.0,1e300,"\u00e9\u2028"])",
  };
  for (const char* text : texts) {
    const Value v = load_json(text);
    for (auto writer : {encoded, compact_ascii, sorted_ascii, compact_utf8}) {
      const std::string out = writer(v);
      const Value back = load_json(out);
      EXPECT_EQ(back, v) << out;
      // Value equality treats 2 and 2.0 as the same and ignores member order. Comparing the
      // encoded texts also catches a real that came back as an integer, or a lost minus on zero.
      EXPECT_EQ(encoded(back), encoded(v));
    }
  }
  const Value mixed = load_json(texts[0]);
  EXPECT_EQ(load_json(compact_utf8(mixed)).as_object().members()[0].first, "b");  // order kept
}

// ---- Value and Object -------------------------------------------------------------------------------

TEST(JsonValue, TypedAccessRefusesOtherTypes) {
  // One value for each type tested below, so every accessor is tried against its own type and all
  // the others.
  const Value values[] = {Value(), Value(true), Value(1), Value(BigInteger{"99999999999999999999"}), Value(1.5),
                          Value("s"), Value(Array{}), Value(Object{})};
  for (const Value& v : values) {
    SCOPED_TRACE(static_cast<int>(v.type()));
    const Type t = v.type();
    // The access is passed as a closure so that it runs inside the expectation, where its
    // exception can be caught.
    auto check = [&](bool allowed, auto&& access) {
      if (allowed) {
        EXPECT_NO_THROW(access());
      } else {
        EXPECT_THROW(access(), ValueError);
      }
    };
    check(t == Type::Bool, [&] { return v.as_bool(); });
    check(t == Type::Integer, [&] { return v.as_int(); });
    // as_real takes no integers, so Value(1) is refused here, while as_double on the next line
    // converts any of the three number types.
    check(t == Type::Real, [&] { return v.as_real(); });
    check(v.is_number(), [&] { return v.as_double(); });
    check(t == Type::BigInteger, [&] { return v.as_big(); });
    check(t == Type::String, [&] { return v.as_string(); });
    check(t == Type::Array, [&] { return v.as_array(); });
    check(t == Type::Object, [&] { return v.as_object(); });
    EXPECT_EQ(v.is_number(), t == Type::Integer || t == Type::BigInteger || t == Type::Real);
    EXPECT_EQ(v.is_integer(), t == Type::Integer || t == Type::BigInteger);
  }
  EXPECT_FALSE(Value(true).is_number());
  // A magnitude too large for a double, here 10^400, converts to an infinity with the right sign
  // and does not throw.
  EXPECT_EQ(Value(BigInteger{"-1" + std::string(400, '0')}).as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(Value(BigInteger{"18446744073709551616"}).as_double(), 18446744073709551616.0);
}

TEST(JsonValue, EqualityIsByJsonValue) {
  const double two63 = 9223372036854775808.0;
  struct Case {
    Value a;
    Value b;
    bool equal;
  };
  // Integers and reals must be compared exactly, not by turning both into doubles. 2^63 - 1 rounds
  // to 2^63, and 12345678901234567890 rounds to 12345678901234567168, so a comparison through
  // doubles would call both pairs equal. Likewise 10^400 converts to infinity but is not equal to
  // it. Booleans and null never equal a number, and NaN does not equal itself.
  const Case cases[] = {
      {1, 1.0, true},
      {0, -0.0, true},
      {1, 1.5, false},
      {1, true, false},
      {0, false, false},
      {1.0, true, false},
      {nullptr, false, false},
      {nullptr, nullptr, true},
      {"1", 1, false},
      {"a", "a", true},
      {std::numeric_limits<std::int64_t>::max(), two63, false},  // 2^63 - 1 is not 2^63
      {BigInteger{"9223372036854775808"}, two63, true},
      {BigInteger{"12345678901234567168"}, 12345678901234567168.0, true},
      {BigInteger{"12345678901234567890"}, 12345678901234567168.0, false},
      {BigInteger{"99999999999999999999"}, BigInteger{"99999999999999999999"}, true},
      {BigInteger{"99999999999999999999"}, BigInteger{"-99999999999999999999"}, false},
      {BigInteger{"-0"}, 0, true},
      {BigInteger{"5"}, 5, true},
      {BigInteger{"1" + std::string(400, '0')}, std::numeric_limits<double>::infinity(), false},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), false},
      {Array{1, 2}, Array{1.0, 2.0}, true},
      {Array{1, 2}, Array{2, 1}, false},
      {Array{1}, Array{1, 1}, false},
      {Object{{"a", 1}, {"b", Array{}}}, Object{{"b", Array{}}, {"a", 1.0}}, true},
      {Object{{"a", 1}}, Object{{"a", 1}, {"b", 2}}, false},
      {Object{{"a", 1}}, Object{{"b", 1}}, false},
      {Object{}, Array{}, false},
      {load_json(R"({"x":{"p":1,"q":[true]}})"), load_json(R"({"x":{"q":[true],"p":1.0}})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(compact_ascii(Array{c.a.is_real() && std::isnan(c.a.as_real()) ? Value() : c.a}));
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  // Wide objects compare through sorting; a single differing member must still show.
  Object x, y;
  for (int i = 0; i < 50; ++i) x.set("k" + std::to_string(i), i);
  // The same members are added in reverse, so positions match nowhere and the comparison has to go
  // by key.
  for (int i = 49; i >= 0; --i) y.set("k" + std::to_string(i), i);
  EXPECT_EQ(Value(x), Value(y));
  y.set("k7", 8);
  EXPECT_NE(Value(x), Value(y));
  // With k7 restored, k0 is swapped for k50. Both objects still have 50 members, so a comparison
  // of sizes alone would miss the difference.
  y.set("k7", 7);
  y.erase("k0");
  y.set("k50", 0);
  EXPECT_NE(Value(x), Value(y));
}

TEST(JsonValue, ObjectKeepsInsertionOrderAndReplacesInPlace) {
  Object o{{"a", 1}, {"b", 2}, {"a", 3}};  // a repeated key in the list keeps its last value
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("a").as_int(), 3);
  o.set("c", "x");
  // Setting an existing key changes its value and leaves it in first place; c, being new, went to
  // the end.
  o.set("a", 4);
  EXPECT_EQ(o.members()[0].first, "a");
  EXPECT_EQ(o.members()[0].second.as_int(), 4);
  EXPECT_EQ(o.members()[2].first, "c");
  // Reading a missing key with [] on a mutable Object appends it with a null value, so this check
  // itself adds the member d.
  EXPECT_TRUE(o["d"].is_null());
  EXPECT_EQ(o.members().back().first, "d");
  o["d"] = 5;
  EXPECT_EQ(o.at("d").as_int(), 5);
  // The result of erase tells whether the key was there, so the second call returns false and does
  // not throw.
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_FALSE(o.contains("b"));
  EXPECT_THROW(o.at("b"), ValueError);
  EXPECT_EQ(compact_ascii(o), "{\"a\":4,\"c\":\"x\",\"d\":5}");
  const Value v = o;
  // find gives a null pointer both for a missing key and for a Value that is not an object. member
  // covers the same two cases with a null Value, while at on an Object throws.
  EXPECT_EQ(v.find("c")->as_string(), "x");
  EXPECT_EQ(v.find("zz"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
  EXPECT_EQ(v.member("c").as_string(), "x");
  EXPECT_TRUE(v.member("zz").is_null());
  EXPECT_TRUE(Value(1).member("a").is_null());
}

// ---- Reader: elements handed over as they are read --------------------------------------------

// Every element of the top-level "profiles" array, handed to `take` and replaced by its index.
Value numbered(std::string_view text, std::vector<std::string>* seen = nullptr) {
  std::int64_t n = 0;
  ElementHook hook{"profiles", [&](Value element) -> Value {
                     if (seen) seen->push_back(encoded(element));
                     return Value(n++);
                   }};
  return load_json_with(text, hook);
}

TEST(JsonElementHook, OnlyTheTopLevelObjectsArrayMemberIsHandedOver) {
  std::vector<std::string> seen;
  const std::string text =
      R"({"a":[1,2],"profiles":[{"x":1},[2],"s",{"profiles":[9]}],"n":{"profiles":[7]},"z":"profiles"})";
  Value expected = load_json(text);
  expected.as_object().set("profiles", Array{0, 1, 2, 3});
  EXPECT_EQ(compact_utf8(numbered(text, &seen)), compact_utf8(expected));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"x":1})", "[2]", R"("s")", R"({"profiles":[9]})"}));

  // Nowhere else: not below the top level, not an array member of another name, not a non-array.
  for (std::string other : {R"([{"profiles":[1]}])", R"({"x":{"profiles":[1]}})", R"({"profile":[1]})",
                            R"({"profiles":{"a":[1]}})", R"({"profiles":"[1]"})", R"({"profiles":[]})",
                            R"({"profiles" : [ ]})"}) {
    SCOPED_TRACE(other);
    seen.clear();
    EXPECT_EQ(compact_utf8(numbered(other, &seen)), compact_utf8(load_json(other)));
    EXPECT_TRUE(seen.empty());
  }
  seen.clear();
  EXPECT_EQ(compact_utf8(numbered(" {\"profiles\" :\n[ 1 , {} ] } ", &seen)), R"({"profiles":[0,1]})");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "{}"}));
}

// Wherever a fault lies (inside an element, after one, around the array), it fails as load_json
// fails, with the same sentence; a failure of take itself passes through.
TEST(JsonElementHook, FailsAsTheStrictReaderDoes) {
  const std::string faults[] = {"", "[1,", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "tru", "NaN", "-Infinity",
                                "{\"a\":1,\"a\":2}", "\"\xff\"", "\"a\tb\"", "01", "1.e5", "]", "}"};
  for (const std::string& fault : faults) {
    for (const std::string& text :
         {R"({"profiles":[)" + fault + "]}", R"({"profiles":[1,)" + fault + "]}", R"({"profiles":[{"k":)" + fault + "}]}",
          R"({"profiles":[1],"x":)" + fault + "}", R"({"x":)" + fault + R"(,"profiles":[1]})",
          R"({"profiles":[1],"profiles":[2]})" + fault, R"({"profiles":)" + fault + "}"}) {
      SCOPED_TRACE(text);
      const auto outcome = [&](Value (*reader)(std::string_view)) -> std::string {
        try {
          return "value " + compact_utf8(reader(text));
        } catch (const ProfileError& e) {
          return std::string("profile ") + e.what();
        } catch (const ValueError& e) {
          return std::string("syntax ") + e.what();
        }
      };
      const std::string want = outcome(load_json);
      const std::string got = outcome([](std::string_view t) { return numbered(t); });
      if (want.rfind("value ", 0) == 0) {
        EXPECT_EQ(got.rfind("value ", 0), 0u) << got;  // accepted by both; the elements differ
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
  ElementHook refuse{"profiles", [](Value) -> Value { throw ValueError("refused"); }};
  EXPECT_THROW(load_json_with(R"({"profiles":[1]})", refuse), ValueError);
  EXPECT_NO_THROW(load_json_with(R"({"profiles":[]})", refuse));
}

}  // namespace
}  // namespace corvane::json
