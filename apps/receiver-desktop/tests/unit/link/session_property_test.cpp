// Long random exchanges against the session's two safety promises, checked from the outside (the
// device's reports, the output's generation and deadline, the replies):
//  - after any release of the controls, no non-neutral report reaches the device until a neutral
//    frame carrying a live lease has been applied;
//  - every applied state carries a deadline no later than 0.3 s after the frame that carried it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "receiver/link/session.hpp"
#include "support/session_harness.hpp"

namespace corvane {
namespace {

using testing::SessionRig;

struct IssuedLease {
  std::string text;
  double issued;
};

struct Totals {
  long steps = 0, acks = 0, non_neutral_writes = 0, ended = 0, layouts = 0;
};

class Exchange {
 public:
  // `output_skew`: how far the output's clock runs ahead of the session's (negative: behind, so the
  // session sees a gap before the watchdog withdraws the state).
  Exchange(unsigned seed, bool chat, double output_skew) : rng_(seed), rig_(chat, output_skew), chat_(chat) {
    seen_gen_ = rig_.output->generation();
    issue(rig_.session->ack("ready").find("lease")->as_string());
  }

  void run(int steps, Totals& totals) {
    for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) {
      step(totals);
      ++totals.steps;
    }
  }

 private:
  double now() const { return rig_.time.now.load(); }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  State random_state() {
    switch (pick(4)) {
      case 0:
      case 1:
        return kNeutralState;
      case 2:
        return State{1 << pick(15), 0, 0, 0, 0, 0, 0};
      default:
        return State{pick(32768), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(0, 1),
                     uniform(0, 1)};
    }
  }

  json::Value choose_lease() {
    const int r = pick(20);
    if (history_.empty() || r == 0) return "5e0f3c1a-2b4d-4e6f-8a9b-0c1d2e3f4a5b";
    if (r < 4) return history_[static_cast<std::size_t>(pick(static_cast<int>(history_.size())))];
    return history_.back();
  }

  // The oracle's view of a lease: issued by a reply less than 0.5 s ago, and no revoking release
  // since then.
  bool oracle_live(const json::Value& lease) const {
    if (!lease.is_string()) return false;
    for (const auto& l : leases_) {
      if (l.text == lease.as_string()) return now() < l.issued + kLeaseLife;
    }
    return false;
  }

