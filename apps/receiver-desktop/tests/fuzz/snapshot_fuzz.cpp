// Arbitrary bytes as the bridge addon's saved variables, and as the snapshot text itself:
// decode_saved and validate_snapshot fail only with value errors and keep their bounds, a snapshot
// that passes its checks always makes a valid profile, and text written the way the game writes
// it decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/consoleport/consoleport.hpp"
#include "support/wow_fixture.hpp"

namespace {

constexpr double kNow = 1700000000;  // the corpus' snapshots are exported at this time

const corvane::json::Value& base() {
  static const corvane::json::Value profile = corvane::json::load_json(
      R"({"schemaVersion":1,"id":"consoleport-standard","name":"Standard","theme":"consoleport",)"
      R"("controls":[{"id":"a","type":"button","label":"A","frame":{"x":0,"y":0,"width":0.5,"height":0.5}},)"
      R"({"id":"lt","type":"trigger","label":"LT","badge":"LT","frame":{"x":0.5,"y":0,"width":0.5,"height":0.5}},)"
      R"({"id":"l","type":"stick","label":"L","frame":{"x":0,"y":0.5,"width":0.5,"height":0.5}}],)"
      R"("mappings":[{"controlId":"a","outputs":["a"]},{"controlId":"lt","outputs":["lt"]},)"
      R"({"controlId":"l","outputs":["lx","ly"]}]})");
  return profile;
}

void check_snapshot(std::string_view text) {
  corvane::json::Value snapshot;
  try {
    snapshot = corvane::validate_snapshot(text, kNow);
  } catch (const corvane::ValueError&) {
    return;
  }
  if (!snapshot.is_object()) std::abort();
  try {
    corvane::make_profile(snapshot, base(), [](std::string_view, const corvane::json::Value&) {
      return std::optional<std::string>("fuzz_icon");
    });
  } catch (const corvane::ProfileError& e) {
    // Only the size of many long labels can break a generated profile.
    if (std::strcmp(e.what(), "Profile exceeds 60000 bytes.") != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const std::string decoded = corvane::decode_saved(input);
    if (decoded.size() > corvane::kSnapshotLimit) std::abort();
    check_snapshot(decoded);
  } catch (const corvane::ValueError&) {
  }
  check_snapshot(input);
  if (size <= corvane::kSnapshotLimit) {
    if (corvane::decode_saved(corvane::wow_fixture::saved_variables_text(input)) != input) std::abort();
  }
  return 0;
}
