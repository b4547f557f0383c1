#include "receiver/link/datagram.hpp"

#include <openssl/crypto.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "receiver/base/errors.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/base/failures.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The key is made before the cipher that copies it, and never leaves this object but in the offer.
std::string fresh_key() { return random_bytes(kDatagramKeySize); }

}  // namespace

DatagramInput::DatagramInput(asio::any_io_executor executor, std::shared_ptr<Session> session,
                             FailureCallback on_failure, Clock clock)
    : socket_(executor),
      session_(std::move(session)),
      on_failure_(std::move(on_failure)),
      key_(fresh_key()),
      cipher_(key_, DatagramCipher::Side::receiver),
      rate_(std::move(clock)) {}

DatagramInput::~DatagramInput() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::shared_ptr<DatagramInput> DatagramInput::create(asio::any_io_executor executor, const asio::ip::address& host,
                                                     std::shared_ptr<Session> session, FailureCallback on_failure,
                                                     Clock clock) {
  std::shared_ptr<DatagramInput> input(
      new DatagramInput(std::move(executor), std::move(session), std::move(on_failure), std::move(clock)));
  boost::system::error_code ec;
  input->socket_.open(host.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) input->socket_.bind(udp::endpoint(host, 0), ec);
  // Sends never wait on the loop thread: a full send buffer loses the datagram, as the network may.
  if (!ec) input->socket_.non_blocking(true, ec);
  udp::endpoint bound;
  if (!ec) bound = input->socket_.local_endpoint(ec);
  if (ec) throw OsError(ec, "The datagram endpoint could not be opened");
  input->port_ = bound.port();
  input->receive();
  return input;
}

void DatagramInput::receive() {
  socket_.async_receive_from(
      asio::buffer(buffer_), source_,
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
        if (self->closed_) return;
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
          // An ICMP report that an earlier datagram found no socket at its destination, which some
          // systems hand to the next receive (Windows always). The socket itself is fine, and anyone
          // on the path can forge such a report, so it must not end the connection.
        } else if (ec == asio::error::message_size) {
          // Larger than the buffer (some systems report it): an oversized datagram, counted and
          // dropped like one.
          self->arrived(std::string_view(self->buffer_.data(), self->buffer_.size()), self->source_);
        } else if (ec) {
          self->fail();
          return;
        } else {
          self->arrived(std::string_view(self->buffer_.data(), size), self->source_);
        }
        if (!self->closed_) self->receive();
      });
}

void DatagramInput::arrived(std::string_view datagram, const udp::endpoint& source) {
  // 1. Once bound, nothing from elsewhere is looked at, nor counted.
  if (closed_ || (endpoint_ && source != *endpoint_)) return;
  // 2. Opened before it is counted: only the key holder's datagrams count toward the rate window,
  //    so a flood of forged ones (even from the bound phone's own address and port) cannot crowd
  //    the phone's out. Each forged one costs one failed decryption, about a microsecond.
  // Size, direction, replay and tag failures are silent: they could come from anyone.
  const std::optional<std::string> plaintext = cipher_.try_open(datagram);
  if (!plaintext) return;
  // 3.
  if (!rate_.admit(endpoint_.has_value())) return;
  json::Value message;
  try {
    message = json::load_json(*plaintext);
  } catch (const ValueError& e) {  // JSON, text encoding, nesting
    absorbed("datagram", e.what());
    return;
  }
  if (!message.is_object()) return;
  const json::Value* type_value = message.find("type");
  const std::string type = type_value && type_value->is_string() ? type_value->as_string() : std::string();
  // 4. Only an authenticated probe binds, to its source, for the rest of the connection.
  if (!endpoint_) {
    if (type != "probe") return;
    endpoint_ = source;
  }
  // 5.
  if (type == "probe") {
    send(messages::udp_ready());
    return;
  }
  // 6.
  if (type == "input") {
    Messages replies;
    // Protocol and state failures, lease overflow, an output failure: datagram input ends.
    if (absorb("datagram input", [&] { replies = session_->handle(message, true); })) {
      fail();
      return;
    }
    for (const json::Value& reply : replies) {
      send(reply);
      if (closed_) return;
    }
  }
  // 7. Anything else: dropped.
}

void DatagramInput::send(const json::Value& message) {
  if (closed_ || !endpoint_) return;
  std::string datagram;
  // Too long, counter exhausted, not encodable, the cipher failing: datagram input ends.
  if (absorb("datagram reply", [&] { datagram = cipher_.seal(json::encoded(message)); })) {
    fail();
    return;
  }
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(datagram), *endpoint_, 0, ec);
  if (ec && ec != asio::error::would_block) fail();
}

void DatagramInput::fail() {
  if (closed_) return;
  close();
  if (on_failure_) on_failure_();
}

void DatagramInput::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace corvane
