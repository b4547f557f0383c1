// Systems without a native gamepad backend: only the dry run is available there.
#if !defined(_WIN32) && !defined(__linux__)
#include "receiver/base/errors.hpp"
#include "receiver/output/output.hpp"

namespace corvane {

std::unique_ptr<Backend> native_output() {
  throw RuntimeFailure("Native output supports Windows and Linux; use --dry-run on macOS");
}

}  // namespace corvane
#endif
