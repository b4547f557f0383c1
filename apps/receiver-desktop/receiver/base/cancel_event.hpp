// A thread-safe one-way event, to tell work on another thread to stop: the session sets it on every
// pause, the chat worker waits on it, the window may set it on system suspend.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane {

class CancelEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_.store(true);
    }
    cv_.notify_all();
  }
  bool is_set() const { return set_.load(); }
  // Waits at most `seconds`; true when the event is set.
  bool wait_for(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_.load(); });
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace corvane
