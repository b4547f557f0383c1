// The entry points of the separately loaded window library (libcorvane-gui.so / libcorvane-gui.dll).
// The executable links no window toolkit: main loads the library only for the windowed mode and the
// window test, and looks these two symbols up by their unmangled names.
#pragma once

#include <filesystem>

#include "receiver/app/args.hpp"
#include "receiver/base/json.hpp"

extern "C" {

// The windowed mode: `settings` is the object read from settings.json, already applied to `args`.
// Returns the application's exit code.
int corvane_run_gui(corvane::Args& args, corvane::json::Object& settings);

// The hidden window test: renders the window once and saves a screenshot at `path`.
void corvane_smoke(corvane::Args& args, const std::filesystem::path& path);
}

namespace corvane {

inline constexpr const char* kRunGuiSymbol = "corvane_run_gui";
inline constexpr const char* kSmokeSymbol = "corvane_smoke";

using WindowEntry = void (*)();

// Loads the window library that sits beside the executable (once per process) and returns the named
// entry point, to be cast to its declared type. Fails with RuntimeFailure when the library or the
// symbol cannot be loaded.
WindowEntry window_symbol(const char* name);

}  // namespace corvane
