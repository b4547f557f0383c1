#include "receiver/chat/chat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

using json::Value;

TEST(ChatValidate, AcceptsAndRefusesAsTheRulesSay) {
  struct Case {
    Value text, channel;
    std::optional<std::string> line;  // none: refused
  };
  const std::string x239(239, 'x'), x240(240, 'x');
  const Case cases[] = {
      {"  hello  ", "say", "/s hello"},
      {"  hello  ", "whisper", std::nullopt},
      {"/dance", "raid", "/raid /dance"},  // a command typed as text stays chat
      {"hi", "party", "/p hi"},
      {"hi", "guild", "/g hi"},
      {"hi", "instance", "/i hi"},
      {x240, "say", "/s " + x240},
      {x240 + "x", "say", std::nullopt},
      {"  " + x239 + "  ", "say", std::nullopt},  // 243 bytes before trimming, 239 after
      {x239.substr(3) + "\U0001F600", "say", "/s " + x239.substr(3) + "\U0001F600"},  // 4 bytes: 240
      {x239.substr(2) + "\U0001F600", "say", std::nullopt},                            // 241
      {"tab\there", "say", std::nullopt},
      {"line\nfeed", "say", std::nullopt},
      {"line\u2028sep", "say", std::nullopt},
      {"para\u2029sep", "say", std::nullopt},
      {"next\u0085line", "say", std::nullopt},  // U+0085 is a control (Cc)
      {"del\u007f", "say", std::nullopt},
      {"\u00a0nbsp\u00a0", "say", "/s nbsp"},  // U+00A0 is white space: trimmed
      {"\u3000\u2003wide\u205f", "say", "/s wide"},
      {"", "say", std::nullopt},
      {" \u00a0\u3000 ", "say", std::nullopt},
      {"caf\u00e9", "say", "/s caf\u00e9"},
      {std::string("bad\xff", 4), "say", std::nullopt},  // not UTF-8
      {"hello", nullptr, std::nullopt},
      {1, "say", std::nullopt},
      {"hello", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto shown = [](const Value& v) { return v.is_string() ? v.as_string() : json::compact_utf8(v); };
    const std::string what = shown(c.text) + " on " + shown(c.channel);
    try {
      const std::string line = chat_line(c.text, c.channel);
      EXPECT_EQ(std::optional(line), c.line) << what;
    } catch (const ChatError& e) {
      EXPECT_FALSE(c.line) << what << " was refused";
      EXPECT_STREQ(e.what(), kChatInvalid) << what;
    }
  }
}

TEST(ChatChunks, CutsEveryEightCodePoints) {
  using Chunks = std::vector<std::string_view>;
  EXPECT_EQ(chat_chunks("/s abcdefghijklmnopq"), (Chunks{"/s abcde", "fghijklm", "nopq"}));
  // The cut counts code points, not bytes: the prefix's 3, the 4-byte emoji and four 2-byte
  // letters make 8 code points in 15 bytes.
  EXPECT_EQ(chat_chunks("/s \U0001F600\u00e9\u00e9\u00e9\u00e9\u00e9x"),
            (Chunks{"/s \U0001F600\u00e9\u00e9\u00e9\u00e9", "\u00e9x"}));
  EXPECT_EQ(chat_chunks("/s hello"), (Chunks{"/s hello"}));
}

TEST(ChatImages, MatchesTheFileNameInAnyCase) {
  EXPECT_TRUE(names_wow_image("C:\\Games\\World of Warcraft\\_retail_\\Wow.exe"));
  EXPECT_TRUE(names_wow_image("/opt/wow/_classic_era_/WOWCLASSICERA.EXE"));
  EXPECT_TRUE(names_wow_image("wowclassic_t.exe"));
  EXPECT_FALSE(names_wow_image("C:\\Games\\Wow.exe\\launcher.exe"));
  EXPECT_FALSE(names_wow_image("Wow.exe.bak"));
  EXPECT_FALSE(names_wow_image(""));
}

// ---- Delivery -------------------------------------------------------------------------------

// The world a recording target sees: every step it is asked for, a hand-driven clock, and a hook
// that may change the world (lose focus, set the cancel event, move the clock) as a step happens.
struct World {
  std::vector<std::string> steps;
  double now = 100.0;
  bool in_front = true;
  std::string captured;
  std::function<void(const std::string&)> on_step = [](const std::string&) {};

  // Logs the step before running the hook, so the log holds the step that triggered a change, and
  // the change is in force as the fake goes on.
  void record(const std::string& step) {
    steps.push_back(step);
    on_step(step);
  }
};

class RecordingWindow : public ChatWindow {
 public:
  explicit RecordingWindow(World& w) : w_(w) {}
  // The destructor leaves its mark in the log, which lets tests check that the window is given up
  // last, on failures too.
  ~RecordingWindow() override { w_.steps.push_back("end"); }
  bool focused() override {
    w_.record("focused");
    return w_.in_front;
  }
  void key(ChatKey key) override { w_.record(key == ChatKey::Escape ? "Escape" : "Return"); }
  void type(std::string_view text) override {
    w_.record("type " + std::string(text));
    // A chunk with an exclamation mark fails after it has been logged, so the failed attempt is
    // counted.
    if (text.find('!') != std::string_view::npos) throw ChatError("typing failed");
  }

 private:
  World& w_;
};

class RecordingTarget : public ChatTarget {
 public:
  explicit RecordingTarget(World& w) : w_(w) {}
  std::unique_ptr<ChatWindow> capture(std::string_view line) override {
    w_.captured = line;
    w_.record("capture");
    return std::make_unique<RecordingWindow>(w_);
  }

 private:
  World& w_;
};

// The failure's sentence, or "" when the line went through.
std::string deliver(World& w, const Value& text, CancelEvent& cancel) {
  ChatDelivery delivery{std::make_shared<RecordingTarget>(w), [&w] { return w.now; },
                        [&w, &cancel](double seconds, CancelEvent& c) {
                          // The pause must get the caller's own event, not another one, or a
                          // cancel during a pause would go unseen.
                          EXPECT_EQ(&c, &cancel);
                          // Seconds become whole milliseconds; adding 0.5 rounds instead of
                          // truncating, so 0.08 logs as 80 even if the product falls just below
                          // it. The clock doesn't move here.
                          w.record("wait " + std::to_string(static_cast<int>(seconds * 1000 + 0.5)));
                        }};
  try {
    delivery.send(text, "say", cancel);
    return "";
  } catch (const ChatError& e) {
    return e.what();
  }
}

TEST(ChatDelivery, ChecksBeforeEveryStepAndTypesEightCodePointsAtATime) {
  World w;
  CancelEvent cancel;
  // 20 code points with the prefix, some of them several bytes long.
  EXPECT_EQ(deliver(w, "  h\u00e9llo\U0001F600 w\u00f6rld..  ", cancel), "");
  EXPECT_EQ(w.captured, "/s h\u00e9llo\U0001F600 w\u00f6rld..");
  const std::vector<std::string> expected{
      "capture",  "focused", "Escape",  "wait 80", "focused", "Return",
      "wait 120", "focused", "type /s h\u00e9llo",  // the check after the pause is the first chunk's
      "focused",  "type \U0001F600 w\u00f6rld.",
      "focused",  "type .",  "wait 100", "focused", "Return", "end"};
  EXPECT_EQ(w.steps, expected);
}

TEST(ChatDelivery, CancelDuringTheSecondPauseEndsBeforeAnythingIsTyped) {
  World w;
  CancelEvent cancel;
  w.on_step = [&](const std::string& step) {
    // Set inside the pause, the cancel is found by the check that follows. No focused step comes
    // after wait 120, because the cancel is looked at before the focus.
    if (step == "wait 120") cancel.set();
  };
  EXPECT_EQ(deliver(w, "hello there", cancel), kChatCancelled);
  const std::vector<std::string> expected{"capture", "focused", "Escape",   "wait 80",
                                          "focused", "Return",  "wait 120", "end"};
  EXPECT_EQ(w.steps, expected);
}

TEST(ChatDelivery, FocusLostBeforeAChunkStopsTheLine) {
  World w;
  CancelEvent cancel;
  w.on_step = [&](const std::string& step) {
    // Focus goes as the first chunk is typed; the next check logs focused, reads false and stops
    // the line with the remaining chunks untyped.
    if (step.rfind("type ", 0) == 0) w.in_front = false;
  };
  EXPECT_EQ(deliver(w, "one two three four", cancel), kChatLostFocus);
  const std::vector<std::string> tail{"focused", "type /s one t", "focused", "end"};
  ASSERT_GE(w.steps.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(w.steps.end() - 4, w.steps.end()), tail);
}

TEST(ChatDelivery, TheDeadlineIsCheckedFirstThenTheCancelThenTheFocus) {
  struct Case {
    double first_chunk;  // seconds the first chunk takes (the pauses take none here)
    bool cancelled, in_front;
    std::string sentence;
  };
  // The first row has all three problems and must report the deadline; the second is in time and
  // must report the cancel; the third has just the lost focus. These values are exact in binary,
  // so 103.5 - 100.0 is 3.5 with no rounding.
  const Case cases[] = {
      {3.75, true, false, kChatTimedOut},
      {3.0, true, false, kChatCancelled},
      {3.0, false, false, kChatLostFocus},
      {3.5, false, true, ""},  // 3.5 s exactly at the last check: still in time
  };
  for (const Case& c : cases) {
    World w;
    CancelEvent cancel;
    w.on_step = [&](const std::string& step) {
      // The line is exactly 8 code points, so this is its one chunk, and the changes are seen by
      // the check before the final Return.
      if (step != "type /s hello") return;
      w.now += c.first_chunk;
      if (c.cancelled) cancel.set();
      w.in_front = c.in_front;
    };
    EXPECT_EQ(deliver(w, "hello", cancel), c.sentence) << c.first_chunk;
  }
}

TEST(ChatDelivery, NothingIsCapturedForAnInvalidTextAndNothingIsRetried) {
  World w;
  CancelEvent cancel;
  EXPECT_EQ(deliver(w, "tab\there", cancel), kChatInvalid);
  EXPECT_TRUE(w.steps.empty());

  EXPECT_EQ(deliver(w, "a line long enough! to need several chunks", cancel), "typing failed");
  // The chunks are "/s a lin", "e long e" and "nough! t": the third holds the exclamation mark and
  // throws, so three type steps show neither a retry nor a further chunk.
  EXPECT_EQ(std::count_if(w.steps.begin(), w.steps.end(), [](const std::string& s) { return s.rfind("type", 0) == 0; }), 3);
  EXPECT_EQ(w.steps.back(), "end");
}

}  // namespace
}  // namespace corvane
