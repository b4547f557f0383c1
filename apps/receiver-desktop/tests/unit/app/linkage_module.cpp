// A stand-in for the window module, built the way the real one is (a MODULE linked against the shared
// core) and named like it, so that the core's own loader finds it beside the test executables. When
// CORVANE_MODULE_MARK names a file, loading the module appends a line to it: a test can then tell
// which modes of the real executable load the window module.
#include <cstdio>
#include <cstdlib>

#include "receiver/app/window_module.hpp"
#include "receiver/base/json.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "unit/app/linkage_module.hpp"

namespace {

void mark(const char* what) {
  const char* file = std::getenv("CORVANE_MODULE_MARK");
  if (!file) return;
  if (std::FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%s\n", what);
    std::fclose(out);
  }
}

[[gnu::constructor]] void loaded() { mark("loaded"); }

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void corvane_linkage_view(corvane::testing::CoreView& view) {
  view.null_member = &corvane::json::Value().member("absent");
  view.builtins = corvane::builtin_profiles_path();
  view.load_json = reinterpret_cast<void (*)()>(&corvane::json::load_json);
}

int corvane_run_gui(corvane::Args&, corvane::json::Object&) {
  mark("run_gui");
  return 0;
}

void corvane_smoke(corvane::Args&, const std::filesystem::path&) { mark("smoke"); }
}
