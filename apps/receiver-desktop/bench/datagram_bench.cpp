// Sealing and opening of one typical input frame as the phone sends it at 120 Hz: the canonical
// JSON of an `input` message with a live lease and a full controller state.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "receiver/base/json.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/link/udp_crypto.hpp"

namespace {

using namespace corvane;

std::string typical_input() {
  json::Value state = json::Object{{"buttons", 4097}, {"lx", 0.3125}, {"ly", -0.75}, {"rx", 0},
                                   {"ry", 0.0625},    {"lt", 0},      {"rt", 1}};
  return json::encoded(json::Object{{"type", "input"},
                                    {"seq", 123456},
                                    {"revision", 7},
                                    {"lease", "3f0c2a9e-6b1d-4c8e-9a7f-2d5e8b1c0a34"},
                                    {"state", state}});
}

void BM_SealInput(benchmark::State& st) {
  const std::string key = random_bytes(32);
  const std::string plaintext = typical_input();
  // A fresh cipher every 2^20 frames keeps the counter far from its end without timing the setup.
  std::uint64_t frames = 0;
  auto cipher = std::make_unique<DatagramCipher>(key, DatagramCipher::Side::phone);
  for (auto _ : st) {
    benchmark::DoNotOptimize(cipher->seal(plaintext));
    if (++frames % (1u << 20) == 0) {
      st.PauseTiming();
      cipher = std::make_unique<DatagramCipher>(key, DatagramCipher::Side::phone);
      st.ResumeTiming();
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * plaintext.size()));
}
BENCHMARK(BM_SealInput);

void BM_OpenInput(benchmark::State& st) {
  const std::string key = random_bytes(32);
  const std::string plaintext = typical_input();
  // Opened statelessly (the tag check is all of the work; the counter rule is one comparison).
  const std::string datagram = seal_datagram(kPhoneToReceiver, 1, plaintext, key);
  for (auto _ : st) benchmark::DoNotOptimize(open_datagram(datagram, key));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * plaintext.size()));
}
BENCHMARK(BM_OpenInput);

void BM_OpenForged(benchmark::State& st) {
  // A forged datagram opened statelessly: a fresh key schedule and a raised DatagramError.
  const std::string key = random_bytes(32);
  std::string datagram = seal_datagram(kPhoneToReceiver, 1, typical_input(), key);
  datagram.back() = static_cast<char>(datagram.back() ^ 1);
  for (auto _ : st) {
    try {
      open_datagram(datagram, key);
    } catch (const DatagramError&) {
    }
  }
}
BENCHMARK(BM_OpenForged);

void BM_EndpointOpensForged(benchmark::State& st) {
  // The same forged datagram as the endpoint meets it: through its cipher, without raising.
  const std::string key = random_bytes(32);
  DatagramCipher cipher(key, DatagramCipher::Side::receiver);
  std::string datagram = seal_datagram(kPhoneToReceiver, 1, typical_input(), key);
  datagram.back() = static_cast<char>(datagram.back() ^ 1);
  for (auto _ : st) benchmark::DoNotOptimize(cipher.try_open(datagram));
}
BENCHMARK(BM_EndpointOpensForged);

}  // namespace
