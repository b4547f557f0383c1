// Release precision: how long after an armed deadline the neutral report reaches the device.
//
// A timestamping backend sits behind a real GuardedOutput on the default elapsed clock. Each sample
// arms a deadline a few milliseconds ahead (a different offset every time, so the watchdog's phase
// is sampled evenly), waits for the watchdog's neutral write and records how late it came. The run
// is repeated with every core kept busy by spinning threads. Figures only; nothing is asserted.
//
//   tool_release [--samples N] [--busy-threads N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "receiver/base/clock.hpp"
#include "receiver/output/output.hpp"
#include "receiver/output/state.hpp"

namespace {

using namespace corvane;

// Stamps every neutral write that follows an armed state, on the output's own clock.
class StampingBackend : public Backend {
 public:
  void write(const State& s) override {
    const double now = monotonic();
    std::lock_guard lock(mutex_);
    if (s == kNeutralState && armed_) {
      armed_ = false;
      stamp_ = now;
      cv_.notify_all();
    } else if (!(s == kNeutralState)) {
      armed_ = true;
    }
  }
  void close() override {}

  // The time of the next neutral write after an armed state, or 0 after `limit` seconds.
  double wait_neutral(double limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(limit), [this] { return stamp_ != 0; })) return 0;
    const double s = stamp_;
    stamp_ = 0;
    return s;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false;
  double stamp_ = 0;
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0, mean = 0;
  int missed = 0;
};

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

Figures measure(int samples) {
  auto owned = std::make_unique<StampingBackend>();
  StampingBackend* backend = owned.get();
  GuardedOutput output(std::move(owned));
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> ahead(0.004, 0.030);
  const State pressed{1, 0.5, -0.5, 0, 0, 0, 1};

  std::vector<double> late;
  Figures f;
  for (int i = 0; i < samples; ++i) {
    const double deadline = monotonic() + ahead(random);
    // Read under the output's lock: the neutral write is stamped before expire() advances the
    // generation, so an unlocked read could still see the old one.
    const auto generation = output.with_backend([&output](Backend&) { return output.generation(); });
    if (!output.apply(pressed, deadline, generation)) {
      ++f.missed;
      continue;
    }
    const double stamp = backend->wait_neutral(1.0);
    if (stamp == 0) {
      ++f.missed;
      continue;
    }
    late.push_back((stamp - deadline) * 1000.0);
  }
  output.close();
  std::sort(late.begin(), late.end());
  f.p50 = quantile(late, 0.50);
  f.p99 = quantile(late, 0.99);
  f.max = late.empty() ? 0 : late.back();
  for (double x : late) f.mean += x;
  if (!late.empty()) f.mean /= static_cast<double>(late.size());
  return f;
}

void print(const char* label, const Figures& f, int samples) {
  std::printf("%-22s samples %5d  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  mean %7.3f ms%s\n", label,
              samples, f.p50, f.p99, f.max, f.mean, f.missed ? "  (some samples missed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 400;
  int busy = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--samples") == 0) samples = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--busy-threads") == 0) busy = std::max(1, std::atoi(argv[i + 1]));
  }

  std::printf("Release precision: armed deadline -> neutral report at the backend (late by)\n");
  print("idle", measure(samples), samples);

  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busy; ++i) {
    spinners.emplace_back([&stop] {
      volatile unsigned long x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  const std::string label = "busy (" + std::to_string(busy) + " spinners)";
  const Figures loaded = measure(samples);
  stop = true;
  for (auto& t : spinners) t.join();
  print(label.c_str(), loaded, samples);
  return 0;
}
