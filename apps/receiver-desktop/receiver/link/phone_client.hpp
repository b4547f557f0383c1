// A phone's side of the protocol, for the self-test and the end-to-end tests: read an invitation
// link, connect with the certificate pin, say hello, and exchange JSON messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "receiver/base/json.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/link/udp_crypto.hpp"
#include "receiver/link/websocket.hpp"

namespace corvane {

class PhoneClient {
 public:
  // Opens the TLS WebSocket and checks the pin (ws::PinMismatch when the certificate differs).
  static boost::asio::awaitable<std::unique_ptr<PhoneClient>> connect(const std::string& host,
                                                                      std::uint16_t port,
                                                                      const std::string& path,
                                                                      const std::string& pin,
                                                                      ws::Settings settings = {});
  static boost::asio::awaitable<std::unique_ptr<PhoneClient>> connect(const InvitationLink& link,
                                                                      ws::Settings settings = {});

  // Sends one message as compact JSON.
  boost::asio::awaitable<void> send(const json::Value& message);
  // Sends raw text (for malformed frames in tests).
  boost::asio::awaitable<void> send_text(std::string text, ws::Frame kind = ws::Frame::text);
  // The next message from the receiver; nullopt once the receiver closed with 1000 or 1001, or
  // when nothing arrives within `timeout` seconds (nothing is lost then). ConnectionClosed for
  // any other close.
  boost::asio::awaitable<std::optional<json::Value>> receive(double timeout = 5);
  // The next message of `type`, skipping others; ValueError when none comes within `timeout`
  // seconds or the connection ends first.
  boost::asio::awaitable<json::Value> expect(std::string_view type, double timeout = 5);

  // `hello` with the invitation's one-time token, or with a reconnect token; returns `ready`.
  boost::asio::awaitable<json::Value> pair(const std::string& phone_id, const std::string& token,
                                           bool datagram = false);
  boost::asio::awaitable<json::Value> reconnect(const std::string& phone_id,
                                                const std::string& reconnect_token);

  // A neutral or given input frame with the next sequence number and the newest lease.
  boost::asio::awaitable<void> input(const json::Value& state);
  static json::Value neutral_state();

  // Tracks what the receiver handed out: the newest lease, the layout revision, the sequence.
  void observe(const json::Value& message);
  const std::string& lease() const { return lease_; }
  std::int64_t revision() const { return revision_; }
  std::int64_t next_seq() const { return seq_; }

  boost::asio::awaitable<void> close(std::uint16_t code = ws::kNormal);
  ws::Connection& connection() { return *connection_; }

 private:
  explicit PhoneClient(std::shared_ptr<ws::Connection> c) : connection_(std::move(c)) {}
  std::shared_ptr<ws::Connection> connection_;
  std::string lease_;
  std::int64_t revision_ = 0;
  std::int64_t seq_ = 0;
};

// The phone's side of the encrypted datagram path, from a `udp-offer`: a UDP socket towards the
// offered port, sealing with direction 1 and opening direction 2.
class PhoneDatagrams {
 public:
  // `offer` is the `udp-offer` message; ValueError when its port or key is unusable, OsError when
  // the socket cannot be opened.
  PhoneDatagrams(boost::asio::any_io_executor executor, const std::string& host, const json::Value& offer);

  // Seals the canonical JSON of `message` and sends it.
  void send(const json::Value& message);
  // Sends bytes as they stand (forged, replayed or malformed datagrams in tests).
  void send_raw(std::string_view datagram);
  // A sealed `input` with the given sequence, layout revision and lease.
  void input(std::int64_t seq, std::int64_t revision, const std::string& lease, const json::Value& state);
  // The next datagram from the receiver, opened; nullopt when none arrives within `timeout`
  // seconds. ValueError (DatagramError) when one does not open: the receiver never sends that.
  boost::asio::awaitable<std::optional<json::Value>> receive(double timeout = 5);

  DatagramCipher& cipher() { return cipher_; }
  const std::string& key() const { return key_; }
  boost::asio::ip::udp::endpoint target() const { return target_; }
  boost::asio::ip::udp::endpoint local() const { return socket_.local_endpoint(); }

 private:
  std::string key_;
  DatagramCipher cipher_;
  boost::asio::ip::udp::endpoint target_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace corvane
