// The per-frame path of the phone protocol at two frame rates: an input frame decoded and handled by a
// live session over the memory backend (its apply, lease issue and ack), also through to the ack text,
// and the same frame read directly from its text and answered with the ack's text, as the server
// takes it; the direct reading, the decoding, the state parse and the lease issue alone;
// and the canonical and phone encodings of what the receiver sends.
//
// Time is a hand-set clock moved on by one frame interval per iteration, so the lease table holds
// what it holds at that frame rate (the argument, frames per second) rather than what a tight loop
// would pile up.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_fixtures.hpp"
#include "receiver/base/json.hpp"
#include "receiver/output/output.hpp"
#include "receiver/link/input_frame.hpp"
#include "receiver/link/session.hpp"
#include "receiver/output/state.hpp"

namespace {

using namespace corvane;

// Fixed-width placeholders, overwritten in place for every frame.
const std::string kFrameTemplate =
    R"({"type":"input","seq":1000000000,"revision":0,"lease":"00000000-0000-0000-0000-000000000000",)"
    R"("state":{"buttons":1029,"lx":-0.4375,"ly":0.998,"rx":0,"ry":0.0125,"lt":0,"rt":1}})";
const std::string kNeutralTemplate =
    R"({"type":"input","seq":1000000000,"revision":0,"lease":"00000000-0000-0000-0000-000000000000",)"
    R"("state":{"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0}})";

struct Rig {
  std::atomic<double> now{1000.0};  // read by the watchdog too
  std::unique_ptr<GuardedOutput> output;
  std::unique_ptr<Session> session;
  double step;
  std::int64_t seq = 1000000000;
  std::string frame = kFrameTemplate;
  std::size_t seq_at = frame.find("1000000000");
  std::size_t lease_at = frame.find("00000000-");

  explicit Rig(double frames_per_second) : step(1.0 / frames_per_second) {
    Clock clock = [this] { return now.load(std::memory_order_relaxed); };
    output = std::make_unique<GuardedOutput>(std::make_unique<MemoryOutput>(), clock);
    session = std::make_unique<Session>(*output, clock);
    // Paused until a neutral frame arrives with a live lease.
    take_lease(session->ack("ready"));
    std::string neutral = kNeutralTemplate;
    std::memcpy(neutral.data() + lease_at, frame.data() + lease_at, 36);
    write_seq(neutral);
    take_lease(session->handle(decode_frame(neutral, true)).at(0));
  }
  ~Rig() { output->close(); }

  void write_seq(std::string& text) {
    ++seq;
    std::to_chars(text.data() + seq_at, text.data() + seq_at + 10, seq);
  }
  void take_lease(const json::Value& reply) {
    std::memcpy(frame.data() + lease_at, reply.find("lease")->as_string().data(), 36);
  }
  // The next frame as the phone would send it: one interval later, the newest lease.
  void next() {
    now.store(now.load(std::memory_order_relaxed) + step, std::memory_order_relaxed);
    write_seq(frame);
  }
};

void BM_InputFrame(benchmark::State& state) {
  Rig rig(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    rig.next();
    Messages replies = rig.session->handle(decode_frame(rig.frame, true));
    if (replies.size() != 1 || replies[0].find("type")->as_string() != "ack") {
      state.SkipWithError("the frame was not applied");
      break;
    }
    rig.take_lease(replies[0]);
  }
  state.counters["live_leases"] = static_cast<double>(rig.session->lease_count());
}
BENCHMARK(BM_InputFrame)->Arg(120)->Arg(480);

// The same, through to the ack's text as the server sends it.
void BM_InputFrameToAckText(benchmark::State& state) {
  Rig rig(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    rig.next();
    Messages replies = rig.session->handle(decode_frame(rig.frame, true));
    benchmark::DoNotOptimize(json::compact_utf8(replies.at(0)));
    rig.take_lease(replies[0]);
  }
}
BENCHMARK(BM_InputFrameToAckText)->Arg(120);

// The same frame as the server takes it: read from its text, answered with the ack's text.
void BM_InputFrameDirect(benchmark::State& state) {
  Rig rig(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    rig.next();
    const std::optional<InputFrame> frame = read_input_frame(rig.frame);
    const std::string reply = frame ? rig.session->input_frame(*frame) : std::string();
    const std::size_t lease = reply.find(R"("lease":")");
    if (reply.rfind(R"({"type":"ack")", 0) != 0 || lease == std::string::npos) {
      state.SkipWithError("the frame was not applied");
      break;
    }
    std::memcpy(rig.frame.data() + rig.lease_at, reply.data() + lease + 9, 36);
  }
  state.counters["live_leases"] = static_cast<double>(rig.session->lease_count());
}
BENCHMARK(BM_InputFrameDirect)->Arg(120)->Arg(480);

void BM_ReadInputFrameOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_input_frame(kFrameTemplate));
}
BENCHMARK(BM_ReadInputFrameOnly);

void BM_DecodeOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_frame(kFrameTemplate, true));
}
BENCHMARK(BM_DecodeOnly);

void BM_StateParse(benchmark::State& state) {
  const json::Value frame = decode_frame(kFrameTemplate);
  const json::Value& value = *frame.find("state");
  for (auto _ : state) benchmark::DoNotOptimize(State::parse(value));
}
BENCHMARK(BM_StateParse);

// Session::ack with as many live leases as the argument's frame rate leaves (rate / 2).
void BM_LeaseIssue(benchmark::State& state) {
  Rig rig(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    rig.now.store(rig.now.load() + rig.step);
    benchmark::DoNotOptimize(rig.session->ack("ack"));
  }
  state.counters["live_leases"] = static_cast<double>(rig.session->lease_count());
}
BENCHMARK(BM_LeaseIssue)->Arg(120)->Arg(500);

void BM_EncodedAck(benchmark::State& state) {
  Rig rig(120);
  const json::Value ack = rig.session->ack("ack");
  for (auto _ : state) benchmark::DoNotOptimize(json::encoded(ack));
}
BENCHMARK(BM_EncodedAck);

// A typical layout: canonical (the size check and datagrams) and as sent on the WebSocket.
void BM_EncodedLayout(benchmark::State& state) {
  const json::Value layout = messages::layout(7, bench::typical_profile("character-0"));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = json::encoded(layout);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodedLayout);

void BM_CompactLayout(benchmark::State& state) {
  const json::Value layout = messages::layout(7, bench::typical_profile("character-0"));
  for (auto _ : state) benchmark::DoNotOptimize(json::compact_utf8(layout));
}
BENCHMARK(BM_CompactLayout);

}  // namespace
