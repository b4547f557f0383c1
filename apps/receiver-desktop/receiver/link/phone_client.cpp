#include "receiver/link/phone_client.hpp"


#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receiver/base/clock.hpp"
#include "receiver/base/loop.hpp"

namespace corvane {

namespace asio = boost::asio;

asio::awaitable<std::unique_ptr<PhoneClient>> PhoneClient::connect(const std::string& host,
                                                                   std::uint16_t port,
                                                                   const std::string& path,
                                                                   const std::string& pin,
                                                                   ws::Settings settings) {
  ws::ClientOptions options;
  options.host = host;
  options.port = port;
  options.target = path;
  options.pin = pin;
  options.settings = settings;
  auto connection = co_await ws::connect(options);
  // The constructor is private, out of reach of std::make_unique.
  co_return std::unique_ptr<PhoneClient>(new PhoneClient(std::move(connection)));
}

// The link's token is not used here; the caller hands it to `pair`.
asio::awaitable<std::unique_ptr<PhoneClient>> PhoneClient::connect(const InvitationLink& link,
                                                                   ws::Settings settings) {
  co_return co_await connect(link.host, link.port, link.path, link.pin, settings);
}

asio::awaitable<void> PhoneClient::send(const json::Value& message) {
  std::string text = json::compact_utf8(message);
  co_await connection_->send(std::move(text), 5);
}

asio::awaitable<void> PhoneClient::send_text(std::string text, ws::Frame kind) {
  co_await connection_->send(std::move(text), 5, kind);
}

asio::awaitable<std::optional<json::Value>> PhoneClient::receive(double timeout) {
  std::optional<ws::Message> message;
  try {
    message = co_await ws::read_within(*connection_, timeout);
  } catch (const TimeoutError&) {
    co_return std::nullopt;
  }
  if (!message) co_return std::nullopt;
  // Text that does not parse throws before `observe`, leaving the lease and revision as they were.
  json::Value value = json::parse_json(message->data);
  observe(value);
  co_return value;
}

asio::awaitable<json::Value> PhoneClient::expect(std::string_view type, double timeout) {
  // One deadline covers all the reads: with 5 seconds, a skipped message after 2 leaves 3 for the
  // next. Skipped messages are not kept, but `observe` has seen them.
  const double deadline = steady() + timeout;
  for (;;) {
    const double left = deadline - steady();
    if (left <= 0) break;
    auto message = co_await receive(left);
    if (!message) break;
    const json::Value* t = message->find("type");
    if (t && t->is_string() && t->as_string() == type) co_return *message;
  }
  throw ValueError("No " + std::string(type) + " message arrived");
}

// A member that is missing or of the wrong type leaves the old value standing.
void PhoneClient::observe(const json::Value& message) {
  const json::Value* type = message.find("type");
  if (!type || !type->is_string()) return;
  const std::string& t = type->as_string();
  if (t == "ready" || t == "paused" || t == "ack") {
    if (const json::Value* lease = message.find("lease"); lease && lease->is_string())
      lease_ = lease->as_string();
  } else if (t == "layout") {
    if (const json::Value* r = message.find("revision"); r && r->is_int64()) revision_ = r->as_int();
  }
}

asio::awaitable<json::Value> PhoneClient::pair(const std::string& phone_id, const std::string& token,
                                               bool datagram) {
  json::Object hello{{"type", "hello"}, {"v", 3}, {"phoneId", phone_id}, {"token", token}};
  if (datagram) hello.set("datagram", 1);
  co_await send(json::Value(std::move(hello)));
  // Returns at `ready`; a layout sent after it is still unread, and `revision_` changes only when
  // the caller receives it.
  co_return co_await expect("ready");
}

asio::awaitable<json::Value> PhoneClient::reconnect(const std::string& phone_id,
                                                    const std::string& reconnect_token) {
  // (Built outside the co_await: g++ 12 mishandles braced temporaries there.)
  json::Value hello =
      json::Object{{"type", "hello"}, {"v", 3}, {"phoneId", phone_id}, {"reconnectToken", reconnect_token}};
  co_await send(hello);
  // The receiver may first close this phone's older connection and wait for its clean-up; that
  // wait counts against the 5 seconds.
  co_return co_await expect("ready");
}

json::Value PhoneClient::neutral_state() {
  return json::Object{{"buttons", 0}, {"lx", 0}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}};
}

