// The input path: one WebSocket input frame decoded and handled per iteration, as a phone sends
// them at 120 Hz (the clock moves 1/120 s each time). Reports heap allocations per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "receiver/base/json.hpp"
#include "receiver/output/output.hpp"
#include "receiver/link/session.hpp"

namespace {
// Counts calls to the replaced operator new across the whole program, and handle_frames samples
// the count just before and after handling a frame. The rig's session first accepts a neutral
// frame, then each reply supplies the lease for the next one. The two benchmarks differ in whether
// decoding falls inside the timed and counted part.
std::atomic<long> g_allocations{0};
}

// Counting replacement of the global allocation functions (malloc-backed on both sides; GCC cannot
// see that pairing through the replacement).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace corvane;

// Member order matters: the clock lambdas read now, session refers to output, and lease comes from
// session's first ack.
struct Rig {
  std::atomic<double> now{100.0};
  GuardedOutput output{std::make_unique<MemoryOutput>(), [this] { return now.load(); }};
  Session session{output, [this] { return now.load(); }};
  std::string lease = session.ack("ready").find("lease")->as_string();
  long long seq = 0;

  std::string frame(bool pressed) {
    // seq++ gives each frame a new number: the neutral frame takes 0 and the first measured frame
    // 1.
    return "{\"type\":\"input\",\"seq\":" + std::to_string(seq++) + ",\"revision\":0,\"lease\":\"" + lease +
           "\",\"state\":{\"buttons\":" + (pressed ? "5" : "0") +
           ",\"lx\":0.25,\"ly\":-0.5,\"rx\":0,\"ry\":0,\"lt\":0,\"rt\":0.75}}";
  }
  ~Rig() { output.close(); }
};

void handle_frames(benchmark::State& state, bool decode_too) {
  Rig rig;
  // Resume from neutral first.
  rig.session.handle(decode_frame("{\"type\":\"input\",\"seq\":" + std::to_string(rig.seq++) +
                            ",\"revision\":0,\"lease\":\"" + rig.lease +
                            "\",\"state\":{\"buttons\":0,\"lx\":0,\"ly\":0,\"rx\":0,\"ry\":0,\"lt\":0,\"rt\":0}}"));
  long allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.now.store(rig.now.load() + 1.0 / 120);
    const std::string text = rig.frame(true);
    json::Value decoded = decode_too ? json::Value() : decode_frame(text);
    state.ResumeTiming();
    const long before = g_allocations.load(std::memory_order_relaxed);
    Messages replies = decode_too ? rig.session.handle(decode_frame(text)) : rig.session.handle(decoded);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (replies.size() != 1 || replies[0].find("type")->as_string() != "ack") {
      state.SkipWithError("frame not acknowledged");
      break;
    }
    rig.lease = replies[0].find("lease")->as_string();
    benchmark::DoNotOptimize(replies);
  }
  state.counters["allocs/frame"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_HandleInput(benchmark::State& state) { handle_frames(state, false); }
void BM_DecodeAndHandleInput(benchmark::State& state) { handle_frames(state, true); }

BENCHMARK(BM_HandleInput);
BENCHMARK(BM_DecodeAndHandleInput);

}  // namespace
