// The only translation unit that instantiates the WebSocket stream operations (server and client
// share one stream type, so each operation is instantiated once). Keep it that way: this file is
// by far the slowest of the build.
#include "receiver/link/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "receiver/base/crypto.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/base/memory.hpp"

namespace corvane::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

using Stream = websocket::stream<ssl::stream<tcp::socket>>;

// Runs `on_expiry` unless destroyed within `s` seconds.
class ScopedTimeout {
 public:
  ScopedTimeout(asio::any_io_executor ex, double s, std::function<void()> on_expiry) : timer_(ex, loop::seconds(s)) {
    timer_.async_wait([live = live_, fired = fired_, f = std::move(on_expiry)](error_code ec) {
      if (!ec && *live) {
        *fired = true;
        f();
      }
    });
  }
  ~ScopedTimeout() {
    *live_ = false;
    timer_.cancel();
  }
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
  std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

// One coroutine waiting for the reader, resumed in place by notify(): handing a message over costs
// no extra round of the event loop (a timer's cancel would queue the waiter behind the next poll).
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~Wakeup() {
    if (slot_.is_connected()) slot_.clear();
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Returns after the next notify(); std::system_error operation_canceled when the waiter is
  // cancelled. One waiter at a time.
  asio::awaitable<void> wait() {
    auto [ec] = co_await asio::async_initiate<decltype(kToken), void(error_code)>(
        [this](auto handler) { start(std::move(handler)); }, kToken);
    if (ec) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  }

  void notify() {
    if (!waiter_) return;
    if (slot_.is_connected()) slot_.clear();
    slot_ = {};
    auto waiter = std::move(waiter_);
    waiter->complete(error_code{});
  }

 private:
  template <typename Handler>
  void start(Handler handler) {
    slot_ = asio::get_associated_cancellation_slot(handler);
    waiter_ = std::make_unique<WaiterOf<Handler>>(std::move(handler));
    if (!slot_.is_connected()) return;
    slot_.assign([this](asio::cancellation_type) {
      // Completed through the loop: the canceller is still inside its own cancellation call.
      slot_ = {};
      asio::post(executor_, [waiter = std::move(waiter_)]() mutable {
        if (waiter) waiter->complete(error_code(asio::error::operation_aborted));
      });
    });
  }

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(error_code ec) = 0;
  };
  template <typename Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void complete(error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };

  asio::any_io_executor executor_;
  std::unique_ptr<Waiter> waiter_;
  asio::cancellation_slot slot_;
};

