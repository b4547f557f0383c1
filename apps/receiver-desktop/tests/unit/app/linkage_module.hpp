// What the stand-in window module reports of the core it was linked against.
#pragma once

#include <filesystem>

namespace corvane::testing {

struct CoreView {
  const void* null_member = nullptr;               // the address json::Value::member answers for an absent key
  std::filesystem::path builtins;                  // builtin_profiles_path(), process-wide state of the core
  void (*load_json)() = nullptr;                   // the core function the module calls, as it resolved it
};

using ViewEntry = void (*)(CoreView& view);
inline constexpr const char* kViewSymbol = "corvane_linkage_view";

}  // namespace corvane::testing
