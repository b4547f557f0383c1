#include "receiver/desktop/share.hpp"

#include "receiver/cloud/cloud_pairing.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kNoPublisher = "ChatGPT pairing is not available in this receiver.";

// On the run's loop, as a task of its own: the publisher's start (sign-in and sharing go on as its
// tasks and report on the cloud line) or its stop.
asio::awaitable<void> share_step(bool start, Signals* events, CloudPairing* cloud) {
  if (!cloud) {
    Q_EMIT events->cloud(QString::fromUtf8(kNoPublisher));
  } else if (start) {
    cloud->start();
  } else {
    co_await cloud->stop();
  }
}

}  // namespace

Runtime::Operation sharing(bool start, Signals& events) {
  return [start, events = &events](ReceiverServer&, CloudPairing* cloud) { return share_step(start, events, cloud); };
}

}  // namespace corvane
