#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/output/state.hpp"

namespace corvane {
namespace {

// Builds an object with all seven fields at 0 except the named one, whose literal is pasted in
// unquoted, so it may be any JSON. A key outside the list leaves every field at 0.
std::string with(const std::string& key, const std::string& literal) {
  std::string out = "{";
  for (const char* k : {"buttons", "lx", "ly", "rx", "ry", "lt", "rt"}) {
    if (out.size() > 1) out += ",";
    out += std::string("\"") + k + "\":" + (k == key ? literal : "0");
  }
  return out + "}";
}

State parse(const std::string& text) {
  return State::parse(json::load_json(text));
}

TEST(StateParse, ZeroInAnyNumericFormIsNeutral) {
  for (const char* zero : {"0", "0.0", "-0.0", "-0", "0e0"}) {
    SCOPED_TRACE(zero);
    std::string text = std::string(R"({"buttons":0,"lx":)") + zero + R"(,"ly":)" + zero + R"(,"rx":)" + zero +
                       R"(,"ry":)" + zero + R"(,"lt":)" + zero + R"(,"rt":)" + zero + "}";
    EXPECT_EQ(parse(text), kNeutralState);
  }
}

TEST(StateParse, KeepsValuesAsTheyArrived) {
  // The fields arrive in reverse order, so they must be matched by name and not by position.
  const State s = parse(R"({"rt":1,"lt":0.25,"ry":1.0,"rx":-1,"ly":0.123456789,"lx":-0.5,"buttons":32767})");
  EXPECT_EQ(s.buttons, 32767);
  EXPECT_EQ(s.lx, -0.5);
  EXPECT_EQ(s.ly, 0.123456789);
  EXPECT_EQ(s.rx, -1.0);
  EXPECT_EQ(s.ry, 1.0);
  EXPECT_EQ(s.lt, 0.25);
  EXPECT_EQ(s.rt, 1.0);
}

TEST(StateParse, RejectsWithTheFirstBrokenRule) {
  constexpr const char* kFields = "Expected exactly seven state fields";
  constexpr const char* kButtons = "Invalid buttons";
  constexpr const char* kAxis = "Invalid axis";
  struct Case {
    std::string text;
    const char* message;
  };
  // Non-objects, a missing field, an extra one and a misspelt one ("RT" for "rt") all count as a
  // wrong shape, even when the number of fields is seven. The largest valid button value is 32767,
  // fifteen bits set, so 32768 is the first one refused.
  const Case cases[] = {
      {"null", kFields},
      {"[0,0,0,0,0,0,0]", kFields},
      {R"("buttons")", kFields},
      {"7", kFields},
      {R"({"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0})", kFields},
      {R"({"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})", kFields},
      {R"({"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0,"extra":0})", kFields},
      {R"({"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"RT":0})", kFields},
      // The shape is checked before any value.
      {R"({"buttons":true,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0})", kFields},
      {with("buttons", "32768"), kButtons},
      {with("buttons", "-1"), kButtons},
      {with("buttons", "1.0"), kButtons},
      {with("buttons", "true"), kButtons},
      {with("buttons", "null"), kButtons},
      {with("buttons", R"("1")"), kButtons},
      {with("buttons", "99999999999999999999999"), kButtons},
      {with("lx", "1.0000001"), kAxis},
      {with("ly", "-1.0000001"), kAxis},
      {with("rx", "2"), kAxis},
      {with("ry", "true"), kAxis},
      {with("lt", "-0.1"), kAxis},
      {with("rt", "1.5"), kAxis},
      {with("rt", "false"), kAxis},
      {with("lt", "null"), kAxis},
      {with("lx", "[0]"), kAxis},
      {with("lx", "1e400"), kAxis},  // reads as an infinite real
      // Buttons are checked before the axes.
      {R"({"buttons":-1,"lx":5,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})", kButtons},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(StateParse, AcceptsRangeBounds) {
  // The ends of each range are inclusive, and a tiny positive trigger value such as 1e-300 is
  // valid too.
  for (const auto& [key, literal] :
       std::initializer_list<std::pair<const char*, const char*>>{{"buttons", "32767"},
                                                                  {"lx", "-1"},
                                                                  {"lx", "1"},
                                                                  {"ry", "-1.0"},
                                                                  {"lt", "1"},
                                                                  {"rt", "0"},
                                                                  {"rt", "1e-300"}}) {
    SCOPED_TRACE(std::string(key) + "=" + literal);
    EXPECT_NO_THROW(parse(with(key, literal)));
  }
}

