#include <csignal>

#include "receiver/app/run_platform.hpp"

namespace corvane::platform {

namespace {
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
}  // namespace

std::span<const int> stop_signals() { return kStopSignals; }

struct SavedSignalHandlers::Saved {
  struct sigaction previous[std::size(kStopSignals)] {};
};

SavedSignalHandlers::SavedSignalHandlers() : saved_(std::make_unique<Saved>()) {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], nullptr, &saved_->previous[i]);
}

SavedSignalHandlers::~SavedSignalHandlers() = default;

void SavedSignalHandlers::restore() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &saved_->previous[i], nullptr);
}

}  // namespace corvane::platform
