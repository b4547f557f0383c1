#include <csignal>

#include "receiver/app/run_platform.hpp"

namespace corvane::platform {

namespace {
// SIGBREAK is Ctrl+Break; the C runtime raises SIGINT for Ctrl+C. Windows sends no SIGTERM, but a
// program of ours may raise it.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGBREAK};
using Handler = void (*)(int);
}  // namespace

std::span<const int> stop_signals() { return kStopSignals; }

struct SavedSignalHandlers::Saved {
  Handler previous[std::size(kStopSignals)] {};
};

// The C runtime can only read a handler by replacing it: each is read and set back at once.
SavedSignalHandlers::SavedSignalHandlers() : saved_(std::make_unique<Saved>()) {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    const Handler previous = std::signal(kStopSignals[i], SIG_DFL);
    saved_->previous[i] = previous == SIG_ERR ? SIG_DFL : previous;
    std::signal(kStopSignals[i], saved_->previous[i]);
  }
}

SavedSignalHandlers::~SavedSignalHandlers() = default;

void SavedSignalHandlers::restore() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) std::signal(kStopSignals[i], saved_->previous[i]);
}

}  // namespace corvane::platform
