// The encrypted datagram endpoint of one paired connection: a UDP socket on the connection's local
// address, a fresh key handed to the phone inside the pinned TLS connection, and the input path
// into the connection's session. Runs on the event-loop thread only (like the session), so it has
// no lock.
//
// Only the holder of the key can bind the endpoint (with an authenticated `probe`), and once bound
// only datagrams from that address and port are even looked at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/link/session.hpp"
#include "receiver/link/udp_crypto.hpp"

namespace corvane {

class DatagramInput : public std::enable_shared_from_this<DatagramInput> {
 public:
  using udp = boost::asio::ip::udp;
  // Called once when datagram input ends by a failure (of the session's handling, a send, or the
  // socket); the endpoint is closed already.
  using FailureCallback = std::function<void()>;

  // Opens a UDP socket on `host` and a port the system chooses, with a new key, and starts
  // receiving. OsError when the socket cannot be opened; RuntimeFailure when no secure random key
  // can be made.
  static std::shared_ptr<DatagramInput> create(boost::asio::any_io_executor executor,
                                               const boost::asio::ip::address& host,
                                               std::shared_ptr<Session> session, FailureCallback on_failure,
                                               Clock clock = monotonic);
  ~DatagramInput();
  DatagramInput(const DatagramInput&) = delete;
  DatagramInput& operator=(const DatagramInput&) = delete;

  std::uint16_t port() const { return port_; }
  // The raw 32-byte key, for `udp-offer` only.
  const std::string& key() const { return key_; }

  // Seals the message's canonical JSON and sends it to the bound phone; nothing while closed or
  // unbound. A sealing or OS failure closes the endpoint and calls the failure callback.
  void send(const json::Value& message);
  // Stops datagram input for good; a second call does nothing.
  void close();

  bool closed() const { return closed_; }
  const std::optional<udp::endpoint>& endpoint() const { return endpoint_; }
  // Authenticated datagrams counted in the current rate window.
  std::size_t window_count() const { return rate_.count(); }

  // One datagram from `source`, as the socket delivers it (public so that tests can feed it).
  void arrived(std::string_view datagram, const udp::endpoint& source);

 private:
  DatagramInput(boost::asio::any_io_executor executor, std::shared_ptr<Session> session, FailureCallback on_failure,
                Clock clock);
  void receive();
  void fail();

  udp::socket socket_;
  std::shared_ptr<Session> session_;
  FailureCallback on_failure_;
  std::string key_;
  DatagramCipher cipher_;
  DatagramRate rate_;
  std::uint16_t port_ = 0;
  std::optional<udp::endpoint> endpoint_;
  bool closed_ = false;
  // One read at a time; larger than any valid datagram, so an oversized one is seen as such.
  std::array<char, 2048> buffer_{};
  udp::endpoint source_;
};

}  // namespace corvane