  void step(Totals& totals) {
    Session& s = *rig_.session;
    const std::size_t writes_before = written_;
    // Whether a release during this step revokes the session's leases: only the session's own
    // pauses do (not pause(false)); a release behind its back revokes them once the session notices,
    // which is a release of its own again.
    bool revoking = true;
    bool frame_step = false;
    json::Value frame;
    State frame_state = kNeutralState;
    Messages replies;
    bool ended = false;

    try {
      const int op = pick(100);
      if (op < 55) {
        frame_step = true;
        frame_state = random_state();
        const bool udp = pick(3) == 0;
        std::int64_t seq;
        const int how = pick(200);
        if (how < 185) {
          seq = next_seq_++;
        } else if (how < 199) {
          seq = std::max<std::int64_t>(0, next_seq_ - 1 - pick(3));  // a copy or an older frame
        } else {
          seq = -1;
        }
        json::Value revision = static_cast<long long>(s.revision());
        if (pick(25) == 0) revision = static_cast<long long>(s.revision() + 1);
        frame = testing::input_frame(static_cast<long long>(seq), revision, choose_lease(), frame_state);
        // Half the frames as the server handles a frame's text: the two paths share one state.
        replies = pick(2) == 0 ? testing::handle_text(s, json::compact_utf8(frame), udp) : s.handle(frame, udp);
        const bool applied = replies.size() == 1 && replies[0].find("type")->as_string() == "ack";
        if (udp && applied && pick(3) == 0) {  // the same frame again on the WebSocket
          Messages copy = s.handle(frame, false);
          EXPECT_TRUE(copy.empty()) << "a WebSocket copy of an applied datagram was answered";
        }
      } else if (op < 70) {
        replies = s.tick();
      } else if (op < 85) {
        const int how = pick(20);
        const double dt = how < 14 ? uniform(0.001, 0.06) : how < 19 ? uniform(0.2, 0.6) : uniform(1.0, 2.5);
        rig_.advance(dt);
        revoking = false;
      } else if (op < 88) {
        replies = s.activate(json::Object{{"revision", static_cast<long long>(s.revision() + 1)},
                                          {"profileRevision", 1},
                                          {"profile", json::Object{{"id", "p"}}}});
        totals.layouts += static_cast<long>(replies.size());
      } else if (op < 93) {
        const long long rev = pick(6) == 0 ? s.revision() - 1 : s.revision();
        replies = s.handle(json::Object{{"type", "layout-ready"}, {"revision", rev}});
      } else if (op < 95) {
        rig_.output->release();
        revoking = false;
      } else if (op < 97) {
        revoking = pick(2) == 0;
        s.pause(revoking);
      } else if (op < 99) {
        if (chat_ && s.chat_busy())
          s.end_chat();
        else if (chat_)
          s.begin_chat(std::make_shared<CancelEvent>());
      } else {
        replies = s.handle(json::Object{{"type", "latency"}});
      }
    } catch (const ValueError&) {
      ended = true;
    }

    // What reached the device during the step.
    std::vector<State> writes = rig_.output->with_backend([&](Backend& b) {
      auto& all = static_cast<testing::RecordingBackend&>(b).writes;
      return std::vector<State>(all.begin() + static_cast<std::ptrdiff_t>(writes_before), all.end());
    });
    written_ += writes.size();
    for (const State& w : writes) {
      if (!(w == kNeutralState)) {
        ++totals.non_neutral_writes;
        ASSERT_TRUE(armed_) << "a non-neutral report after a release, before any neutral frame with a live lease";
      }
    }

    const std::uint64_t gen = rig_.output->generation();
    if (gen != seen_gen_) {
      armed_ = false;
      if (revoking) leases_.clear();
      seen_gen_ = gen;
    }

    bool acked = false;
    for (const auto& r : replies) {
      const std::string& type = r.find("type")->as_string();
      if (type == "ack") acked = true;
      if (const json::Value* lease = r.find("lease")) issue(lease->as_string());
    }
    if (acked) {
      ++totals.acks;
      ASSERT_TRUE(frame_step);
      EXPECT_TRUE(armed_ || frame_state == kNeutralState)
          << "a non-neutral frame was applied after a release";
      // The oracle's lease list was cleared at every revoking release, so this is checked against
      // what the phone was handed, not the session's own table.
      EXPECT_TRUE(oracle_live(*frame.find("lease"))) << "a frame with a dead lease was applied";
      if (frame_state == kNeutralState) armed_ = true;
      last_applied_ = now();
      const double deadline = rig_.output->deadline();
      EXPECT_GT(deadline, now());
      EXPECT_LE(deadline, now() + kInputDeadline);
    }

    // Whatever the device shows that is not neutral is guarded by a deadline within 0.3 s of the
    // last applied frame.
    if (!(rig_.device() == kNeutralState)) {
      const double deadline = rig_.output->deadline();
      EXPECT_NE(deadline, 0.0);
      EXPECT_LE(deadline, last_applied_ + kInputDeadline);
    }

    if (ended) {
      ++totals.ended;
      // What the server does with a failed connection: pause, then a new session for the next one.
      rig_.session->pause();
      rig_.session = std::make_unique<Session>(*rig_.output, rig_.time.clock(), chat_);
      leases_.clear();
      next_seq_ = 0;
      armed_ = false;
      seen_gen_ = rig_.output->generation();
      issue(rig_.session->ack("ready").find("lease")->as_string());
      // A new layout arrives with the connection about half of the time.
      if (pick(2) == 0) {
        rig_.session->activate(json::Object{{"revision", 1}, {"profileRevision", 1}, {"profile", json::Object{}}});
        leases_.clear();
        seen_gen_ = rig_.output->generation();
      }
    }
    if (leases_.size() > 512) leases_.erase(leases_.begin(), leases_.begin() + 256);
    if (history_.size() > 64) history_.erase(history_.begin(), history_.begin() + 32);
  }

  void issue(const std::string& lease) {
    leases_.push_back({lease, now()});
    history_.push_back(lease);
  }