TEST(StateParse, NonFiniteValuesBuiltInMemoryAreInvalidAxes) {
  for (double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    json::Value v = json::load_json(with("", ""));
    // JSON has no literal for NaN or infinity, so the value is put in after parsing, replacing the
    // 0 in ly.
    v.as_object().set("ly", bad);
    try {
      State::parse(v);
      ADD_FAILURE() << "parsed " << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid axis");
    }
  }
}

TEST(Predicates, Integer) {
  struct Case {
    json::Value value;
    std::int64_t minimum, maximum;
    bool expected;
  };
  const Case cases[] = {
      {json::Value(true), 0, kMaxRevision, false},
      {json::Value(false), 0, kMaxRevision, false},
      {json::Value(1.0), 0, kMaxRevision, false},
      {json::Value(0), 0, kMaxRevision, true},
      {json::Value(-1), 0, kMaxRevision, false},
      {json::Value(9007199254740991LL), 0, kMaxRevision, true},
      {json::Value(9007199254740992LL), 0, kMaxRevision, false},
      {json::Value(1), 1, 1, true},
      {json::Value(2), 1, 1, false},
      {json::Value(0), 1, 1, false},
      {json::Value(-5), -10, -1, true},
      {json::Value(json::BigInteger{"123456789012345678901234567890"}), 0, kMaxRevision, false},
      {json::Value("1"), 0, kMaxRevision, false},
      {json::Value(), 0, kMaxRevision, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::encoded(c.value) + " in " + std::to_string(c.minimum) + ".." +
                 std::to_string(c.maximum));
    EXPECT_EQ(integer(c.value, c.minimum, c.maximum), c.expected);
  }
  EXPECT_TRUE(integer(json::Value(9007199254740991LL)));
  EXPECT_FALSE(integer(json::Value(9007199254740992LL)));
  EXPECT_FALSE(integer(json::Value(-1)));
}

TEST(Predicates, Number) {
  struct Case {
    json::Value value;
    bool expected;
  };
  // A big integer counts as a number only if it fits a finite double: 30 digits do, but 10^400 is
  // beyond the largest double, about 1.8e308.
  const Case cases[] = {
      {json::Value(true), false},
      {json::Value(), false},
      {json::Value("0"), false},
      {json::Value(json::Array{}), false},
      {json::Value(0), true},
      {json::Value(-0.0), true},
      {json::Value(1e308), true},
      {json::Value(std::nan("")), false},
      {json::Value(std::numeric_limits<double>::infinity()), false},
      {json::Value(-std::numeric_limits<double>::infinity()), false},
      {json::Value(json::BigInteger{"123456789012345678901234567890"}), true},
      {json::Value(json::BigInteger{"1" + std::string(400, '0')}), false},  // no finite double
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number(c.value), c.expected) << static_cast<int>(c.value.type());
  }
}

TEST(Predicates, RoundedHalvesAwayFromZero) {
  // 0.49999999999999994 is the largest double below 0.5; adding 0.5 to it gives exactly 1.0, so
  // rounding by floor(x + 0.5) would wrongly return 1.
  const std::pair<double, std::int64_t> cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {2.5, 3},
      {-2.5, -3},
      {63.75, 64},
      {191.25, 191},
      {0.0, 0},
      {-0.0, 0},
      {0.49999999999999994, 0},
      {-0.49999999999999994, 0},
      {1.4999, 1},
      {-1.5, -2},
      {4503599627370497.0, 4503599627370497},  // 2^52 + 1: adding 0.5 in doubles would round it up
  };
  for (auto [x, expected] : cases) EXPECT_EQ(rounded(x), expected) << x;
}

