// Systems without a native gamepad backend: only the dry run is available there, and with no native
// controller there is nothing to probe either.
#include "receiver/base/errors.hpp"
#include "receiver/output/native_probe.hpp"
#include "receiver/output/output.hpp"

namespace corvane {

namespace {
constexpr const char* kUnsupported = "Native output supports Windows and Linux; use --dry-run on macOS";
}

std::unique_ptr<Backend> native_output() { throw RuntimeFailure(kUnsupported); }

std::unique_ptr<GamepadProbe> native_probe(Backend&) { throw RuntimeFailure(kUnsupported); }

}  // namespace corvane
