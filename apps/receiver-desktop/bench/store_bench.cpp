// The profile store's read path, which the refresh loop runs every 0.25 s: the strict read and the
// profile checks of a typical store and of the largest one (just under 8 MiB), the same from the
// file through ProfileStore::read, the shared read of an unchanged file, and the catalogue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_fixtures.hpp"
#include "receiver/base/json.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/profiles/profiles.hpp"

namespace {

using namespace corvane;

const std::string& typical_text() {
  static const std::string text = bench::store_text(bench::typical_store());
  return text;
}
const std::string& largest_text() {
  static const std::string text = bench::store_text(bench::largest_store());
  return text;
}
const std::string& text_for(const benchmark::State& state) {
  return state.range(0) == 0 ? typical_text() : largest_text();
}
void label(benchmark::State& state) {
  state.SetLabel((state.range(0) == 0 ? "typical " : "largest ") +
                 std::to_string(text_for(state).size() / 1024) + " KiB");
}

// A profile directory holding one store.json, removed at exit.
struct Directory {
  std::filesystem::path path;
  std::filesystem::path builtins;
  explicit Directory(const std::string& text) {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("corvane-store-bench-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path / "profiles");
    std::ofstream(path / "profiles" / "store.json", std::ios::binary) << text;
    builtins = path / "BuiltInProfiles.json";
    // Two built-ins of the usual shape; their ids are not in the store, so every read appends them.
    std::ofstream(builtins, std::ios::binary)
        << json::encoded(json::Array{bench::typical_profile("builtin-a"), bench::typical_profile("builtin-b")});
  }
  ~Directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void BM_StoreParse(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(json::load_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  label(state);
}
BENCHMARK(BM_StoreParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// load_json + the store's checks (validate_profile of every saved profile and the active one).
void BM_StoreParseAndCheck(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) {
    const json::Value store = json::load_json(text);
    check_store(store);
    benchmark::DoNotOptimize(&store);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  label(state);
}
BENCHMARK(BM_StoreParseAndCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ValidateProfile(benchmark::State& state) {
  const json::Value profile = state.range(0) == 0 ? bench::typical_profile("character-0")
                                                  : bench::profile("large-0", 64, 4, 30);
  for (auto _ : state) benchmark::DoNotOptimize(validate_profile(profile));
  state.SetLabel(std::to_string(json::encoded(profile).size()) + " canonical bytes");
}
BENCHMARK(BM_ValidateProfile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What one refresh pass asks of the store: read the file, check it, merge the built-ins.
void BM_StoreRead(benchmark::State& state) {
  Directory dir(text_for(state));
  ProfileStore store(dir.path / "profiles", dir.builtins);
  for (auto _ : state) benchmark::DoNotOptimize(store.read());
  label(state);
}
BENCHMARK(BM_StoreRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The refresh loop's read when store.json has not changed: the bytes are read and compared, and the
// last result is reused.
// A store.json that has stood still for a while, as between the refresh loop's passes: the clock
// runs kStampSettleSeconds ahead, so the file's identity and times alone decide.
StoreClocks settled_clocks() {
  StoreClocks clocks;
  clocks.wall = [] { return corvane::wall() + kStampSettleSeconds + 1; };
  return clocks;
}

void BM_StoreReadSharedUnchanged(benchmark::State& state) {
  Directory dir(text_for(state));
  ProfileStore store(dir.path / "profiles", dir.builtins, settled_clocks());
  benchmark::DoNotOptimize(store.read_shared());
  for (auto _ : state) benchmark::DoNotOptimize(store.read_shared());
  label(state);
}
BENCHMARK(BM_StoreReadSharedUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same bytes, but the file changed within the last kStampSettleSeconds: read and compared.
void BM_StoreReadSharedJustWritten(benchmark::State& state) {
  Directory dir(text_for(state));
  ProfileStore store(dir.path / "profiles", dir.builtins);
  benchmark::DoNotOptimize(store.read_shared());
  for (auto _ : state) benchmark::DoNotOptimize(store.read_shared());
  label(state);
}
BENCHMARK(BM_StoreReadSharedJustWritten)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The first shared read of a store (as after every change): read, checked entry by entry while
// the text is read, each entry cut to what the catalogue needs, the text's memory given back.
void BM_StoreReadSharedFirst(benchmark::State& state) {
  Directory dir(text_for(state));
  for (auto _ : state) {
    state.PauseTiming();
    ProfileStore store(dir.path / "profiles", dir.builtins);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.read_shared());
  }
  label(state);
}
BENCHMARK(BM_StoreReadSharedFirst)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The catalogue as the server builds it each pass, from an unchanged store.json (shared read, then
// summary and active record).
void BM_CatalogUnchanged(benchmark::State& state) {
  Directory dir(text_for(state));
  ProfileStore store(dir.path / "profiles", dir.builtins, settled_clocks());
  for (auto _ : state) {
    const auto read = store.read_shared();
    benchmark::DoNotOptimize(store.summary(*read));
    benchmark::DoNotOptimize(ProfileStore::active_record(*read));
  }
  label(state);
}
BENCHMARK(BM_CatalogUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
