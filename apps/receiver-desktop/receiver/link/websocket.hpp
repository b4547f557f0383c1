// TLS WebSocket transport: a narrow, non-template face over the WebSocket library, so that only one
// translation unit (websocket.cpp) instantiates the stream operations. Everything here runs on one
// event-loop thread; none of it is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "receiver/base/errors.hpp"

namespace corvane::ws {

namespace asio = boost::asio;

// Close codes the receiver uses or reports.
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kAbnormal = 1006;  // never sent: the transport ended without a close frame
inline constexpr std::uint16_t kPolicy = 1008;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kInternal = 1011;  // sent when a keepalive ping goes unanswered

struct Settings {
  std::size_t max_message = 65536;  // bytes of one incoming message
  std::size_t queue = 4;            // incoming messages held before reading stops
  double open_timeout = 5;          // TLS and WebSocket opening handshake, seconds
  double close_timeout = 1;         // closing handshake, seconds
  double ping_interval = 20;        // seconds between keepalive pings; 0 turns them off
  double ping_timeout = 5;          // seconds a ping may wait for its pong
  // Connections in their opening handshake (TLS and WebSocket) at once, and of those from one peer
  // address. A connection beyond either bound is closed as it is accepted, before any TLS state
  // exists, so a flood of half-open clients costs a bounded amount of memory; the bound per address
  // keeps one flooding host from taking every place.
  std::size_t max_handshakes = 64;
  std::size_t max_handshakes_per_address = 8;
};

enum class Frame { text, binary };

struct Message {
  std::string data;
  bool binary = false;
};

// The connection is closed (or was closed by the peer with a code other than 1000/1001, or died).
// code() is std::errc::connection_reset; close_code() is what the peer sent, or 1006.
class ConnectionClosed : public std::system_error {
 public:
  explicit ConnectionClosed(std::uint16_t close_code, const std::string& what = "Connection closed")
      : std::system_error(std::make_error_code(std::errc::connection_reset), what), close_code_(close_code) {}
  std::uint16_t close_code() const { return close_code_; }

 private:
  std::uint16_t close_code_;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The next message, in arrival order. nullopt once the peer closed normally (1000 or 1001) or
  // after our own close; throws ConnectionClosed when the connection ended any other way.
  virtual asio::awaitable<std::optional<Message>> read() = 0;
  // One frame (text unless told otherwise). Sends are serialised; each, waiting included, must
  // finish within `timeout` seconds, else the transport is torn down and TimeoutError raised.
  // ConnectionClosed when the connection is closed or closing.
  virtual asio::awaitable<void> send(std::string data, double timeout, Frame kind = Frame::text) = 0;
  // Closing handshake with `code`, bounded by the close time-out; afterwards the transport is down.
  // Does nothing on a connection that is already closed or closing. Never throws.
  virtual asio::awaitable<void> close(std::uint16_t code) = 0;
  // Starts close(code) without waiting for it.
  virtual void close_later(std::uint16_t code) = 0;
  // Tears the transport down at once.
  virtual void abort() = 0;

  virtual bool is_open() const = 0;
  // The request target of the opening handshake (path and query), as the client sent it.
  virtual const std::string& target() const = 0;
  virtual asio::ip::tcp::endpoint local_endpoint() const = 0;
  virtual asio::ip::tcp::endpoint remote_endpoint() const = 0;
  // The connection's close code: the first close frame either side sent (1006 when the transport
  // died without one); nullopt while open.
  virtual std::optional<std::uint16_t> close_code() const = 0;
};

// connection.read(), bounded: TimeoutError when no message (nor the end) arrives within `seconds`.
// Nothing is consumed when it times out.
asio::awaitable<std::optional<Message>> read_within(Connection& connection, double seconds);

// The listening side: accepts TLS WebSocket connections on one address and hands each, once its
// opening handshake succeeded, to the handler. Pimpl keeps the stream type out of this header.
// An upgrade request whose Sec-WebSocket-Key is not 16 bytes in base64 is answered with 400.
class Server {
 public:
  using Handler = std::function<asio::awaitable<void>(std::shared_ptr<Connection>)>;

  Server(asio::any_io_executor executor, asio::ssl::context& tls, Handler handler, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (port 0: the system chooses); returns the bound port. Raises
  // std::system_error when the address cannot be bound.
  std::uint16_t listen(const std::string& host, std::uint16_t port);
  // Stops accepting, closes every remaining connection with 1001 and waits until every handler
  // has returned.
  asio::awaitable<void> close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The server's certificate is not the one the pin names (a validation failure of its own kind, so
// that no other failure of a connection attempt is taken for it).
class PinMismatch : public ValueError {
 public:
  using ValueError::ValueError;
};

struct ClientOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string target = "/controller";
  // SHA-256 of the server certificate's DER encoding, 64 lowercase hex digits. The connection is
  // refused (PinMismatch) before any WebSocket byte is sent when the certificate differs.
  std::string pin;
  Settings settings = {};
};

// Opens a TLS WebSocket connection and checks the certificate pin; bounded by the open time-out.
asio::awaitable<std::shared_ptr<Connection>> connect(ClientOptions options);

}  // namespace corvane::ws
