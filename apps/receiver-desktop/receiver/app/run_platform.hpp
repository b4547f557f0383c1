// What a headless run's stop signals differ in by system.
#pragma once

#include <memory>
#include <span>

namespace corvane::platform {

// The signals that stop a headless run: Ctrl+C, and what a service manager or the console sends.
std::span<const int> stop_signals();

// The handlers installed for stop_signals() before the run, saved on construction and put back by
// restore() (asio's signal_set alone would leave the defaults in place of someone else's handlers).
class SavedSignalHandlers {
 public:
  SavedSignalHandlers();
  ~SavedSignalHandlers();
  SavedSignalHandlers(const SavedSignalHandlers&) = delete;
  SavedSignalHandlers& operator=(const SavedSignalHandlers&) = delete;
  void restore();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace corvane::platform
