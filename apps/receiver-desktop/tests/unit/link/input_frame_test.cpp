// The direct reading of everyday input frames: what it reads, what it leaves to the general path,
// and that whatever it reads, the general path reads the same way.
#include "receiver/link/input_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/link/session.hpp"

namespace corvane {
namespace {

constexpr const char* kLease = "0b4e7f36-7d4a-4c5e-9a3b-2f1d0c9e8a7b";

// Every argument is pasted in as raw JSON text, not quoted or escaped. A lease must therefore
// bring its own quotes, and a test can place a malformed or wrongly typed token such as 01, null
// or "1" in exactly one member while the rest of the frame stays good.
std::string frame_text(const std::string& seq, const std::string& revision, const std::string& lease,
                       const std::string& state) {
  return R"({"type":"input","seq":)" + seq + R"(,"revision":)" + revision + R"(,"lease":)" + lease +
         R"(,"state":)" + state + "}";
}

const std::string kState = R"({"buttons":3,"lx":0.5,"ly":-1,"rx":0,"ry":-0.25,"lt":1,"rt":0.125})";
const std::string kFrame = frame_text("7", "2", std::string("\"") + kLease + "\"", kState);

// The general path's reading of a text the direct one read: the same fields, nothing else.
void expect_same_as_decode(const std::string& text, const InputFrame& frame) {
  json::Value message;
  ASSERT_NO_THROW(message = decode_frame(text, true)) << text;
  ASSERT_EQ(message.as_object().size(), 5u) << text;
  EXPECT_EQ(message.find("type")->as_string(), "input");
  EXPECT_TRUE(message.find("seq")->is_int64());
  EXPECT_EQ(message.find("seq")->as_int(), frame.seq) << text;
  EXPECT_TRUE(message.find("revision")->is_int64());
  EXPECT_EQ(message.find("revision")->as_int(), frame.revision) << text;
  EXPECT_EQ(message.find("lease")->as_string(), frame.lease) << text;
  const State state = State::parse(*message.find("state"));
  EXPECT_EQ(state.buttons, frame.state.buttons) << text;
  // Bit for bit, so that a -0.0 or a rounding apart would show.
  const double a[6] = {state.lx, state.ly, state.rx, state.ry, state.lt, state.rt};
  const double b[6] = {frame.state.lx, frame.state.ly, frame.state.rx, frame.state.ry, frame.state.lt, frame.state.rt};
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << text;
}

TEST(InputFrame, ReadsTheEverydayForm) {
  const std::optional<InputFrame> f = read_input_frame(kFrame);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 7);
  EXPECT_EQ(f->revision, 2);
  EXPECT_EQ(f->lease, kLease);
  EXPECT_EQ(f->state, (State{3, 0.5, -1, 0, -0.25, 1, 0.125}));
  expect_same_as_decode(kFrame, *f);
}

TEST(InputFrame, ReadsEveryFormTheGeneralPathReadsAlike) {
  const std::string lease = std::string("\"") + kLease + "\"";
  // These sit on the edges of what is accepted: seq up to 2^53 - 1, revision over the whole int64
  // range, buttons up to 32767, sticks from -1 to 1 and triggers from 0 to 1. For -0 and -0.0 both
  // readings must also agree on the sign of the zero.
  const std::string cases[] = {
      // White space wherever JSON allows it, members in another order.
      " \t\r\n{ \"state\" : { \"rt\" :0 , \"lt\": 0,\"ry\":0,\"rx\":0,\"ly\":0,\"lx\":0,\"buttons\":0 } ,\n"
      "\"lease\":\"x\", \"revision\" : -5, \"seq\":0 ,\"type\":\"input\" } \n",
      frame_text("9007199254740991", "9223372036854775807", lease, kState),  // the largest counter, int64
      frame_text("1", "-9223372036854775808", lease, kState),
      frame_text("1", "0", R"("")", kState),                          // any text is a lease to look up
      frame_text("1", "0", R"(" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~")", kState),
      frame_text("1", "0", lease, R"({"buttons":32767,"lx":-1,"ly":1,"rx":-1.0,"ry":1.0,"lt":0,"rt":1})"),
      frame_text("1", "0", lease, R"({"buttons":0,"lx":-0,"ly":-0.0,"rx":5e-1,"ry":-2.5E-1,"lt":1e0,"rt":0.1e+1})"),
      frame_text("1", "0", lease, R"({"buttons":0,"lx":0.30000000000000004,"ly":-1e-300,"rx":0,"ry":0,"lt":0,"rt":0})"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::optional<InputFrame> f = read_input_frame(text);
    // Stops the test at the first text refused, since the next line dereferences the result.
    ASSERT_TRUE(f);
    expect_same_as_decode(text, *f);
  }
}

TEST(InputFrame, LeavesEverythingElseToTheGeneralPath) {
  const std::string lease = std::string("\"") + kLease + "\"";
  // Six of the seven state members, without braces and without rt, so that each case below can add
  // its own rt, or leave it out.
  const std::string s = R"("buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0)";
  const std::string cases[] = {
      "",
      "{}",
      "\xEF\xBB\xBF" + kFrame,                                          // a byte-order mark
      kFrame + "x",
      kFrame + ",",
      kFrame.substr(0, kFrame.size() - 1),
      kFrame.substr(0, kFrame.size() - 1) + ",}",
      kFrame.substr(0, kFrame.size() - 1) + R"(,"extra":1})",             // a member more
      kFrame.substr(0, kFrame.size() - 1) + R"(,"seq":8})",               // twice
      R"({"seq":1,"revision":0,"lease":"x","state":)" + kState + "}",     // no type
      R"({"type":"Input","seq":1,"revision":0,"lease":"x","state":)" + kState + "}",
      R"({"type":"in\u0070ut","seq":1,"revision":0,"lease":"x","state":)" + kState + "}",
      R"({"type":"input","s\u0065q":1,"revision":0,"lease":"x","state":)" + kState + "}",
      frame_text("-1", "0", lease, kState),
      frame_text("9007199254740992", "0", lease, kState),
      frame_text("1.0", "0", lease, kState),
      frame_text("1e2", "0", lease, kState),
      frame_text("01", "0", lease, kState),
      frame_text("\"1\"", "0", lease, kState),
      frame_text("true", "0", lease, kState),
      frame_text("1", "0.0", lease, kState),
      frame_text("1", "9223372036854775808", lease, kState),
      frame_text("1", "null", lease, kState),
      frame_text("1", "0", "7", kState),
      frame_text("1", "0", R"("a\"b")", kState),
      frame_text("1", "0", R"("a\u0062")", kState),
      frame_text("1", "0", "\"caf\xC3\xA9\"", kState),
      frame_text("1", "0", "\"a\tb\"", kState),
      frame_text("1", "0", "\"a\x7F" "b\"", kState),
      frame_text("1", "0", lease, "{" + s + "}"),                          // six members
      frame_text("1", "0", lease, "{" + s + R"(,"rt":0,"rt":0})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":0,"x":0})"),
      frame_text("1", "0", lease, R"({"buttons":32768,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})"),
      frame_text("1", "0", lease, R"({"buttons":-1,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})"),
      frame_text("1", "0", lease, R"({"buttons":1.0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":-0.1})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":1.0000000000000002})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":"0"})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":NaN})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":1e400})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":1e-400})"),           // read as 0 there
      frame_text("1", "0", lease, "{" + s + R"(,"rt":99999999999999999999})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":.5})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":0.})"),
      frame_text("1", "0", lease, "{" + s + R"(,"rt":-})"),
      frame_text("1", "0", lease, "[0]"),
      frame_text("1", "0", lease, "null"),
      // Longer than a small frame, by white space alone.
      kFrame.substr(0, kFrame.size() - 1) + std::string(kSmallFrame, ' ') + "}",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(read_input_frame(text)) << text;
  }
}