TEST(Views, TriggerBytes) {
  // The value is scaled by 255 and rounded: 0.25 gives 63.75 and so 64, 0.5 gives 127.5 and so
  // 128, 0.75 gives 191.25 and so 191.
  const std::pair<double, int> cases[] = {{0, 0}, {0.25, 64}, {0.5, 128}, {0.75, 191}, {1, 255}, {-0.0, 0}};
  for (auto [t, expected] : cases) EXPECT_EQ(trigger_byte(t), expected) << t;
}

TEST(Views, ButtonMask) {
  // Opposite directions cancel in pairs, each pair independently of the other. With all 15 buttons
  // held both pairs vanish, leaving 0xF000 + 0x0400 + 0x0300 + 0x00F0 = 0xF7F0, the same as with
  // no direction held.
  const std::pair<int, int> cases[] = {
      {0, 0x0000},
      {1 << 0, 0x1000},  // A
      {1 << 1, 0x2000},
      {1 << 2, 0x4000},
      {1 << 3, 0x8000},
      {1 << 4, 0x0100},
      {1 << 5, 0x0200},
      {1 << 6, 0x0020},  // Back
      {1 << 7, 0x0010},  // Start
      {1 << 8, 0x0040},
      {1 << 9, 0x0080},
      {1 << 10, 0x0001},
      {1 << 11, 0x0002},
      {1 << 12, 0x0004},
      {1 << 13, 0x0008},
      {1 << 14, 0x0400},                            // Guide
      {(1 << 10) | (1 << 11), 0x0000},              // up + down cancel
      {(1 << 12) | (1 << 13), 0x0000},              // left + right cancel
      {(1 << 10) | (1 << 11) | (1 << 12), 0x0004},  // left survives
      {(1 << 10) | (1 << 12) | (1 << 13), 0x0001},  // up survives
      {(1 << 10) | (1 << 11) | (1 << 12) | (1 << 13), 0x0000},
      {(1 << 10) | (1 << 12), 0x0005},  // diagonals are kept
      {32767 & ~((1 << 10) | (1 << 11) | (1 << 12) | (1 << 13)), 0xF7F0},
      {32767, 0xF7F0},
  };
  for (auto [buttons, expected] : cases) {
    State s;
    s.buttons = buttons;
    EXPECT_EQ(s.mask(), expected) << "buttons " << buttons;
    // No button maps to bit 0x0800, so it must stay clear in every case.
    EXPECT_EQ(s.mask() & 0x0800, 0);
  }
}

TEST(Views, StickValues) {
  // Negative values scale by 32768 and positive ones by 32767, so both ends fit 16 bits: -1 gives
  // -32768 and 1 gives 32767. 0.75 gives 24575.25, rounded to 24575.
  const std::pair<double, int> cases[] = {{-1, -32768}, {-0.5, -16384}, {-0.25, -8192}, {0, 0},    {-0.0, 0},
                                          {0.25, 8192}, {0.5, 16384},   {0.75, 24575},  {1, 32767}};
  for (auto [v, expected] : cases) {
    State s;
    s.lx = s.ly = s.rx = s.ry = v;
    EXPECT_EQ(s.axes(), (std::array<std::int16_t, 4>{std::int16_t(expected), std::int16_t(expected),
                                                     std::int16_t(expected), std::int16_t(expected)}))
        << v;
  }
  // Four different values, so that two swapped axes would show; the cases above set all axes alike
  // and cannot tell.
  State order;
  order.lx = 1;
  order.ly = -1;
  order.rx = 0.5;
  order.ry = -0.5;
  EXPECT_EQ(order.axes(), (std::array<std::int16_t, 4>{32767, -32768, 16384, -16384}));
}

TEST(StateEquality, ComparesNumerically) {
  State a;
  a.lx = -0.0;
  EXPECT_EQ(a, kNeutralState);
  a.rt = 0.5;
  EXPECT_NE(a, kNeutralState);
  State b;
  b.buttons = 1;
  EXPECT_NE(b, kNeutralState);
}

}  // namespace
}  // namespace corvane