asio::awaitable<void> PhoneClient::input(const json::Value& state) {
  // `seq_++` numbers the first frame 0 and uses the number up even when the send fails. Replies
  // are not read here.
  json::Value frame = json::Object{
      {"type", "input"}, {"seq", seq_++}, {"revision", revision_}, {"lease", lease_}, {"state", state}};
  co_await send(frame);
}

asio::awaitable<void> PhoneClient::close(std::uint16_t code) {
  co_await connection_->close(code);
}

// ---- Datagrams -------------------------------------------------------------------------------------

namespace {

std::string offered_key(const json::Value& offer) {
  const json::Value* key = offer.find("key");
  // Padded base64 of 32 bytes has 44 characters: 43 that carry 258 bits, and one '='.
  if (!key || !key->is_string() || key->as_string().size() != 44) throw ValueError("Invalid datagram offer");
  return base64_decode(key->as_string());
}

asio::ip::udp::endpoint offered_target(const std::string& host, const json::Value& offer) {
  const json::Value* port = offer.find("port");
  // Checked before the cast to 16 bits, which would turn 65537 into 1.
  if (!port || !port->is_int64() || port->as_int() < 1 || port->as_int() > 65535)
    throw ValueError("Invalid datagram offer");
  return {asio::ip::make_address(host), static_cast<std::uint16_t>(port->as_int())};
}

}  // namespace

// Members are built in declaration order: the cipher needs `key_` ready, and a bad offer throws
// before the socket is opened.
PhoneDatagrams::PhoneDatagrams(asio::any_io_executor executor, const std::string& host, const json::Value& offer)
    : key_(offered_key(offer)),
      cipher_(key_, DatagramCipher::Side::phone),
      target_(offered_target(host, offer)),
      socket_(executor) {
  boost::system::error_code ec;
  socket_.open(target_.protocol(), ec);
  // Port 0 lets the system choose. Binding to the receiver's own address works only where that
  // address is local, so both ends share a machine.
  if (!ec) socket_.bind(asio::ip::udp::endpoint(target_.address(), 0), ec);
  if (ec) throw OsError(ec, "The phone's datagram socket could not be opened");
}

void PhoneDatagrams::send(const json::Value& message) { send_raw(cipher_.seal(json::encoded(message))); }

void PhoneDatagrams::send_raw(std::string_view datagram) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), target_, 0, ec);
  if (ec) throw OsError(ec, "A datagram could not be sent");
}

// Keeps no counter, so the caller can repeat or skip sequence numbers.
void PhoneDatagrams::input(std::int64_t seq, std::int64_t revision, const std::string& lease,
                           const json::Value& state) {
  json::Value frame = json::Object{
      {"type", "input"}, {"seq", seq}, {"revision", revision}, {"lease", lease}, {"state", state}};
  send(frame);
}

asio::awaitable<std::optional<json::Value>> PhoneDatagrams::receive(double timeout) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, 2048> buffer{};
  asio::ip::udp::endpoint source;
  // Whichever succeeds first cancels the other; index 0 is the datagram. Buffer and source live in
  // the coroutine's frame, so they outlast the pending read.
  auto got = co_await (socket_.async_receive_from(asio::buffer(buffer), source, asio::use_awaitable) ||
                       loop::sleep(timeout));
  if (got.index() != 0) co_return std::nullopt;
  const std::string plaintext = cipher_.open(std::string_view(buffer.data(), std::get<0>(got)));
  co_return json::load_json(plaintext);
}

}  // namespace corvane