// Frames of the everyday form with random content, then with random damage: every frame read
// directly must read the same through the general path, and every undamaged one is read directly.
TEST(InputFrame, WhateverItReadsTheGeneralPathReadsTheSame) {
  // The fixed seed repeats the same frames on each run of the same build, so a failure can be
  // reproduced.
  std::mt19937 rng(20261221);
  // Gives 0 to n - 1, so n must be at least 1.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Writes a number between low and 1 in one of five spellings. Sticks pass -1 and triggers 0, so
  // no branch may go below low or an undamaged frame would be refused.
  auto number = [&](double low) -> std::string {
    switch (pick(5)) {
      case 0: return std::to_string(pick(2) * (low < 0 && pick(2) ? -1 : 1));
      case 1: return json::compact_utf8(json::Value(std::uniform_real_distribution<double>(low, 1)(rng)));
      // The digits are not padded, so 250 with exponent 2 gives 0.250e-2, which is 0.0025; the
      // largest possible value is 0.99999.
      case 2: return "0." + std::to_string(pick(100000)) + "e-" + std::to_string(pick(3));
      case 3: return low < 0 ? "-0.0" : "0.0";
      default: return std::to_string(pick(10) / 10.0);
    }
  };
  const char kDamage[] = " \t\n{}[],:\"\\-+.eE0123456789xnul";
  for (int round = 0; round < 20000; ++round) {
    const std::string state = R"({"buttons":)" + std::to_string(pick(32768)) + R"(,"lx":)" + number(-1) +
                              R"(,"ly":)" + number(-1) + R"(,"rx":)" + number(-1) + R"(,"ry":)" + number(-1) +
                              R"(,"lt":)" + number(0) + R"(,"rt":)" + number(0) + "}";
    std::string text = frame_text(std::to_string(pick(1 << 30)), std::to_string(pick(2000) - 1000),
                                  std::string("\"") + kLease + "\"", state);
    // Even rounds keep the frame intact and require a direct reading; odd rounds go on to damage
    // it.
    if (round % 2 == 0) {
      const std::optional<InputFrame> f = read_input_frame(text);
      ASSERT_TRUE(f) << text;
      expect_same_as_decode(text, *f);
      continue;
    }
    for (int d = 1 + pick(3); d > 0; --d) {
      // Picked afresh for each edit because an insertion or erasure changes the length. At most
      // three edits cannot empty the text, so the range stays valid.
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
      // The - 1 leaves out the terminating null of the array.
      const char c = kDamage[pick(sizeof kDamage - 1)];
      switch (pick(3)) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    // Damage can leave a good frame, for instance when one digit replaces another, so both
    // outcomes are allowed here and only a frame that was read is compared.
    if (const std::optional<InputFrame> f = read_input_frame(text)) expect_same_as_decode(text, *f);
    // Ends the test once the helper has failed fatally, instead of repeating the failure over the
    // remaining rounds. It also catches a failure left by the even round before.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace corvane
