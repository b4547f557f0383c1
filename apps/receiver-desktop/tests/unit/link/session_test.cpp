// The phone protocol session, driven by scripted exchanges: each step is a message, a clock move or
// an outside event; each expectation is the replies and what the virtual controller shows.
#include "receiver/link/session.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include "support/session_harness.hpp"

namespace corvane {
namespace {

using testing::SessionRig;

const State kA{1, 0, 0, 0, 0, 0, 0};                // button A
const State kStick{0, 0.5, -1, 0, 0, 0, 1};          // left stick and right trigger
const State kNegZero{0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};  // equal to kNeutralState

State named_state(const std::string& name) {
  if (name == "N") return kNeutralState;
  if (name == "A") return kA;
  if (name == "S") return kStick;
  if (name == "Z") return kNegZero;
  ADD_FAILURE() << "unknown state " << name;
  return kNeutralState;
}

// Splits on runs of whitespace, so no single argument of an action can contain a space; text that
// needs spaces has to go through the raw action. An empty string gives an empty list, which is how
// an empty expectation comes to mean no replies.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One step of a script.
//   act:    "ws SEQ [STATE] [lease=last|prev|first|bogus|none|num] [rev=JSON] [state=bad|missing]"
//           "udp ..." (the same, as a datagram), "+SECONDS" (clock moves, watchdog runs),
//           "@SECONDS" (clock set to start + SECONDS, watchdog runs), "tick", "ready",
//           "activate REV", "activate-null", "lr JSON" (layout-ready), "release" (outside
//           release), "pause", "pause-keep", "chat on|off", "raw TEXT" (decoded, then handled),
//           "burst FROM COUNT" (COUNT neutral WebSocket frames, each answered with ack)
//   expect: reply types in order, each optionally ":N" for its seq (layout: its revision);
//           "!TEXT" for a failure with that text; "" for no reply.
//   device: the state the controller shows afterwards ("-" unchecked).
//   writes: reports written during the step (-1 unchecked).
struct Step {
  std::string act;
  std::string expect;
  std::string device = "-";
  // Counts only the reports of this step, since run() takes the difference of two readings. Zero
  // is therefore a real expectation (nothing was written), and a negative number is needed to
  // switch the check off.
  int writes = -1;
};

struct Script {
  std::string name;
  std::vector<Step> steps;
  bool chat = false;
  // The sign decides who notices a gap in the input first. At -1 the output reads a time one
  // second early, so 0.3 s of silence leaves the controller's state in place and the session has
  // to pause by itself; at +1 deadlines set by the session have already passed for the output,
  // which refuses the write.
  double output_skew = 0;  // the output's clock runs this far ahead of the session's
};

class ScriptRunner {
 public:
  // `as_text`: every frame is handled as the server handles a frame's text (testing::handle_text),
  // so the everyday input frames take the direct path; else as a decoded message.
  ScriptRunner(const Script& script, bool as_text)
      : rig_(script.chat, script.output_skew), start_(rig_.time.now.load()), as_text_(as_text) {}

  // Frames that took the direct path.
  std::size_t direct() const { return direct_; }

  // Checks come in a fixed order: failure text or replies, then the controller's state, then the
  // number of writes. The last two also apply to a step that is expected to fail.
  void run(const Script& script) {
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + step.act);
      // Read before the action, so that reports written while the rig was set up or by earlier
      // steps do not count towards this one.
      const std::size_t before = rig_.write_count();
      std::string error;
      Messages replies;
      try {
        replies = act(step.act);
      } catch (const ValueError& e) {
        // A script's "!TEXT" is compared with this text. The scripts also expect protocol failures
        // such as "Input rate exceeded" here, so those must remain catchable as ValueError; an
        // exception of an unrelated type leaves run() and fails the test.
        error = e.what();
      }
      if (!step.expect.empty() && step.expect[0] == '!') {
        // If the action did not fail, the error is still empty and this comparison reports it.
        // Replies need no check here, as a throwing action leaves the list empty.
        EXPECT_EQ(error, step.expect.substr(1));
      } else {
        EXPECT_EQ(error, "");
        check_replies(replies, step.expect);
      }
      if (step.device != "-") {
        EXPECT_EQ(rig_.device(), named_state(step.device));
      }
      if (step.writes >= 0) {
        EXPECT_EQ(rig_.write_count() - before, static_cast<std::size_t>(step.writes));
      }
      // Later steps build on the state left by earlier ones, so going on after a mismatch would
      // only add misleading failures. This also catches the fatal assertion in check_replies,
      // which by itself returns from that helper alone.
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  Messages act(const std::string& text) {
    Session& s = *rig_.session;
    if (text.rfind("raw ", 0) == 0) return feed(text.substr(4), false);
    const auto w = words(text);
    const std::string& verb = w.at(0);
    if (verb[0] == '+') {
      rig_.advance(std::stod(verb.substr(1)));
      return {};
    }
    if (verb[0] == '@') {
      rig_.time.now.store(start_ + std::stod(verb.substr(1)));
      rig_.output->expire();
      return {};
    }
    if (verb == "ws" || verb == "udp") return feed(json::compact_utf8(frame(w)), verb == "udp");
    if (verb == "tick") return s.tick();
    if (verb == "ready") return {s.ack("ready")};
    if (verb == "activate") {
      const long long rev = std::stoll(w.at(1));
      return s.activate(json::Object{{"revision", rev},
                                     {"profileRevision", 1},
                                     {"profile", json::Object{{"id", "p" + w.at(1)}}}});
    }
    if (verb == "activate-null") return s.activate(json::Value());
    if (verb == "lr") return s.handle(json::Object{{"type", "layout-ready"}, {"revision", json::load_json(w.at(1))}});
    if (verb == "release") {
      rig_.output->release();
      return {};
    }
    if (verb == "pause" || verb == "pause-keep") {
      s.pause(verb == "pause");
      return {};
    }
    if (verb == "chat") {
      if (w.at(1) == "on")
        s.begin_chat(std::make_shared<CancelEvent>());
      else
        s.end_chat();
      return {};
    }
    if (verb == "burst") {
      const long long from = std::stoll(w.at(1));
      Messages last;
      for (long long i = 0; i < std::stoll(w.at(2)); ++i) {
        last = feed(json::compact_utf8(frame({"ws", std::to_string(from + i)})), false);
        note_leases(last);
        if (last.size() != 1 || last[0].find("type")->as_string() != "ack") {
          ADD_FAILURE() << "frame " << from + i << " not acknowledged";
          break;
        }
      }
      return last;
    }
    ADD_FAILURE() << "unknown action " << text;
    return {};
  }

  Messages feed(const std::string& text, bool udp) {
    if (!as_text_) return rig_.session->handle(decode_frame(text, true), udp);
    bool fast = false;
    struct Count {  // also when the frame ends the connection
      const bool& fast;
      std::size_t& direct;
      ~Count() { direct += fast ? 1 : 0; }
    } count{fast, direct_};
    return testing::handle_text(*rig_.session, text, udp, &fast);
  }

  json::Value frame(const std::vector<std::string>& w) {
    json::Value seq = json::load_json(w.at(1));
    State state = kNeutralState;
    json::Value revision = static_cast<long long>(rig_.session->revision());
    json::Value lease = pick_lease("last");
    std::string state_form;
    for (std::size_t i = 2; i < w.size(); ++i) {
      const std::string& o = w[i];
      if (o.rfind("lease=", 0) == 0) {
        lease = pick_lease(o.substr(6));
      } else if (o.rfind("rev=", 0) == 0) {
        revision = json::load_json(o.substr(4));
      } else if (o.rfind("state=", 0) == 0) {
        state_form = o.substr(6);
      } else {
        state = named_state(o);
      }
    }
    json::Value f = testing::input_frame(std::move(seq), std::move(revision), std::move(lease), state);
    json::Object& obj = f.as_object();
    if (state_form == "missing") obj.erase("state");
    if (state_form == "bad") obj.set("state", json::Object{{"buttons", 32768}, {"lx", 0}, {"ly", 0}, {"rx", 0},
                                                          {"ry", 0}, {"lt", 0}, {"rt", 0}});
    return f;
  }

  // Turns a script's word for a lease into the value sent. The special forms cover a null, a
  // number and a lease that was never issued, each of which the session has to ignore without
  // touching its counters.
  json::Value pick_lease(const std::string& which) {
    if (which == "none") return json::Value();
    if (which == "num") return 7;
    // Has the shape of a genuine lease, including the version and variant digits, so it is refused
    // for not having been issued and not for its form.
    if (which == "bogus") return "0b4e7f36-7d4a-4c5e-9a3b-2f1d0c9e8a7b";
    // Must come before the lookups below, which would read from an empty list. frame() asks for
    // the newest lease even if an option replaces it later, so this is reached by input sent
    // before the first ready or paused.
    if (leases_.empty()) return "no-lease-issued-yet";
    if (which == "last") return leases_.back();
    // With a single lease noted there is no earlier one, and the newest is used instead.
    if (which == "prev") return leases_.size() > 1 ? leases_[leases_.size() - 2] : leases_.back();
    if (which == "first") return leases_.front();
    ADD_FAILURE() << "unknown lease " << which;
    return json::Value();
  }

  // Reply types without a lease, such as layout, are skipped, so "last" and "prev" count issued
  // leases and not replies.
  void note_leases(const Messages& replies) {
    for (const auto& r : replies) {
      if (const json::Value* l = r.find("lease")) leases_.push_back(l->as_string());
    }
  }

  void check_replies(const Messages& replies, const std::string& expect) {
    // Done before the assertions, because the size check below can leave this function early.
    note_leases(replies);
    const auto want = words(expect);
    std::string got;
    for (const auto& r : replies) got += json::compact_utf8(r) + " ";
    // Fatal on purpose of the loop below, which indexes both lists with the same i.
    ASSERT_EQ(replies.size(), want.size()) << "replies: " << got;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // A word without a colon gives npos, and the substring up to npos is the whole word, so
      // "ack" and "ack:5" share the same type comparison.
      const auto colon = want[i].find(':');
      EXPECT_EQ(replies[i].find("type")->as_string(), want[i].substr(0, colon)) << got;
      if (colon != std::string::npos) {
        // Layout messages carry a revision where the others carry a sequence, so the number after
        // the colon means a different key. "paused:-1" says that no input frame has been applied
        // yet.
        const char* key = want[i].rfind("layout", 0) == 0 ? "revision" : "seq";
        EXPECT_EQ(replies[i].find(key)->as_int(), std::stoll(want[i].substr(colon + 1))) << got;
      }
    }
  }

