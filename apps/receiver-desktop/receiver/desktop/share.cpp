#include "receiver/desktop/share.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kNoPublisher = "ChatGPT pairing is not in this build yet.";

// Until the run has a cloud publisher, both buttons say so on the cloud line. With one, `start`
// and `stop` of the publisher go here.
asio::awaitable<void> share_step(bool start, Signals* events, CloudPairing* cloud) {
  (void)start;
  if (!cloud) Q_EMIT events->cloud(QString::fromUtf8(kNoPublisher));
  co_return;
}

}  // namespace

Runtime::Operation sharing(bool start, Signals& events) {
  return [start, events = &events](ReceiverServer&, CloudPairing* cloud) { return share_step(start, events, cloud); };
}

}  // namespace corvane
