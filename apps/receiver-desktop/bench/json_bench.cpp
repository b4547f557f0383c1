// The JSON hot paths: one phone input frame read strictly and written back canonically, and a large
// store-sized document read and written in its file form.
#include <benchmark/benchmark.h>

#include <string>

#include "receiver/base/json.hpp"

namespace {

using namespace corvane;

// Each of two documents, a small frame and a big store, is measured in both directions. Inputs are
// prepared before the timed loops, so an iteration covers just one parse or one write. The reads
// count input bytes for throughput, while the store write counts the bytes it produces.
const std::string kFrame =
    R"({"type":"input","seq":123456,"revision":42,"lease":"Zx3k9QmV0sT2bYw8Lp4nR1cE",)"
    R"("state":{"buttons":1029,"lx":-0.4375,"ly":0.998,"rx":0,"ry":0.0125,"lt":0,"rt":1}})";

// Makes 2000 profiles of 24 controls each, 48,000 control objects in all.
std::string big_store() {
  std::string s = R"({"schemaVersion":1,"profiles":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) s += ',';
    s += R"({"id":"profile-)" + std::to_string(i) + R"(","name":"Caf\u00e9 \ud83c\udfae )" + std::to_string(i) +
         R"(","controls":[)";
    for (int c = 0; c < 24; ++c) {
      if (c) s += ',';
      s += R"({"id":"c)" + std::to_string(c) + R"(","type":"button","label":"Jump","frame":{"x":0.125,"y":0.5,)"
           R"("width":0.1,"height":0.08},"color":"#33aaff"})";
    }
    s += "]}";
  }
  s += "]}";
  return s;
}

void BM_FrameRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::load_json(kFrame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_FrameRead);

void BM_FrameEncode(benchmark::State& state) {
  const json::Value v = json::load_json(kFrame);
  for (auto _ : state) benchmark::DoNotOptimize(json::encoded(v));
}
BENCHMARK(BM_FrameEncode);

void BM_StoreRead(benchmark::State& state) {
  const std::string text = big_store();
  for (auto _ : state) benchmark::DoNotOptimize(json::load_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StoreRead)->Unit(benchmark::kMillisecond);

void BM_StoreWriteSortedAscii(benchmark::State& state) {
  const json::Value v = json::load_json(big_store());
  // Summed from the output because the written form can differ in length from the text that was
  // parsed.
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = json::sorted_ascii(v);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_StoreWriteSortedAscii)->Unit(benchmark::kMillisecond);

}  // namespace