  SessionRig rig_;
  // Declared after rig_, because members are initialised in declaration order and this one reads
  // the rig's clock.
  double start_;
  bool as_text_;
  std::size_t direct_ = 0;
  // Leases are never removed here, even once dead, so that a script can present a revoked or
  // expired one and expect it to be ignored.
  std::vector<std::string> leases_;
};

class SessionScript : public ::testing::TestWithParam<std::tuple<Script, bool>> {};

// Each pair of script and mode gets a new runner, so nothing carries over between scripts or
// between the two ways of handling a frame.
TEST_P(SessionScript, Runs) {
  const auto& [script, as_text] = GetParam();
  ScriptRunner runner(script, as_text);
  runner.run(script);
}

// Many of these turn on one rule: a paused session resumes only on a neutral frame with a live
// lease. In LateFrameAfterGapAnsweredWithPaused, frame 1 sets A and 0.3 s of silence makes the
// controller neutral. Frame 2, still holding A, is answered with paused:1, where 1 is the last
// applied sequence, and the earlier leases die. Frame 3 is ignored with the old lease or with S,
// leaving its number unused, and is acknowledged once neutral. Then S passes in frame 4.
const Script kScripts[] = {
    {"TypicalExchange",
     {{"ready", "ready:-1"},
      {"activate 1", "layout:1", "N", 1},
      {"ws 0", ""},  // the layout is not yet acknowledged
      {"lr 1", "paused:-1", "N", 1},
      {"ws 0 N", "ack:0", "N", 1},
      {"ws 1 A", "ack:1", "A", 1},
      {"+0.1", ""},
      {"ws 2 S", "ack:2", "S", 1},
      {"+0.3", "", "N", 1},  // the watchdog withdraws the state
      {"tick", "paused:2", "N", 1}}},

    {"WebSocketSequenceMustRise",
     {{"ready", "ready"}, {"ws 0", "ack:0"}, {"ws 0", "!Invalid or stale sequence"}}},
    {"WebSocketSequenceMayJump",
     {{"ready", "ready"}, {"ws 5", "ack:5"}, {"ws 9 A", "ack:9", "A"}, {"ws 7", "!Invalid or stale sequence"}}},
    {"RepeatedDatagramDropped",
     {{"ready", "ready"}, {"udp 0", "ack:0"}, {"udp 0", "", "-", 0}, {"udp 1 A", "ack:1", "A"}, {"udp 0 A", ""}}},
    {"DatagramCopyThenWebSocketCopy",
     {{"ready", "ready"},
      {"udp 0", "ack:0"},
      {"udp 5 A", "ack:5", "A"},
      {"ws 5 A", "", "A", 0},  // already applied by datagram: silently dropped
      {"ws 3 S", "!Invalid or stale sequence"}}},
    {"WebSocketCopyRaisesOnlyItsCounter",
     {{"ready", "ready"},
      {"udp 4", "ack:4"},
      {"ws 2", ""},
      {"ws 3", ""},
      {"ws 3", "!Invalid or stale sequence"}}},
    {"WebSocketCopyFirstThenDatagram",
     {{"ready", "ready"}, {"ws 0", "ack:0"}, {"ws 1 A", "ack:1"}, {"udp 1 A", ""}, {"udp 2 S", "ack:2", "S"}, {"ws 2", ""}, {"ws 2", "!Invalid or stale sequence"}}},
    {"LargestCounterAccepted", {{"ready", "ready"}, {"ws 9007199254740991", "ack:9007199254740991"}}},
    {"NegativeSequence", {{"ready", "ready"}, {"ws -1", "!Invalid or stale sequence"}}},
    {"RealSequence", {{"ready", "ready"}, {"ws 1.5", "!Invalid or stale sequence"}}},
    {"WholeRealSequence", {{"ready", "ready"}, {"ws 0.0", "!Invalid or stale sequence"}}},
    {"BooleanSequence", {{"ready", "ready"}, {"ws true", "!Invalid or stale sequence"}}},
    {"TextSequence", {{"ready", "ready"}, {"ws \"3\"", "!Invalid or stale sequence"}}},
    {"SequenceAboveCounter", {{"ready", "ready"}, {"ws 9007199254740992", "!Invalid or stale sequence"}}},
    {"HugeSequence", {{"ready", "ready"}, {"ws 123456789012345678901234567890", "!Invalid or stale sequence"}}},
    {"DatagramWithInvalidSequence", {{"ready", "ready"}, {"udp 1.5", "!Invalid or stale sequence"}}},

    {"WrongRevisionIgnoredWithoutTouchingCounters",
     {{"ready", "ready"},
      {"ws 0 rev=true", "", "-", 0},
      {"ws 0 rev=\"0\"", ""},
      {"ws 0 rev=0.0", ""},
      {"ws 0 rev=1", ""},
      {"udp 0 rev=1", ""},
      {"ws 0 rev=null", ""},
      {"ws 0", "ack:0"}}},
    {"WrongRevisionIgnoredBeforeSequenceAndState",
     {{"ready", "ready"}, {"ws -1 rev=4", ""}, {"ws 0 rev=4 state=bad", ""}, {"ws 0", "ack:0"}}},

    {"UnknownOrDeadLeaseIgnoredWithoutTouchingCounters",
     {{"ready", "ready"},
      {"ws 0 lease=bogus", "", "-", 0},
      {"ws 0 lease=none", ""},
      {"ws 0 lease=num", ""},
      {"+0.49", ""},
      {"ws 0 A", ""},  // live lease, but non-neutral while paused
      {"ws 0", "ack:0"}}},
    {"LeaseDeadAtItsExpiry",
     {{"ready", "ready"}, {"@0.5", ""}, {"ws 0", "", "N", 0}, {"udp 0", ""}, {"tick", "paused:-1"}, {"ws 0", "ack:0"}}},
    {"LeaseAuthorisesManyFrames",
     {{"ready", "ready"}, {"ws 0 lease=first", "ack:0"}, {"ws 1 A lease=first", "ack:1", "A"}, {"ws 2 S lease=first", "ack:2", "S"}}},
    {"MalformedStateFailsEvenWithDeadLease",
     {{"ready", "ready"}, {"ws 0 lease=bogus state=bad", "!Invalid buttons"}}},
    {"MissingState", {{"ready", "ready"}, {"ws 0 state=missing", "!Expected exactly seven state fields"}}},
    {"StaleDatagramWithBadStateIgnored",
     {{"ready", "ready"}, {"udp 0", "ack:0"}, {"udp 0 state=bad", ""}, {"ws 0 state=bad", ""}, {"ws 1 state=bad", "!Invalid buttons"}}},

    {"NonNeutralAfterPauseIgnored",
     {{"ready", "ready"},
      {"ws 0", "ack:0"},
      {"ws 1 A", "ack:1", "A"},
      {"+0.3", "", "N", 1},
      {"tick", "paused:1", "N", 1},
      {"ws 2 A", "", "N", 0},
      {"ws 2 S", "", "N", 0},
      {"ws 2 Z", "ack:2", "N", 1},  // negative zeros are neutral
      {"ws 3 A", "ack:3", "A", 1}}},
    {"LateFrameAfterGapAnsweredWithPaused",
     {{"ready", "ready"},
      {"ws 0", "ack:0"},
      {"ws 1 A", "ack:1", "A"},
      {"+0.3", "", "N"},
      {"ws 2 A", "paused:1", "N", 1},
      {"ws 3 S lease=prev", ""},
      {"ws 3 lease=prev", "", "N", 0},  // the ack's lease died with the pause, even for a neutral frame
      {"ws 3 S", ""},
      {"ws 3 N", "ack:3", "N"},
      {"ws 4 S", "ack:4", "S"}}},
    // An output whose clock lags the session's: the watchdog has not fired, the session still pauses.
    {"GapDetectedBeforeWatchdog",
     {{"ready", "ready"},
      {"ws 0", "ack:0"},
      {"ws 1 A", "ack:1", "A"},
      {"+0.29", "", "A"},
      {"ws 2 S", "ack:2", "S"},
      {"+0.3", "", "S", 0},
      {"ws 3 S", "paused:2", "N", 1},
      {"ws 3 lease=prev", ""},  // the pause for the gap revoked the ack's lease
      {"ws 3 N", "ack:3", "N"}},
     false,
     -1.0},
    {"GapDetectedByTickBeforeWatchdog",
     {{"ready", "ready"},
      {"ws 0", "ack:0"},
      {"ws 1 A", "ack:1", "A"},
      {"+0.3", "", "A", 0},
      {"tick", "paused:1", "N", 1},
      {"ws 2 lease=prev", ""},  // the tick's pause revoked the ack's lease
      {"ws 2", "ack:2"}},
     false,
     -1.0},
    // An output whose clock runs ahead refuses every deadline: the accepted frame pauses instead.
    {"RefusedWritePauses",
     {{"ready", "ready"},
      {"ws 0", "paused:0", "N", 1},
      {"ws 1 lease=first", ""},  // the refusal's pause revoked the earlier leases
      {"ws 1", "paused:1", "N", 1},
      {"ws 1", "!Invalid or stale sequence"}},
     false,
     1.0},

    {"OutsideReleaseWhileLive",
     {{"ready", "ready"},
      {"ws 0", "ack:0"},
      {"ws 1 A", "ack:1", "A"},
      {"release", "", "N", 1},
      {"ws 2 A", "paused:1", "N", 1},
      {"ws 3 A", ""},
      {"ws 3", "ack:3"}}},
    {"OutsideReleaseWhilePausedRevokesLeases",
     {{"ready", "ready"},
      {"release", "", "N", 1},
      {"tick", "paused:-1", "N", 1},
      {"ws 0 lease=first", ""},
      {"ws 0", "ack:0"}}},
    {"OutsideReleaseSeenByFrameRevokesLeases",
     {{"ready", "ready"}, {"release", ""}, {"ws 0", "paused:-1", "N", 1}, {"ws 0 lease=first", ""}, {"ws 0", "ack:0"}}},
    {"WatchdogExpirySeenByTickRepausesOnce",
     {{"ready", "ready"},
      {"ws 0", "ack:0"},
      {"ws 1 A", "ack:1", "A"},
      {"@0.3", "", "N", 1},
      {"tick", "paused:1", "N", 1},
      {"@0.35", "", "N", 0},
      {"tick", "", "N", 0},  // paused, generation unchanged: no new write, no new paused yet
      {"@0.39", ""},
      {"tick", "paused:1", "N", 0},
      {"ws 2 lease=prev", "ack:2"}}},  // the tick's earlier lease is still live

    {"PauseAlwaysWritesNeutral",
     {{"ready", "ready"}, {"pause", "", "N", 1}, {"pause", "", "N", 1}, {"pause-keep", "", "N", 1}}},
    {"PauseRevokesLeases",
     {{"ready", "ready"}, {"ws 0", "ack:0"}, {"pause", "", "N", 1}, {"ws 1", ""}, {"tick", ""}, {"@0.3", ""}, {"tick", "paused:0"}, {"ws 1", "ack:1"}}},
    {"PauseKeepingLeases",
     {{"ready", "ready"}, {"ws 0", "ack:0"}, {"ws 1 A", "ack:1", "A"}, {"pause-keep", "", "N"}, {"ws 2 A", ""}, {"ws 2", "ack:2", "N"}}},

    {"ChatBusyWritesNeutral",
     {{"ready", "ready"},
      {"chat on", ""},
      {"ws 0", "ack:0", "N"},
      {"ws 1 A", "ack:1", "N", 1},
      {"ws 2 S", "ack:2", "N", 1},
      {"chat off", ""},
      {"ws 3 S", "ack:3", "S"}},
     true},
    {"ChatBusyStillNeedsNeutralResume",
     {{"ready", "ready"}, {"chat on", ""}, {"ws 0 A", "", "N", 0}, {"ws 0", "ack:0"}}, true},

    {"LayoutHandOverWhileLive",
     {{"ready", "ready"},
      {"ws 0", "ack:0"},
      {"ws 1 A", "ack:1", "A"},
      {"activate 1", "layout:1", "N", 1},
      {"ws 2 rev=1", ""},
      {"ws 2 rev=0", ""},
      {"udp 2 rev=1", ""},
      {"lr 1", "paused:1"},
      {"ws 2 rev=1 lease=prev", ""},  // leases from before the hand-over are dead
      {"ws 2 A rev=1", ""},
      {"ws 2 rev=1", "ack:2"},
      {"ws 3 A rev=1", "ack:3", "A"},
      {"ws 4 A rev=0", "", "A", 0}}},
    {"InputWhilePendingChecksNothing",
     {{"activate 1", "layout:1"}, {"ws -1 rev=1 lease=bogus state=bad", ""}, {"lr 1", "paused:-1"}, {"ws 0 rev=1", "ack:0"}}},
    {"LayoutOnlyForHigherRevision",
     {{"activate 3", "layout:3", "N", 1},
      {"activate 3", "", "-", 0},
      {"activate 2", ""},
      {"activate-null", ""},
      {"activate 5", "layout:5", "N", 1},  // replaces the pending one
      {"lr 3", ""},
      {"lr 5", "paused:-1"}}},
    {"LayoutReadyAboveCurrent", {{"activate 2", "layout:2"}, {"lr 3", "!Invalid layout acknowledgement"}}},
    {"LayoutReadyWithoutLayout", {{"lr 0", ""}, {"lr 1", "!Invalid layout acknowledgement"}}},
    {"LayoutReadyRepeated", {{"activate 2", "layout:2"}, {"lr 2", "paused"}, {"lr 2", ""}, {"lr 1", ""}}},
    {"LayoutReadyNegative", {{"activate 2", "layout:2"}, {"lr -1", "!Invalid layout acknowledgement"}}},
    {"LayoutReadyReal", {{"activate 2", "layout:2"}, {"lr 2.0", "!Invalid layout acknowledgement"}}},
    {"LayoutReadyBoolean", {{"activate 1", "layout:1"}, {"lr true", "!Invalid layout acknowledgement"}}},
    {"LayoutReadyText", {{"activate 2", "layout:2"}, {"lr \"2\"", "!Invalid layout acknowledgement"}}},
    {"LayoutReadyMissing", {{"raw {\"type\":\"layout-ready\"}", "!Invalid layout acknowledgement"}}},

    {"LayoutDeadline",
     {{"activate 1", "layout:1"}, {"@4.9", ""}, {"tick", ""}, {"@5", ""}, {"tick", "!Phone did not acknowledge the layout"}}},
    {"LayoutAcknowledgedRestartsInputTimeout",
     {{"activate 1", "layout:1"},
      {"@4.5", ""},
      {"lr 1", "paused:-1"},
      {"@6.5", ""},
      {"tick", "paused:-1"},
      {"@6.6", ""},
      {"tick", "!Input timed out"}}},
    {"InputTimeout",
     {{"ready", "ready"}, {"@2", ""}, {"tick", "paused"}, {"@2.01", ""}, {"tick", "!Input timed out"}}},
    {"InputTimeoutCountsFromLastAppliedFrame",
     {{"ready", "ready"},
      {"@1", ""},
      {"tick", "paused:-1"},
      {"ws 0", "ack:0"},
      {"@2.9", ""},
      {"tick", "paused:0"},
      {"@3.1", ""},
      {"tick", "!Input timed out"}}},
    {"TickCadence",
     {{"ready", "ready"},
      {"@0.29", ""},
      {"tick", "", "N", 0},
      {"@0.3", ""},
      {"tick", "paused", "N", 0},  // paused since creation: nothing to release again
      {"@0.33", ""},
      {"tick", ""},
      {"@0.39", ""},
      {"tick", "paused"},
      {"@0.4", ""},
      {"tick", ""}}},

    {"OtherMessages",
     {{"ready", "ready"},
      {"raw {\"type\":\"latency\",\"t\":12}", ""},
      {"raw {\"type\":\"latency\"}", ""},
      {"ws 0", "ack:0"}}},
    {"Bye", {{"raw {\"type\":\"bye\"}", "!Phone disconnected"}}},
    {"NoType", {{"raw {\"seq\":0}", "!Unknown message"}}},
    {"TypeNotText", {{"raw {\"type\":1}", "!Unknown message"}}},
    {"SecondHello", {{"raw {\"type\":\"hello\",\"v\":3}", "!Unknown message"}}},
    {"ProbeOnWebSocket", {{"raw {\"type\":\"probe\"}", "!Unknown message"}}},
    {"RequestReachingHandle", {{"raw {\"type\":\"profiles-list\",\"id\":\"1\"}", "!Unknown message"}}},
    {"UnknownType", {{"raw {\"type\":\"Input\"}", "!Unknown message"}}},
};

INSTANTIATE_TEST_SUITE_P(Exchanges, SessionScript, ::testing::Combine(::testing::ValuesIn(kScripts), ::testing::Bool()),
                         [](const auto& info) {
                           // GoogleTest needs unique names made of letters, digits and
                           // underscores, so the suffix tells the two runs of a script apart: Bye
                           // and Bye_AsText. Script names have to keep to that alphabet.
                           return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_AsText" : "");
                         });

// ---- Leases ----------------------------------------------------------------------------------

TEST(SessionLeases, AtMost256Live) {
  // The ready message issues the first lease and the 255 acks bring the total to 256. The clock
  // stands still, so none expires, and frame 255 fails because its ack would need one more.
  Script script{"Burst",
                {{"ready", "ready:-1"},
                 {"burst 0 255", "ack:254"},  // 256 live leases now
                 {"ws 255", "!Input rate exceeded"}}};
  for (bool as_text : {false, true}) {
    ScriptRunner runner(script, as_text);
    runner.run(script);
    // As text, the phone's everyday frames (the burst and the one after it) take the direct path.
    EXPECT_EQ(runner.direct(), as_text ? 256u : 0u);
  }
}

TEST(SessionLeases, ExpiredLeasesMakeRoom) {
  SessionRig rig;
  Session& s = *rig.session;
  // Leases count towards the limit whatever message they are issued with; paused messages fill the
  // table here just as acks do in the burst.
  for (int i = 0; i < 256; ++i) s.ack("paused");
  EXPECT_EQ(s.lease_count(), 256u);
  EXPECT_THROW(
      {
        try {
          s.ack("paused");
        } catch (const ProtocolError& e) {
          EXPECT_STREQ(e.what(), "Input rate exceeded");
          // Thrown again so that the outer macro still sees the exception; the inner handler is
          // there only to compare its text.
          throw;
        }
      },
      ProtocolError);
  // Half the life of a lease: all 256 are still live, so there must still be no room.
  rig.advance(0.25);
  EXPECT_THROW(s.ack("ack"), ProtocolError);
  rig.advance(0.25);  // every lease reaches its expiry
  const json::Value fresh = s.ack("ack");
  // Issuing a lease first drops those that have expired, so the count falls from 256 to 0 and then
  // rises to 1.
  EXPECT_EQ(s.lease_count(), 1u);
  EXPECT_TRUE(s.live(fresh.find("lease")));
}

// A clock that steps back (a test clock; the elapsed clock never does) still drops exactly the
// leases past their expiry, wherever they were issued, and the table wraps around its end.
TEST(SessionLeases, PruningIsExactWhateverTheOrderOfIssue) {
  SessionRig rig;
  Session& s = *rig.session;
  for (int round = 0; round < 3; ++round) {  // 600 leases through the 256 places
    // Staying under the limit depends on the clock move after each round. Without it, the second
    // round would fail at its 57th ack, as 200 + 56 leases already fill the table.
    for (int i = 0; i < 200; ++i) s.ack("paused");
    rig.advance(kLeaseLife);
  }
  const double t = rig.time.now.load();
  const json::Value late = s.ack("ack");  // expires at t + 0.5
  // Issuing the first lease at t has cleared the last round, whose leases expired at exactly t.
  // Had they stayed in the table, stepping the clock back would make them live again and the final
  // count too high.
  rig.time.now.store(t - 0.3);
  const json::Value early = s.ack("ack");  // issued later, expires sooner: t + 0.2
  // This time lies between the two expiries, t + 0.2 and t + 0.5, so the lease issued later is the
  // one that has to go. Pruning that stopped at the first live lease in order of issue would leave
  // it in place and give a count of 3.
  rig.time.now.store(t + 0.3);
  EXPECT_FALSE(s.live(early.find("lease")));
  EXPECT_TRUE(s.live(late.find("lease")));
  const json::Value next = s.ack("ack");
  EXPECT_EQ(s.lease_count(), 2u);  // the early one is gone, the late one and the new one stay
  EXPECT_TRUE(s.live(late.find("lease")));
  EXPECT_TRUE(s.live(next.find("lease")));
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
bool uuid4(const std::string& s) {
  // Checked first, because the fixed positions read below rely on the length.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares two conditions, so it refuses both a missing dash and a dash in the wrong place.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i])) ) return false;
    // Needed as well as the digit test, since isxdigit also accepts A to F.
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where 8, 9, a
  // and b are the digits whose top two bits are 10, the mark of the variant.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(SessionLeases, LeaseIsRandomVersion4Uuid) {
  SessionRig rig;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string lease = rig.session->ack("ack").find("lease")->as_string();
    EXPECT_TRUE(uuid4(lease)) << lease;
    seen.insert(lease);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SessionLeases, LiveRefusesAnythingNotIssued) {
  SessionRig rig;
  Session& s = *rig.session;
  const std::string lease = s.ack("ready").find("lease")->as_string();
  // The shortened and lengthened forms show that the whole text has to match, and the array shows
  // that a lease inside another value does not count.
  const json::Value cases[] = {json::Value(), 1, true, "", lease.substr(1), lease + "0",
                               json::Array{json::Value(lease)}};
  for (const auto& c : cases) EXPECT_FALSE(s.live(&c)) << json::compact_utf8(c);
  // find() gives a null pointer when a message has no lease key, so live() has to accept one and
  // answer false.
  EXPECT_FALSE(s.live(nullptr));
  // A separate copy of the text, which shows that leases are matched by content and not by object
  // identity.
  const json::Value good = lease;
  EXPECT_TRUE(s.live(&good));
  rig.advance(0.4999);
  EXPECT_TRUE(s.live(&good));
}

// ---- Messages, status and pausing ------------------------------------------------------------

TEST(SessionMessages, ReadyPausedAckFields) {
  for (const bool chat : {false, true}) {
    SessionRig rig(chat);
    const json::Value ready = rig.session->ack("ready");
    std::string lease = ready.find("lease")->as_string();
    // Comparing the complete text fixes the order of the keys as well as their values. The chat
    // key appears only in the ready message of a session that has chat.
    std::string want = "{\"type\":\"ready\",\"seq\":-1,\"lease\":\"" + lease + "\",\"profiles\":1,\"cloudAdoption\":1" +
                       (chat ? ",\"chat\":1}" : "}");
    EXPECT_EQ(json::compact_utf8(ready), want);
    const json::Value paused = rig.session->ack("paused");
    lease = paused.find("lease")->as_string();
    EXPECT_EQ(json::compact_utf8(paused), "{\"type\":\"paused\",\"seq\":-1,\"lease\":\"" + lease + "\"}");
  }
}

TEST(SessionMessages, Builders) {
  const std::string zeros(32, '\0');
  std::string key(32, '\0');
  // Fills the key with 0xf0 to 0xff twice. High bytes make the Base64 text use both + and /, and
  // they are negative where char is signed, so the encoder must treat them as unsigned.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(0xf0 + i % 16);
  const std::pair<json::Value, std::string> cases[] = {
      {messages::layout(7, json::Object{{"id", "ä"}}), R"({"type":"layout","revision":7,"profile":{"id":"ä"}})"},
      {messages::profiles_result("r1", json::Object{{"activationRevision", 0}}),
       R"({"type":"profiles-result","id":"r1","catalog":{"activationRevision":0}})"},
      {messages::profiles_error("r2", "Another profile request is in progress."),
       R"({"type":"profiles-result","id":"r2","error":"Another profile request is in progress."})"},
      {messages::chat_result("c1"), R"({"type":"chat-result","id":"c1"})"},
      {messages::chat_result("c2", "Another chat message is being delivered. Please wait."),
       R"({"type":"chat-result","id":"c2","error":"Another chat message is being delivered. Please wait."})"},
      {messages::udp_offer(40123, zeros),
       R"({"type":"udp-offer","port":40123,"key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"},
      {messages::udp_offer(1, key), R"({"type":"udp-offer","port":1,"key":"8PHy8/T19vf4+fr7/P3+//Dx8vP09fb3+Pn6+/z9/v8="})"},
      {messages::udp_ready(), R"({"type":"udp-ready"})"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(json::compact_utf8(value), want);
  // One byte short of the 32 that the offers above use; the length is refused with an error, not
  // padded.
  EXPECT_THROW(messages::udp_offer(1, std::string(31, 'k')), ValueError);
}

TEST(SessionMessages, RequestId) {
  // The limit counts bytes, not characters. Forty two-byte letters make exactly 80 bytes and pass,
  // while twenty-seven three-byte signs make 81 and are refused. A missing, non-text or empty id
  // is refused too.
  const std::pair<json::Value, bool> cases[] = {
      {json::Object{{"type", "chat"}}, false},
      {json::Object{{"id", 5}}, false},
      {json::Object{{"id", ""}}, false},
      {json::Object{{"id", std::string(80, 'x')}}, true},
      {json::Object{{"id", std::string(81, 'x')}}, false},
      {json::Object{{"id", [] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }()}}, true},
      {json::Object{{"id", [] { std::string s; for (int i = 0; i < 27; ++i) s += "€"; return s; }()}}, false},
  };
  for (const auto& [message, valid] : cases) {
    const std::string* id = request_id(message);
    EXPECT_EQ(id != nullptr, valid) << json::compact_utf8(message);
    if (id) {
      EXPECT_EQ(*id, message.find("id")->as_string());
    }
  }
}

TEST(SessionStatus, FollowsPauseAndLayout) {
  SessionRig rig;
  Session& s = *rig.session;
  auto check = [&](bool ready, long long revision) {
    const json::Value st = s.status();
    EXPECT_EQ(st.as_object().size(), 4u);
    EXPECT_EQ(*st.find("connected"), json::Value(true));
    EXPECT_EQ(*st.find("ready"), json::Value(ready));
    EXPECT_TRUE(st.find("revision")->is_int64());
    EXPECT_EQ(st.find("revision")->as_int(), revision);
    EXPECT_TRUE(st.find("updatedAt")->is_real());
    EXPECT_EQ(st.find("updatedAt")->as_real(), 1.7e12);
  };
  check(false, 0);  // a new session is paused
  const json::Value lease = s.ack("ready").find("lease")->as_string();
  s.handle(testing::input_frame(0, 0, lease, kNeutralState));
  check(true, 0);
  s.activate(json::Object{{"revision", 4}, {"profileRevision", 1}, {"profile", json::Object{}}});
  check(false, 4);
  const Messages paused = s.handle(json::Object{{"type", "layout-ready"}, {"revision", 4}});
  check(false, 4);
  s.handle(testing::input_frame(1, 4, *paused.at(0).find("lease"), kNeutralState));
  check(true, 4);
}

TEST(SessionPause, SetsChatCancelAndRecordsGeneration) {
  SessionRig rig(true);
  Session& s = *rig.session;
  const auto cancel = std::make_shared<CancelEvent>();
  s.begin_chat(cancel);
  rig.output->release();
  rig.output->release();
  EXPECT_NE(s.generation(), rig.output->generation());
  s.pause(false);
  EXPECT_TRUE(cancel->is_set());
  EXPECT_TRUE(cancel->wait_for(0));
  EXPECT_EQ(s.generation(), rig.output->generation());
  EXPECT_TRUE(s.paused());
}

TEST(SessionPause, ActivateKeepsProfileStopsChatAndRevokesLeases) {
  SessionRig rig(true);
  Session& s = *rig.session;
  const auto cancel = std::make_shared<CancelEvent>();
  s.begin_chat(cancel);
  const json::Value lease = *s.ack("ready").find("lease");
  const json::Value profile = json::Object{{"id", "solo"}, {"name", "Solo"}};
  const Messages out = s.activate(json::Object{{"revision", 2}, {"profileRevision", 3}, {"profile", profile}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].find("profile"), profile);
  EXPECT_EQ(s.profile(), profile);
  EXPECT_TRUE(s.layout_pending());
  EXPECT_TRUE(cancel->is_set());
  EXPECT_FALSE(s.live(&lease));  // the hand-over revokes every lease
}

// An output failure ends the connection: it propagates out of handle.
class FailingBackend : public Backend {
 public:
  int writes = 0;
  void write(const State&) override {
    // The first write succeeds and later ones throw, so the failure falls in the handling of the
    // neutral frame and not in the set-up before it.
    if (++writes > 1) throw std::runtime_error("device unplugged");
  }
  void close() override {}
};

TEST(SessionOutput, DeviceFailurePropagates) {
  testing::ManualClock time;
  GuardedOutput output(std::make_unique<FailingBackend>(), time.clock());
  Session s(output, time.clock());
  const json::Value lease = s.ack("ready").find("lease")->as_string();
  EXPECT_THROW(s.handle(testing::input_frame(0, 0, lease, kNeutralState)), RuntimeFailure);
  output.close();
}

// ---- Decoding --------------------------------------------------------------------------------

std::string padded(const std::string& type, std::size_t size) {
  std::string head = "{\"type\":\"" + type + "\",\"pad\":\"";
  // The 2 stands for the closing quote and brace. For type input the head has 23 characters, so a
  // size of 4096 takes 4071 letters of padding. The size must be at least the head plus 2, because
  // the subtraction is unsigned and would wrap.
  std::string frame = head + std::string(size - head.size() - 2, 'x') + "\"}";
  return frame;
}

TEST(SessionDecode, Limits) {
  struct Case {
    std::string frame;
    bool adoption;
    bool binary;
    std::string error;  // empty: decodes
  };
  const std::string small = "Expected a small JSON text frame";
  const std::string large = "Only authenticated profile adoption accepts large messages";
  const Case cases[] = {
      {padded("input", 4096), false, false, ""},
      {padded("input", 4096), true, false, ""},
      {padded("input", 4097), false, false, small},
      {padded("input", 4097), true, false, large},
      {padded("hello", 4097), false, false, small},
      {padded("profile-adopt", 4097), false, false, small},
      {padded("profile-adopt", 4097), true, false, ""},
      {padded("profile-adopt", 65536), true, false, ""},
      {padded("profile-adopt", 65537), true, false, small},
      {"{\"pad\":\"" + std::string(5000, 'x') + "\"}", true, false, large},
      {"{\"type\":7,\"pad\":\"" + std::string(5000, 'x') + "\"}", true, false, large},
      {"{\"type\":\"latency\"}", false, true, small},
      {"{\"type\":\"latency\"}", false, false, ""},
      {"[]", false, false, "Expected object"},
      {"\"input\"", false, false, "Expected object"},
      {"null", true, false, "Expected object"},
      {std::string("{\"type\":\"bye\"}\0", 15), false, false, small},
      {std::string("{\0\"\0}\0", 6), false, false, small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 40) + " size " + std::to_string(c.frame.size()));
    try {
      const json::Value v = decode_frame(c.frame, c.adoption, c.binary);
      EXPECT_EQ(c.error, "");
      EXPECT_TRUE(v.is_object());
    } catch (const ProtocolError& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
}

TEST(SessionDecode, StrictReaderFailures) {
  const char* cases[] = {
      R"({"type":"input","seq":1,"seq":2})",
      R"({"type":"input","state":{"lx":NaN}})",
      R"({"type":"input","state":{"lx":Infinity}})",
      R"({"type":"input")",
      R"({"type":"input"} x)",
      "{\"type\":\"\xff\"}",
      "",
  };
  for (const char* c : cases) {
    EXPECT_THROW(decode_frame(c, true), ValueError) << c;
  }
}

TEST(SessionDecode, KeepsIntegersApartFromReals) {
  const json::Value v = decode_frame(R"({"type":"input","seq":1,"revision":1.0})");
  EXPECT_TRUE(v.find("seq")->is_integer());
  EXPECT_TRUE(v.find("revision")->is_real());
}

}  // namespace
}  // namespace corvane
