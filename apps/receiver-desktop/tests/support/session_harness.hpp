// A session over a recording backend, driven by a hand-set clock: the pieces shared by the
// session's unit and property tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "receiver/base/json.hpp"
#include "receiver/output/output.hpp"
#include "receiver/link/input_frame.hpp"
#include "receiver/link/session.hpp"
#include "receiver/output/state.hpp"

namespace corvane::testing {

// Seconds, set by the test thread and read by the watchdog too.
struct ManualClock {
  std::atomic<double> now{100.0};
  Clock clock() {
    return [this] { return now.load(); };
  }
};

// Remembers every report written, in order. Called under the guarded output's lock; read it through
// GuardedOutput::with_backend.
class RecordingBackend : public Backend {
 public:
  std::vector<State> writes;
  int closes = 0;
  void write(const State& s) override { writes.push_back(s); }
  void close() override {
    writes.push_back(kNeutralState);
    ++closes;
  }
};

struct SessionRig {
  ManualClock time;
  RecordingBackend* backend;
  std::unique_ptr<GuardedOutput> output;
  std::unique_ptr<Session> session;

  explicit SessionRig(bool chat = false, double output_skew = 0.0) {
    auto b = std::make_unique<RecordingBackend>();
    backend = b.get();
    output = std::make_unique<GuardedOutput>(
        std::move(b), [this, output_skew] { return time.now.load() + output_skew; });
    session = std::make_unique<Session>(*output, time.clock(), chat, [] { return 1.7e9; });
  }
  ~SessionRig() {
    if (output) output->close();
  }

  // Moves time on and lets the watchdog act on it, as it would within 20 ms.
  void advance(double seconds) {
    time.now.store(time.now.load() + seconds);
    output->expire();
  }

  std::vector<State> writes() {
    return output->with_backend([](Backend& b) { return static_cast<RecordingBackend&>(b).writes; });
  }
  std::size_t write_count() {
    return output->with_backend([](Backend& b) { return static_cast<RecordingBackend&>(b).writes.size(); });
  }
  State device() {
    return output->with_backend([](Backend& b) {
      auto& r = static_cast<RecordingBackend&>(b);
      return r.writes.empty() ? kNeutralState : r.writes.back();
    });
  }
};

inline json::Value state_json(const State& s) {
  return json::Object{{"buttons", s.buttons}, {"lx", s.lx}, {"ly", s.ly}, {"rx", s.rx},
                      {"ry", s.ry},           {"lt", s.lt}, {"rt", s.rt}};
}

inline json::Value input_frame(json::Value seq, json::Value revision, json::Value lease, const State& state) {
  json::Object frame{{"type", "input"}, {"seq", std::move(seq)}, {"revision", std::move(revision)}};
  if (!lease.is_null()) frame.set("lease", std::move(lease));
  frame.set("state", state_json(state));
  return frame;
}

// A frame's text handled as the server handles it: an everyday input frame read by
// read_input_frame and answered by Session::input_frame, anything else decoded and handled. The
// reply text comes back as a message, and must be exactly what compact_utf8 writes of it. `fast`
// tells which way the frame went.
inline Messages handle_text(Session& s, const std::string& text, bool udp = false, bool* fast = nullptr) {
  const std::optional<InputFrame> frame = read_input_frame(text);
  if (fast != nullptr) *fast = frame.has_value();
  if (!frame) return s.handle(decode_frame(text, true), udp);
  const std::string reply = s.input_frame(*frame, udp);
  if (reply.empty()) return {};
  json::Value message = json::load_json(reply);
  EXPECT_EQ(json::compact_utf8(message), reply);
  Messages out;
  out.push_back(std::move(message));
  return out;
}

}  // namespace corvane::testing