// One connection's state. Its coroutines (reader, pinger) keep it alive; the Handle given to the
// application tears it down when dropped, which ends them.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(tcp::socket socket, ssl::context& tls, Settings settings, std::shared_ptr<ssl::context> owned = {})
      : owned_tls_(std::move(owned)),
        ws_(std::move(socket), tls),
        settings_(settings),
        data_(ws_.get_executor()),
        space_(ws_.get_executor()),
        writer_(ws_.get_executor()),
        closed_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        send_timer_(ws_.get_executor()) {
    ws_.read_message_max(settings_.max_message);
    ws_.auto_fragment(false);
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    deflate.client_enable = false;
    ws_.set_option(deflate);
    set_handshake_timeout(settings_.open_timeout);
  }

  Stream& ws() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
  asio::any_io_executor executor() { return ws_.get_executor(); }
  const Settings& settings() const { return settings_; }

  void set_handshake_timeout(double s) {
    websocket::stream_base::timeout t;
    t.handshake_timeout = loop::seconds(s);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  // After the opening handshake: remember the endpoints and start reading and pinging.
  void start(std::string target) {
    target_ = std::move(target);
    error_code ec;
    local_ = socket().local_endpoint(ec);
    remote_ = socket().remote_endpoint(ec);
    started_ = true;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        pong_ = true;
        ping_timer_.cancel();
      }
    });
    auto self = shared_from_this();
    asio::co_spawn(executor(), reader(self), asio::detached);
    if (settings_.ping_interval > 0) asio::co_spawn(executor(), pinger(self), asio::detached);
  }

  asio::awaitable<std::optional<Message>> read() {
    for (;;) {
      if (!queue_.empty()) {
        Message m = std::move(queue_.front());
        queue_.pop_front();
        space_.notify();
        co_return m;
      }
      if (ended_) {
        if (code_ == kNormal || code_ == kGoingAway) co_return std::nullopt;
        throw ConnectionClosed(code_);
      }
      co_await data_.wait();
    }
  }

  asio::awaitable<void> send(std::string text, double timeout, Frame kind) {
    if (!usable()) throw ConnectionClosed(code_or_abnormal());
    PendingSend mine{asio::steady_timer::clock_type::now() + loop::seconds(timeout)};
    sends_.push_back(&mine);
    struct Done {
      std::weak_ptr<Core> core;
      PendingSend* mine;
      ~Done() {
        if (auto c = core.lock()) std::erase(c->sends_, mine);
      }
    } done{weak_from_this(), &mine};
    watch_send(mine.due);
    while (writing_) {
      co_await writer_.wait();
      if (mine.late) throw TimeoutError("Send timed out");
      if (!usable()) throw ConnectionClosed(code_or_abnormal());
    }
    writing_ = true;
    ws_.text(kind == Frame::text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kToken);
    (void)n;
    writing_ = false;
    writer_.notify();
    if (mine.late) throw TimeoutError("Send timed out");
    if (ec) {
      abort();
      throw ConnectionClosed(code_or_abnormal());
    }
  }

  asio::awaitable<void> close(std::uint16_t code) {
    if (!started_ || down_) co_return;
    if (closing_) {
      // Someone else is closing: wait for that to finish.
      while (!down_) co_await closed_.wait();
      co_return;
    }
    closing_ = true;
    if (!code_) code_ = code;
    std::weak_ptr<Core> weak = weak_from_this();
    ScopedTimeout alarm(executor(), settings_.close_timeout, [weak] {
      if (auto self = weak.lock()) self->abort();
    });
    set_handshake_timeout(settings_.close_timeout);
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code), kToken);
    (void)ec;
    abort();
  }

  void close_later(std::uint16_t code) {
    asio::co_spawn(executor(), close_detached(shared_from_this(), code), asio::detached);
  }

  // Idempotent; the reader notices the closed socket and ends the message stream.
  void abort() {
    if (down_) return;
    down_ = true;
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    ping_timer_.cancel();
    send_timer_.cancel();
    send_timer_armed_ = false;
    ++send_round_;
    writer_.notify();
    space_.notify();
    closed_.notify();
  }

  bool is_open() const { return started_ && !down_ && !closing_; }
  const std::string& target() const { return target_; }
  tcp::endpoint local() const { return local_; }
  tcp::endpoint remote() const { return remote_; }
  std::optional<std::uint16_t> close_code() const {
    if (!down_ && !ended_) return std::nullopt;
    return code_or_abnormal();
  }

 private:
  bool usable() const { return started_ && !down_ && !closing_ && !ended_; }
  std::uint16_t code_or_abnormal() const { return code_ ? code_ : kAbnormal; }

  // No more messages: the waiting reader, if any, resumes once the transport state is final.
  void finish(std::uint16_t code) {
    if (!code_) code_ = code;
    ended_ = true;
  }

  // One timer watches every send in progress: it is armed for the earliest deadline and, when it
  // fires, tears the transport down if a send is past its own, else moves on to the next one. A
  // send that finds it armed early enough leaves it alone, so a stream of sends costs a timer
  // event per time-out period rather than an arm and a cancel each.
  void watch_send(asio::steady_timer::time_point due) {
    if (send_timer_armed_ && send_timer_.expiry() <= due) return;
    send_timer_armed_ = true;
    send_timer_.expires_at(due);
    send_timer_.async_wait([weak = weak_from_this(), round = ++send_round_](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || round != self->send_round_) return;
      self->send_deadline();
    });
  }

  void send_deadline() {
    send_timer_armed_ = false;
    const auto now = asio::steady_timer::clock_type::now();
    std::optional<asio::steady_timer::time_point> next;
    bool late = false;
    for (PendingSend* s : sends_) {
      if (s->due <= now) {
        s->late = true;
        late = true;
      } else if (!next || s->due < *next) {
        next = s->due;
      }
    }
    if (late)
      abort();
    else if (next)
      watch_send(*next);
  }

  static asio::awaitable<void> close_detached(std::shared_ptr<Core> self, std::uint16_t code) {
    co_await self->close(code);
  }

  static asio::awaitable<void> reader(std::shared_ptr<Core> self) {
    Core& c = *self;
    beast::flat_buffer buffer;  // kept across messages: its storage is reused
    for (;;) {
      while (c.queue_.size() >= c.settings_.queue && !c.down_) {
        try {
          co_await c.space_.wait();
        } catch (const std::system_error&) {
          break;
        }
      }
      if (c.down_) break;
      auto [ec, n] = co_await c.ws_.async_read(buffer, kToken);
      (void)n;
      if (ec) {
        std::uint16_t code = kAbnormal;
        if (ec == websocket::error::closed && c.ws_.reason().code != websocket::close_code::none)
          code = static_cast<std::uint16_t>(c.ws_.reason().code);
        else if (ec == websocket::error::message_too_big)
          code = kTooBig;
        c.finish(code);
        // The peer's close was answered by the stream itself; either way the transport is done.
        if (!c.closing_) c.abort();
        c.data_.notify();
        co_return;
      }
      c.queue_.push_back(Message{beast::buffers_to_string(buffer.data()), !c.ws_.got_text()});
      buffer.consume(buffer.size());
      c.data_.notify();
    }
    c.finish(kAbnormal);
    c.data_.notify();
  }

  static asio::awaitable<void> pinger(std::shared_ptr<Core> self) {
    Core& c = *self;
    while (c.usable()) {
      c.ping_timer_.expires_after(loop::seconds(c.settings_.ping_interval));
      co_await c.ping_timer_.async_wait(kToken);
      if (!c.usable()) break;
      c.pong_ = false;
      auto [ec] = co_await c.ws_.async_ping({}, kToken);
      if (ec || !c.usable()) break;
      c.ping_timer_.expires_after(loop::seconds(c.settings_.ping_timeout));
      co_await c.ping_timer_.async_wait(kToken);
      if (!c.usable()) break;
      if (!c.pong_) {
        co_await c.close(kInternal);
        break;
      }
    }
  }

  std::shared_ptr<ssl::context> owned_tls_;  // the client's own context; before ws_ on purpose
  Stream ws_;
  Settings settings_;
  std::string target_;
  tcp::endpoint local_, remote_;
  struct PendingSend {
    asio::steady_timer::time_point due;
    bool late = false;  // its deadline passed: the transport was torn down for it
  };

  std::deque<Message> queue_;
  Wakeup data_;          // a message arrived or the reading ended
  loop::Signal space_;   // the queue has room again, or the transport is down
  loop::Signal writer_;  // the writer slot is free, or the transport is down
  loop::Signal closed_;  // the transport went down
  asio::steady_timer ping_timer_;
  asio::steady_timer send_timer_;       // the earliest deadline of the sends in progress
  std::vector<PendingSend*> sends_;     // sends in progress or waiting for their turn
  std::uint64_t send_round_ = 0;        // tells the current arming of send_timer_ from stale ones
  bool send_timer_armed_ = false;
  bool started_ = false;  // opening handshake done
  bool down_ = false;     // transport torn down
  bool closing_ = false;  // our closing handshake started
  bool ended_ = false;    // no more messages will arrive
  bool writing_ = false;
  bool pong_ = false;
  std::uint16_t code_ = 0;
};

