// Arbitrary bytes through the strict reader, the profile check and the cloud id. Only validation
// failures may escape; an accepted profile must come back equal and encode within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/profiles/profiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  json::Value value;
  try {
    value = json::load_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ValueError&) {
    return 0;
  }
  // A document may be a profile, or {"profile": …, "source": …} as in an adoption request.
  const json::Value* profile = value.find("profile");
  const json::Value& candidate = profile ? *profile : value;
  try {
    const json::Value checked = validate_profile(candidate);
    if (!(checked == candidate) || json::encoded(checked).size() > 60000 || !is_slug(*checked.find("id"))) {
      std::abort();
    }
  } catch (const ValueError&) {
  }
  if (const json::Value* source = value.find("source")) {
    try {
      const std::string id = cloud_id(*source, candidate);
      if (id.size() != 46 || !is_slug(json::Value(id))) std::abort();
    } catch (const ValueError&) {
    }
  }
  return 0;
}
