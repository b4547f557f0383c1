#include "receiver/base/worker.hpp"

#include "receiver/base/thread_name.hpp"

namespace corvane {

Worker::Worker(std::string name) : guard_(io_.get_executor()) {
  thread_ = std::thread([this, name = std::move(name)] {
    name_this_thread(name.c_str());
    try {
      io_.run();
    } catch (...) {
      // Jobs carry their own failures back to the loop; nothing else may end the process here.
    }
  });
}

Worker::~Worker() {
  shutdown();
}

void Worker::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // The running job finishes; the queued ones answer "Receiver is stopping" and the thread ends
  // once the queue is empty.
  guard_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane
