// Arbitrary bytes as store.json: reading fails only with the store's own failures (validation or
// JSON errors), the shared read (which checks while it reads) fails or succeeds exactly as the
// whole read does and gives the same catalogue and active record, the catalogue of whatever reads
// successfully can be sent, and the store can be written and read back unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/profiles/profile_store.hpp"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<corvane::ProfileStore> store;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-store-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    const auto builtins = dir / "BuiltInProfiles.json";
    std::ofstream(builtins)
        << R"([{"schemaVersion":1,"id":"consoleport-standard","name":"Standard","theme":"consoleport",)"
           R"("controls":[{"id":"a","type":"button","label":"A","frame":{"x":0,"y":0,"width":1,"height":1}}],)"
           R"("mappings":[{"controlId":"a","outputs":["a"]}]}])";
    store = std::make_unique<corvane::ProfileStore>(
        dir / "profiles", builtins,
        corvane::StoreClocks{[] { return 0.0; }, [] { return 1.7e9; }, [](double) {}});
    std::filesystem::create_directories(dir / "profiles");
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// The failure's family and sentence, or empty when the read succeeded.
std::string failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const corvane::ProfileError& e) {
    return std::string("profile: ") + e.what();
  } catch (const corvane::ValueError& e) {
    return std::string("value: ") + e.what();
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  {
    std::ofstream out(fixture.store->store_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  corvane::json::Value store;
  std::shared_ptr<const corvane::json::Value> shared;
  // ProfileError and JSON errors are the store's own failures; anything else escapes and is found.
  const std::string failure = failure_of([&] { store = fixture.store->read(); });
  if (failure_of([&] { shared = fixture.store->read_shared(); }) != failure) std::abort();
  if (!failure.empty()) return 0;
  const corvane::json::Value catalog = fixture.store->summary(store);
  if (!(fixture.store->summary(*shared) == catalog)) std::abort();
  if (!(corvane::ProfileStore::active_record(*shared) == corvane::ProfileStore::active_record(store))) std::abort();
  if (!catalog.is_object()) std::abort();
  // The catalogue goes to the phone as it is: whatever a readable store holds, it can be sent.
  corvane::json::compact_utf8(catalog);
  std::string written;
  try {
    written = corvane::json::sorted_ascii(store);
  } catch (const corvane::ValueError&) {
    return 0;  // a value that cannot be written back (an overflowing numeral): writes refuse it
  }
  const corvane::json::Value again = corvane::json::load_json(written);
  if (!(again == store)) std::abort();
  corvane::check_store(again);
  return 0;
}