// What the application holds. Dropping the last handle tears the transport down.
class Handle final : public Connection {
 public:
  explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Handle() override { core_->abort(); }
  asio::awaitable<std::optional<Message>> read() override { return core_->read(); }
  asio::awaitable<void> send(std::string data, double timeout, Frame kind) override {
    return core_->send(std::move(data), timeout, kind);
  }
  asio::awaitable<void> close(std::uint16_t code) override { return core_->close(code); }
  void close_later(std::uint16_t code) override { core_->close_later(code); }
  void abort() override { core_->abort(); }
  bool is_open() const override { return core_->is_open(); }
  const std::string& target() const override { return core_->target(); }
  tcp::endpoint local_endpoint() const override { return core_->local(); }
  tcp::endpoint remote_endpoint() const override { return core_->remote(); }
  std::optional<std::uint16_t> close_code() const override { return core_->close_code(); }

 private:
  std::shared_ptr<Core> core_;
};

// The key is 16 random bytes in base64 (RFC 6455): 24 characters, the last two "=".
bool valid_websocket_key(beast::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

// Handshakes that ended since memory was last given back; after a burst of at least this many,
// the free memory goes back to the system once no handshake is left.
constexpr std::size_t kTrimAfterHandshakes = 32;

}  // namespace

// ---- Server ----------------------------------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, ssl::context& ctx, Handler h, Settings s)
      : executor(ex), acceptor(ex), tls(ctx), handler(std::move(h)), settings(s), idle(ex) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  ssl::context& tls;
  Handler handler;
  Settings settings;
  bool closing = false;
  std::size_t active = 0;  // connections from accept to the end of their handler
  std::size_t opening = 0;  // of those, still in their opening handshake
  std::map<asio::ip::address, std::size_t> opening_from;
  std::size_t ended_since_trim = 0;
  std::set<tcp::socket*> waiting;  // accepted, the client has not sent a byte yet
  std::set<std::shared_ptr<Core>> handshaking;
  std::set<std::shared_ptr<Handle>> serving;
  loop::Signal idle;

  // Counts a new connection into the opening handshake, or says it is beyond a bound.
  bool admit_opening(const asio::ip::address& peer) {
    std::size_t& from = opening_from[peer];
    if (opening >= settings.max_handshakes || from >= settings.max_handshakes_per_address) {
      if (from == 0) opening_from.erase(peer);
      return false;
    }
    ++from;
    ++opening;
    return true;
  }

  void opening_ended(const asio::ip::address& peer) {
    if (auto it = opening_from.find(peer); it != opening_from.end() && --it->second == 0) opening_from.erase(it);
    --opening;
    if (++ended_since_trim >= kTrimAfterHandshakes && opening == 0) {
      release_free_memory();
      ended_since_trim = 0;
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    while (!self->closing) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kToken);
      if (self->closing || ec == asio::error::operation_aborted) break;
      if (ec) {
        // Out of descriptors and the like: try again shortly instead of spinning.
        asio::steady_timer pause(self->executor, loop::seconds(0.05));
        co_await pause.async_wait(kToken);
        continue;
      }
      error_code peer_ec;
      const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
      if (peer_ec || !self->admit_opening(peer.address())) {
        socket.close(peer_ec);
        continue;
      }
      // Frames are small and latency-bound: never hold one back to coalesce it with the next.
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      ++self->active;
      asio::co_spawn(self->executor, serve(self, std::move(socket), peer.address()), asio::detached);
    }
  }

  // The opening handshake, bounded by the open time-out: TLS, the upgrade request, the answer. The
  // TLS state is made only once the client has sent something, so a silent connection costs no
  // more than its socket. True when the connection is open for the handler.
  static asio::awaitable<bool> open(std::shared_ptr<Impl> self, tcp::socket& socket, std::shared_ptr<Core>& core,
                                    std::string& target) {
    ScopedTimeout alarm(self->executor, self->settings.open_timeout, [&socket, &core] {
      error_code ignored;
      if (core)
        core->abort();
      else
        socket.close(ignored);
    });
    self->waiting.insert(&socket);
    auto [ec0] = co_await socket.async_wait(tcp::socket::wait_read, kToken);
    self->waiting.erase(&socket);
    if (ec0 || alarm.fired() || self->closing) co_return false;
    core = std::make_shared<Core>(std::move(socket), self->tls, self->settings);
    self->handshaking.insert(core);
    auto [ec1] = co_await core->ws().next_layer().async_handshake(ssl::stream_base::server, kToken);
    if (ec1 || self->closing) co_return false;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [ec2, n] = co_await http::async_read(core->ws().next_layer(), buffer, request, kToken);
    (void)n;
    if (ec2 || !websocket::is_upgrade(request) || self->closing) co_return false;
    if (!valid_websocket_key(request[http::field::sec_websocket_key])) {
      http::response<http::string_body> refusal{http::status::bad_request, request.version()};
      refusal.set(http::field::content_type, "text/plain");
      refusal.keep_alive(false);
      refusal.body() = "Invalid Sec-WebSocket-Key";
      refusal.prepare_payload();
      auto [ec3, m] = co_await http::async_write(core->ws().next_layer(), refusal, kToken);
      (void)ec3;
      (void)m;
      co_return false;
    }
    target = std::string(request.target());
    auto [ec4] = co_await core->ws().async_accept(request, kToken);
    co_return !ec4 && !alarm.fired() && !self->closing;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket, asio::ip::address peer) {
    std::shared_ptr<Core> core;
    std::string target;
    const bool ok = co_await open(self, socket, core, target);
    if (core) self->handshaking.erase(core);
    self->opening_ended(peer);
    if (ok) {
      core->start(std::move(target));
      auto handle = std::make_shared<Handle>(core);
      self->serving.insert(handle);
      try {
        co_await self->handler(handle);
      } catch (...) {
        // The handler deals with its own failures; whatever escapes only ends this connection.
      }
      co_await handle->close(kNormal);
      self->serving.erase(handle);
    } else if (core) {
      core->abort();
    } else {
      error_code ignored;
      socket.close(ignored);
    }
    --self->active;
    self->idle.notify();
  }
};