  std::mt19937 rng_;
  SessionRig rig_;
  bool chat_;
  std::vector<IssuedLease> leases_;   // the oracle's live leases: cleared at every revoking release
  std::vector<std::string> history_;  // every lease the phone was handed lately, live or not
  std::int64_t next_seq_ = 0;
  bool armed_ = false;
  std::uint64_t seen_gen_ = 0;
  std::size_t written_ = 1;  // the output's own neutral report at construction
  double last_applied_ = 0;
};

TEST(SessionProperty, ReleasedControlsResumeOnlyFromNeutralAndEveryStateHasADeadline) {
  Totals totals;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Exchange exchange(seed, seed % 2 == 0, seed % 3 == 0 ? -0.1 : 0.0);
    exchange.run(4000, totals);
    if (HasFatalFailure()) return;
  }
  // The random walk must actually reach the interesting states, or the checks above prove nothing.
  EXPECT_GT(totals.acks, 5000);
  EXPECT_GT(totals.non_neutral_writes, 2000);
  EXPECT_GT(totals.ended, 50);
  EXPECT_GT(totals.layouts, 50);
}

// The promise the server's tick rests on: before next_tick() a tick does nothing at all, at it the
// tick acts (replies, fails, or changes what comes next), and nothing the phone or the server does
// moves it before the earlier of its former value and now + kInputDeadline.
TEST(SessionProperty, NextTickIsExactlyWhenTheTickActs) {
  long acted = 0, checked = 0;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    testing::SessionRig rig(seed % 2 == 0);
    Session* s = rig.session.get();
    std::string lease = s->ack("ready").find("lease")->as_string();
    std::int64_t seq = 0;
    auto remember = [&](const Messages& replies) {
      for (const auto& r : replies)
        if (const json::Value* l = r.find("lease")) lease = l->as_string();
    };
    for (int step = 0; step < 3000; ++step) {
      const double now = rig.time.now.load();
      const double before = s->next_tick();
      bool released = false;
      try {
        switch (pick(8)) {
          case 0:
          case 1:
          case 2:
            remember(s->handle(
                testing::input_frame(static_cast<long long>(seq++), static_cast<long long>(s->revision()),
                                     lease, pick(3) == 0 ? State{1, 0, 0, 0, 0, 0, 0} : kNeutralState)));
            break;
          case 3:
            remember(s->handle(json::Object{{"type", "layout-ready"}, {"revision", static_cast<long long>(s->revision())}}));
            break;
          case 4:
            if (pick(6) == 0)
              s->activate(json::Object{{"revision", static_cast<long long>(s->revision() + 1)},
                                       {"profileRevision", 1},
                                       {"profile", json::Object{}}});
            else
              s->pause(pick(2) == 0);
            break;
          case 5:
            if (pick(10) == 0) {
              rig.output->release();  // behind the session's back: the one case that may come sooner
              released = true;
            }
            break;
          default: {
            // Time passes up to just before the next tick: nothing may happen then. Then to it.
            const double due = s->next_tick();
            if (due > now) {
              const double short_of = now + (due - now) * std::uniform_real_distribution<double>(0, 1)(rng);
              rig.time.now = std::min(short_of, std::nextafter(due, 0.0));
              rig.output->expire();
              const bool was_paused = s->paused();
              const std::size_t leases = s->lease_count();
              EXPECT_TRUE(s->tick().empty()) << "the tick acted before next_tick()";
              EXPECT_EQ(s->next_tick(), due);
              EXPECT_EQ(s->paused(), was_paused);
              EXPECT_EQ(s->lease_count(), leases);
              ++checked;
            }
            rig.time.now = std::max(due, rig.time.now.load());
            rig.output->expire();
            const bool was_paused = s->paused();
            const Messages replies = s->tick();
            remember(replies);
            EXPECT_TRUE(!replies.empty() || s->paused() != was_paused || s->next_tick() > due)
                << "nothing happened at next_tick()";
            ++acted;
            break;
          }
        }
      } catch (const ValueError&) {  // the connection ends; the next one starts afresh
        rig.session->pause();
        rig.session = std::make_unique<Session>(*rig.output, rig.time.clock(), seed % 2 == 0);
        s = rig.session.get();
        lease = s->ack("ready").find("lease")->as_string();
        seq = 0;
        continue;
      }
      if (!released) {
        EXPECT_GE(s->next_tick(), std::min(before, rig.time.now.load() + kInputDeadline));
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(acted, 5000);
  EXPECT_GT(checked, 5000);
}

}  // namespace
}  // namespace corvane
