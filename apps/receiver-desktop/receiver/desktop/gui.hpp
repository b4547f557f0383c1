// The window module's two entry points (exported to main through receiver/app/window_module.hpp).
#pragma once

#include <filesystem>

#include "receiver/app/args.hpp"
#include "receiver/base/json.hpp"

namespace corvane {

// The windowed mode: the window, the tray and the network thread, until the user quits. Returns the
// application's exit code. Fails with RuntimeFailure desktop_platform::kNoDisplay when no display
// can be opened.
int run_gui(Args& args, json::Object& settings);

// The hidden window test: shows the window once with a synthetic invitation, saves a screenshot
// at `path` (format from the extension) and prints "PASS: desktop pairing window and QR
// rendering". Fails with RuntimeFailure "Could not save desktop UI screenshot" (no PASS line).
void smoke(Args& args, const std::filesystem::path& path);

inline constexpr const char* kSmokePass = "PASS: desktop pairing window and QR rendering";
inline constexpr const char* kScreenshotFailed = "Could not save desktop UI screenshot";

}  // namespace corvane
