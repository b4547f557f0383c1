// The ConsolePort follower's idle cost: the poll that runs every 2 s while game folders are set,
// over a tree that uses the walk's whole 4096-entry budget and finds 480 bridge files, none of
// them changed (so the poll only lists folders and reads stamps). For scale: the walk alone, and
// what one changed file costs to read and check, and to turn into a profile.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "receiver/base/clock.hpp"
#include "receiver/consoleport/artwork.hpp"
#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/sync.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/wow_fixture.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// One client folder: the account folder lists 1 account and 7 files, the account 8 realms, each
// realm 510 character folders (60 of them with the bridge file): 8 + 8 + 4080 = 4096 entries.
struct Tree {
  fs::path root;
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "corvane-bench-wow-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    const json::Value snapshot = wow_fixture::snapshot("Hero", "guid-1", wall());
    for (int realm = 0; realm < 8; ++realm) {
      for (int c = 0; c < 510; ++c) {
        const std::string name = "C" + std::to_string(c);
        const std::string realm_name = "Realm " + std::to_string(realm);
        if (c < 60) {
          wow_fixture::write_character(root, "ACCOUNT", realm_name, name, snapshot);
        } else {
          fs::create_directories(root / "WTF" / "Account" / "ACCOUNT" / realm_name / name);
        }
      }
    }
    for (int f = 0; f < 7; ++f) wow_fixture::write_file(root / "WTF" / "Account" / ("note" + std::to_string(f)), "");
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

void BM_SnapshotFiles(benchmark::State& state) {
  const std::vector<fs::path> roots{tree().root};
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_files(roots));
  state.counters["files"] = static_cast<double>(snapshot_files(roots).size());
}
BENCHMARK(BM_SnapshotFiles)->Unit(benchmark::kMicrosecond);

void BM_PollUnchanged(benchmark::State& state) {
  const char* bin = std::getenv("CORVANE_BIN");
  const fs::path builtins = bin ? fs::path(bin) / "BuiltInProfiles.json" : builtin_profiles_path();
  auto store = std::make_shared<ProfileStore>(tree().root / "profiles", builtins);
  auto lookup = std::make_shared<IconLookup>([](const HttpsRequest&) -> json::Object { return {}; }, steady,
                                             "https://tooltips.invalid");
  ConsolePortSync sync(store, {tree().root}, wall, lookup);
  sync.poll(true);
  for (auto _ : state) sync.poll(false);
  if (sync.detail() != kSyncWaiting) state.SkipWithError("the poll found a change");
}
BENCHMARK(BM_PollUnchanged)->Unit(benchmark::kMicrosecond);

const std::string& full_saved_variables() {
  static const std::string text = [] {
    json::Value snapshot = wow_fixture::snapshot("Hero", "guid-1", wall());
    json::Array& buttons = snapshot.as_object()["consolePortLayout"].as_array();
    buttons.clear();
    for (const auto& [key, output] : kKeyMap)
      buttons.push_back(wow_fixture::button(key, "Fireball", "ACTIONBUTTON2"));
    return wow_fixture::saved_variables(snapshot);
  }();
  return text;
}

void BM_ReadChangedSnapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(validate_snapshot(decode_saved(full_saved_variables())));
  state.counters["bytes"] = static_cast<double>(full_saved_variables().size());
}
BENCHMARK(BM_ReadChangedSnapshot)->Unit(benchmark::kMicrosecond);

void BM_MakeProfile(benchmark::State& state) {
  const char* bin = std::getenv("CORVANE_BIN");
  const fs::path builtins = bin ? fs::path(bin) / "BuiltInProfiles.json" : builtin_profiles_path();
  const ProfileStore store(tree().root / "profiles", builtins);
  json::Value base;
  for (const json::Value& p : store.builtins()) {
    if (p.find("id")->as_string() == kStandardProfileId) base = p;
  }
  const json::Value snapshot = validate_snapshot(decode_saved(full_saved_variables()));
  for (auto _ : state) benchmark::DoNotOptimize(make_profile(snapshot, base));
}
BENCHMARK(BM_MakeProfile)->Unit(benchmark::kMicrosecond);

}  // namespace