Server::Server(asio::any_io_executor executor, ssl::context& tls, Handler handler, Settings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), tls, std::move(handler), settings)) {}

Server::~Server() {
  error_code ec;
  impl_->closing = true;
  impl_->acceptor.close(ec);
}

std::uint16_t Server::listen(const std::string& host, std::uint16_t port) {
  // Asio's failures leave the transport as std::system_error, the receiver's own family.
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(host, ec), port);
  auto& a = impl_->acceptor;
  if (!ec) a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = a.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    throw std::system_error(ec, "Cannot listen on " + host + " port " + std::to_string(port));
  }
  asio::co_spawn(impl_->executor, Impl::accept_loop(impl_), asio::detached);
  return bound.port();
}

asio::awaitable<void> Server::close() {
  auto self = impl_;
  self->closing = true;
  error_code ec;
  self->acceptor.close(ec);
  for (tcp::socket* socket : self->waiting) socket->close(ec);
  for (auto& core : self->handshaking) core->abort();
  // Close every serving connection at once; each close is bounded by the close time-out.
  for (auto& handle : self->serving) handle->close_later(kGoingAway);
  while (self->active > 0) co_await self->idle.wait();
}

// ---- Client ----------------------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<Connection>> connect(ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  // The certificate is self-signed: trust comes from the pin, checked below.
  tls->set_verify_mode(ssl::verify_none);
  auto core = std::make_shared<Core>(tcp::socket(ex), *tls, options.settings, tls);
  tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
  std::weak_ptr<Core> weak = core;
  ScopedTimeout alarm(ex, options.settings.open_timeout, [weak] {
    if (auto c = weak.lock()) c->abort();
  });
  auto fail = [&](error_code ec) {
    core->abort();
    if (alarm.fired()) throw TimeoutError("Connection timed out");
    throw std::system_error(ec);
  };
  auto [ec1] = co_await core->socket().async_connect(endpoint, kToken);
  if (ec1) fail(ec1);
  boost::system::error_code nodelay_ec;
  core->socket().set_option(tcp::no_delay(true), nodelay_ec);
  auto [ec2] = co_await core->ws().next_layer().async_handshake(ssl::stream_base::client, kToken);
  if (ec2) fail(ec2);
  X509* cert = SSL_get1_peer_certificate(core->ws().next_layer().native_handle());
  std::string fingerprint;
  if (cert) {
    unsigned char* der = nullptr;
    int size = i2d_X509(cert, &der);
    if (size > 0) fingerprint = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    X509_free(cert);
  }
  if (fingerprint.empty() || fingerprint != options.pin) {
    core->abort();
    throw PinMismatch("Receiver certificate does not match the pairing pin");
  }
  const std::string host = options.host + ":" + std::to_string(options.port);
  auto [ec3] = co_await core->ws().async_handshake(host, options.target, kToken);
  if (ec3) fail(ec3);
  core->start(options.target);
  co_return std::make_shared<Handle>(core);
}

}  // namespace corvane::ws
