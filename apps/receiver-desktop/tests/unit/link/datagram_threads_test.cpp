// The encrypted datagram endpoint: on its own over loopback UDP with the rate window's clock held
// by the test, and wired into a running server with a phone on a real loopback TLS connection.
// The guarded output's watchdog is a real thread.

#include "receiver/link/datagram.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receiver/link/phone_client.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/link/server.hpp"
#include "support/async.hpp"
#include "support/served_receiver.hpp"
#include "support/store_support.hpp"
#include "support/tls_fixture.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using json::Object;
using json::Value;

constexpr const char* kPhone = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c";
const Value kProbe = Object{{"type", "probe"}};

Value state_with(int buttons) {
  Value s = PhoneClient::neutral_state();
  s.as_object().set("buttons", buttons);
  return s;
}

std::string type_of(const Value& m) {
  const Value* t = m.find("type");
  return t && t->is_string() ? t->as_string() : "";
}

std::int64_t seq_of(const Value& m) {
  const Value* s = m.find("seq");
  return s && s->is_int64() ? s->as_int() : -2;
}

// A datagram that passes every check made before decryption (size, direction, a counter ahead of
// the phone's) and fails only its tag.
std::string forged(std::uint64_t counter) {
  std::string d = {0, 0, 0, 1};
  for (int i = 7; i >= 0; --i) d += static_cast<char>(counter >> (8 * i));
  return d + std::string(40, 'f');
}

// Whether a fresh socket can take `port` on loopback: true once the endpoint let it go.
bool port_free(std::uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// The next datagram answer, which must come (null, failing the test's checks, when none does).
awaitable<Value> answer(PhoneDatagrams& d) {
  std::optional<Value> m = co_await d.receive(5);
  EXPECT_TRUE(m) << "no datagram answer";
  co_return m.value_or(Value());
}

// Everything the phone sent before has been processed once the probe sent now is answered (one
// socket, read in order). Returns the receiver's datagram counter of that answer.
awaitable<std::uint64_t> sync(PhoneDatagrams& d) {
  d.send(kProbe);
  Value ready = co_await answer(d);
  EXPECT_EQ(type_of(ready), "udp-ready");
  co_return d.cipher().received();
}

// ---- The endpoint on its own ------------------------------------------------------------------------

struct Endpoint {
  std::atomic<double> now{500};
  GuardedOutput output{std::make_unique<MemoryOutput>(), [this] { return now.load(); }};
  std::shared_ptr<Session> session = std::make_shared<Session>(output, [this] { return now.load(); });
  int failures = 0;
  std::shared_ptr<DatagramInput> input;

  explicit Endpoint(asio::io_context& io) {
    input = DatagramInput::create(io.get_executor(), asio::ip::make_address("127.0.0.1"), session,
                                  [this] { ++failures; }, [this] { return now.load(); });
  }
  ~Endpoint() {
    input->close();
    output.close();
  }
  Value offer() const { return messages::udp_offer(input->port(), input->key()); }
  // Waits until the endpoint has counted `n` datagrams in its window.
  awaitable<void> counted(std::size_t n) {
    for (int i = 0; i < 2000 && input->window_count() < n; ++i) co_await loop::sleep(0.002);
    EXPECT_EQ(input->window_count(), n);
  }
};

TEST(DatagramEndpoint, OnlyAuthenticatedDatagramsCountTowardTheRateWindow) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Endpoint e(io);
    PhoneDatagrams phone(io.get_executor(), "127.0.0.1", e.offer());
    PhoneDatagrams stranger(io.get_executor(), "127.0.0.1", e.offer());
    EXPECT_EQ(e.input->key().size(), 32u);
    const Value other = Object{{"type", "other"}};  // authenticates, then is dropped
    // Unbound: a flood of forged datagrams counts for nothing; the phone's probe still binds.
    for (int i = 0; i < 200; ++i) {  // more than the 64 a window would hold, in batches the socket holds
      stranger.send_raw(forged(1000 + i));
      if (i % 50 == 49) co_await loop::sleep(0.01);
    }
    EXPECT_EQ(co_await sync(phone), 1u);
    EXPECT_EQ(e.input->window_count(), 1u);
    EXPECT_TRUE(e.input->endpoint() && *e.input->endpoint() == phone.local());
    // Bound: forged datagrams from the phone's own address and port are opened but not counted,
    // others are not even looked at, and the phone's own go on being answered.
    for (int i = 0; i < 200; ++i) {
      phone.send_raw(forged(1000 + i));
      stranger.send_raw(forged(1000 + i));
      if (i % 25 == 24) co_await loop::sleep(0.01);
    }
    EXPECT_EQ(co_await sync(phone), 2u);
    EXPECT_EQ(e.input->window_count(), 2u);
    // The bound phone may send 2048 in the window; the 2049th goes unanswered.
    for (std::size_t sent = 2; sent < kBoundDatagramRate;) {  // in batches the socket buffer holds
      for (int i = 0; i < 64 && sent < kBoundDatagramRate; ++i, ++sent) phone.send(other);
      co_await e.counted(sent);
    }
    phone.send(kProbe);  // the 2049th
    co_await e.counted(kBoundDatagramRate + 1);
    std::optional<Value> over = co_await phone.receive(0.05);
    EXPECT_FALSE(over);
    e.now = e.now + 1.0;
    EXPECT_EQ(co_await sync(phone), 3u);
    EXPECT_EQ(e.failures, 0);
  });
  // Before binding the key holder may send 64 in the window: the 65th, a probe, binds nothing.
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Endpoint e(io);
    PhoneDatagrams phone(io.get_executor(), "127.0.0.1", e.offer());
    for (std::size_t i = 0; i < kUnboundDatagramRate; ++i) phone.send(Object{{"type", "other"}});
    phone.send(kProbe);
    co_await e.counted(kUnboundDatagramRate + 1);
    EXPECT_FALSE(e.input->endpoint());
    // A second later the window starts again: the next probe binds, and its answer is the
    // receiver's first datagram (the dropped probe got none).
    e.now = e.now + 1.0;
    EXPECT_EQ(co_await sync(phone), 1u);
  });
}

// The session here is paused with a live lease and no layout pending, so a neutral input that got
// through would be applied: nothing but an authenticated probe may bind, and nothing reaches the
// session before one has.
TEST(DatagramEndpoint, OnlyAnAuthenticatedProbeBindsAndNothingReachesTheSessionBefore) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Endpoint e(io);
    const std::string lease = e.session->ack("paused").find("lease")->as_string();
    PhoneDatagrams phone(io.get_executor(), "127.0.0.1", e.offer());
    // The phone's own genuine datagrams, arriving from another address first.
    PhoneDatagrams elsewhere(io.get_executor(), "127.0.0.1", e.offer());
    const Value neutral = Object{{"type", "input"}, {"seq", 0},          {"revision", 0},
                                 {"lease", lease},  {"state", PhoneClient::neutral_state()}};
    struct Case {
      std::string name;
      std::string plaintext;
    };
    const std::vector<Case> cases{
        {"neutral input with a live lease", json::encoded(neutral)},
        {"bye", R"({"type":"bye"})"},
        {"latency", R"({"type":"latency"})"},
        {"layout-ready", R"({"revision":0,"type":"layout-ready"})"},
        {"udp-ready", R"({"type":"udp-ready"})"},
        {"no type", R"({"seq":0})"},
        {"type not text", R"({"type":["probe"]})"},
        {"duplicate keys", R"({"type":"probe","type":"probe"})"},
        {"non-finite number", R"({"type":"probe","x":NaN})"},
        {"invalid UTF-8", "{\"type\":\"probe\",\"x\":\"\xff\"}"},
        {"nesting too deep", R"({"type":"probe","x":)" + std::string(65, '[') + std::string(65, ']') + "}"},
        {"an array", R"([{"type":"probe"}])"},
        {"empty plaintext", ""},
    };
    for (const Case& c : cases) elsewhere.send_raw(phone.cipher().seal(c.plaintext));
    // Probes that do not authenticate, from the same place.
    elsewhere.send_raw(seal_datagram(kPhoneToReceiver, 1000, json::encoded(kProbe), random_bytes(32)));
    elsewhere.send_raw(seal_datagram(kReceiverToPhone, 1000, json::encoded(kProbe), phone.key()));
    co_await e.counted(cases.size());  // the two that do not authenticate are not even counted
    EXPECT_FALSE(e.input->endpoint());
    EXPECT_EQ(e.session->sequence(), -1);
    EXPECT_TRUE(e.session->paused());
    EXPECT_FALSE(e.input->closed());
    EXPECT_EQ(e.failures, 0);

    // The phone's probe binds to the phone, whose neutral frame is then the first one applied.
    EXPECT_EQ(co_await sync(phone), 1u);
    EXPECT_TRUE(e.input->endpoint() && *e.input->endpoint() == phone.local());
    phone.send(neutral);
    Value ack = co_await answer(phone);
    EXPECT_EQ(type_of(ack), "ack");
    EXPECT_EQ(seq_of(ack), 0);
    EXPECT_EQ(e.session->sequence(), 0);
    // Nothing was ever sent to the other address.
    std::optional<Value> stray = co_await elsewhere.receive(0.05);
    EXPECT_FALSE(stray);
  });
}

// Makes the loopback UDP socket on `port` report ICMP errors to its receives, as Windows sockets
// always do; Linux hands them only to sockets that ask. False when no such socket is open here.
bool report_icmp_errors(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
        ntohs(address.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 ||
        type != SOCK_DGRAM)
      continue;
    const int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
  }
  return false;
}

// An answer to a phone port that has just closed comes back as ICMP "port unreachable", which the
// endpoint's socket then reports on its next receive: that is no socket failure, and must not end
// datagram input (nor, through the failure callback, the connection).
TEST(DatagramEndpoint, AnUnreachableReportAboutAnEarlierAnswerIsNoSocketFailure) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Endpoint e(io);
    const bool reporting = report_icmp_errors(e.input->port());
    EXPECT_TRUE(reporting);
    if (!reporting) co_return;
    PhoneDatagrams phone(io.get_executor(), "127.0.0.1", e.offer());
    // The phone's probes from a socket of the test's own, which it can close.
    udp::socket own(io);
    own.open(udp::v4());
    own.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint address = own.local_endpoint();
    own.send_to(asio::buffer(phone.cipher().seal(json::encoded(kProbe))), phone.target());
    co_await e.counted(1);
    EXPECT_TRUE(e.input->endpoint() && *e.input->endpoint() == address);
    // The next probe's answer finds the port closed.
    own.send_to(asio::buffer(phone.cipher().seal(json::encoded(kProbe))), phone.target());
    own.close();
    co_await e.counted(2);
    // The phone opens its port again: the endpoint is still there and answers.
    udp::socket again(io);
    again.open(udp::v4());
    again.bind(address);
    again.send_to(asio::buffer(phone.cipher().seal(json::encoded(kProbe))), phone.target());
    std::array<char, 2048> buffer{};
    udp::endpoint from;
    using namespace asio::experimental::awaitable_operators;
    auto got = co_await (again.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable) ||
                         loop::sleep(5));
    EXPECT_EQ(got.index(), 0u) << "no answer after the unreachable report";
    if (got.index() != 0) co_return;
    const Value ready = json::load_json(phone.cipher().open(std::string_view(buffer.data(), std::get<0>(got))));
    EXPECT_EQ(type_of(ready), "udp-ready");
    EXPECT_FALSE(e.input->closed());
    EXPECT_EQ(e.failures, 0);
  });
}

TEST(DatagramEndpoint, SendOnlyWhenBoundAndOpen) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Endpoint e(io);
    PhoneDatagrams phone(io.get_executor(), "127.0.0.1", e.offer());
    e.input->send(kProbe);  // unbound: nowhere to send, nothing sealed
    EXPECT_EQ(co_await sync(phone), 1u);
    const std::uint16_t port = e.input->port();
    EXPECT_FALSE(port_free(port));
    e.input->close();
    e.input->close();
    EXPECT_TRUE(e.input->closed());
    EXPECT_TRUE(port_free(port));
    e.input->send(kProbe);  // closed: nothing
    EXPECT_EQ(e.failures, 0);
  });
}

// ---- Wired into the server --------------------------------------------------------------------------

// The memory backend on the held clock, made before the server that writes to it.
struct HeldOutput {
  store_test::TempDir dir;
  GuardedOutput output{std::make_unique<MemoryOutput>(), [] { return 1000.0; }};
};

// A server on loopback with datagram input offered or not; the sessions' and the output's clock held
// still (leases stay live, no deadline passes, no time-outs, the rate window never rolls over).
struct Served : HeldOutput, testing::ServedReceiver {
  Served(asio::io_context& io, bool udp)
      : ServedReceiver(io, output, dir.path(), [udp](ReceiverServer::Options& options) {
          options.clock = [] { return 1000.0; };
          options.enable_udp = udp;
        }) {}
  ~Served() { output.close(); }

  // A phone connected with the invitation on offer, its hello sent with `datagram` as given
  // (absent when null); returns it after `ready`.
  awaitable<std::unique_ptr<PhoneClient>> phone(const Value& datagram) {
    InvitationLink link = co_await invitation();
    auto phone = co_await PhoneClient::connect(link);
    Value hello = Object{{"type", "hello"}, {"v", 3}, {"phoneId", kPhone}, {"token", link.token}};
    if (!datagram.is_null()) hello.as_object().set("datagram", datagram);
    co_await phone->send(hello);
    co_await phone->expect("ready");
    co_return phone;
  }
  State pad() {
    return output.with_backend([](Backend& b) { return static_cast<MemoryOutput&>(b).state; });
  }
  awaitable<void> gone() {
    while (server->clients() > 0) co_await loop::sleep(0.005);
  }
};

TEST(DatagramServer, OfferOnlyWhenEnabledAndAskedForWithTheInteger1) {
  struct Case {
    bool enabled;
    Value datagram;
    bool offered;
  };
  const std::vector<Case> cases{
      {true, 1, true},      {true, Value(), false}, {true, 2, false},   {true, true, false},
      {true, "1", false},   {true, 1.0, false},     {false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::encoded(c.datagram) + (c.enabled ? " enabled" : " disabled"));
    testing::run_async([&c](asio::io_context& io) -> awaitable<void> {
      Served served(io, c.enabled);
      auto phone = co_await served.phone(c.datagram);
      // The offer, when there is one, comes before anything the session answers.
      co_await phone->input(PhoneClient::neutral_state());
      auto next = co_await phone->receive();
      EXPECT_TRUE(next);
      if (!next) co_return;
      if (c.offered) {
        EXPECT_EQ(type_of(*next), "udp-offer");
        EXPECT_EQ(next->find("key")->as_string().size(), 44u);
        EXPECT_GT(next->find("port")->as_int(), 0);
        next = co_await phone->receive();
      }
      EXPECT_EQ(type_of(*next), "ack");
      co_await phone->close();
      co_await served.end();
    });
  }
}

TEST(DatagramServer, OnlyTheKeyHolderFromTheBoundAddressDrivesInputAndCopiesAreDeduplicated) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Served served(io, true);
    auto phone = co_await served.phone(1);
    const Value offer = co_await phone->expect("udp-offer");
    const std::uint16_t port = static_cast<std::uint16_t>(offer.find("port")->as_int());
    PhoneDatagrams dg(io.get_executor(), "127.0.0.1", offer);
    const std::string lease = phone->lease();
    auto session = served.server->session();

    // Before binding: noise, a probe under another key, the receiver's own direction, and a genuine
    // input are all dropped, and none of them binds.
    dg.send_raw(std::string(27, 'x'));
    dg.send_raw(std::string(1129, 'x'));
    dg.send_raw(seal_datagram(kPhoneToReceiver, 1, json::encoded(kProbe), random_bytes(32)));
    dg.send_raw(seal_datagram(kReceiverToPhone, 1, json::encoded(kProbe), dg.key()));
    dg.send_raw(seal_datagram(kPhoneToReceiver, 1, "", dg.key()));  // authentic, but no JSON object
    dg.input(0, 0, lease, PhoneClient::neutral_state());
    // The first probe binds; its answer is the receiver's first datagram.
    EXPECT_EQ(co_await sync(dg), 1u);
    EXPECT_EQ(session->sequence(), -1);

    // Datagram input is applied and acknowledged by datagram.
    dg.input(0, 0, lease, PhoneClient::neutral_state());
    Value ack = co_await answer(dg);
    EXPECT_EQ(type_of(ack), "ack");
    EXPECT_EQ(seq_of(ack), 0);
    // The WebSocket copy of seq 0 gets no answer; the next WebSocket frame is applied.
    co_await phone->input(PhoneClient::neutral_state());  // seq 0
    co_await phone->input(state_with(1));                 // seq 1
    std::optional<Value> ws_ack = co_await phone->receive();
    EXPECT_EQ(type_of(ws_ack.value_or(Value())), "ack");
    EXPECT_EQ(seq_of(ws_ack.value_or(Value())), 1);
    EXPECT_EQ(session->tcp_sequence(), 1);
    EXPECT_EQ(served.pad().buttons, 1);
    // The datagram copy of seq 1 is dropped without answer; seq 2 by datagram drives the pad.
    dg.input(1, 0, lease, state_with(1));
    const std::string two = dg.cipher().seal(json::encoded(Value(Object{
        {"type", "input"}, {"seq", 2}, {"revision", 0}, {"lease", lease}, {"state", state_with(2)}})));
    dg.send_raw(two);
    ack = co_await answer(dg);
    EXPECT_EQ(seq_of(ack), 2);
    EXPECT_EQ(dg.cipher().received(), 3u);  // nothing was sent for the copy of seq 1
    EXPECT_EQ(served.pad().buttons, 2);

    // A replay, an authentic datagram from another port, and message types other than input are
    // dropped; the other port's high counter was never opened, so the phone's lower ones still pass.
    PhoneDatagrams other(io.get_executor(), "127.0.0.1", offer);
    dg.send_raw(two);
    other.send_raw(seal_datagram(kPhoneToReceiver, 1000,
                                 json::encoded(Value(Object{{"type", "input"},
                                                            {"seq", 3},
                                                            {"revision", 0},
                                                            {"lease", lease},
                                                            {"state", state_with(4)}})),
                                 dg.key()));
    other.send(kProbe);
    for (const char* type : {"bye", "layout-ready", "latency", "udp-ready"}) dg.send(Object{{"type", type}});
    EXPECT_EQ(co_await sync(dg), 4u);  // a second probe is answered too
    EXPECT_EQ(session->sequence(), 2);
    EXPECT_EQ(served.pad().buttons, 2);
    std::optional<Value> to_other = co_await other.receive(0.05);
    EXPECT_FALSE(to_other);
    dg.input(3, 0, lease, state_with(3));
    ack = co_await answer(dg);
    EXPECT_EQ(seq_of(ack), 3);
    EXPECT_EQ(served.pad().buttons, 3);
    EXPECT_TRUE(phone->connection().is_open());

    // The endpoint lives exactly as long as the connection.
    EXPECT_FALSE(port_free(port));
    co_await phone->close();
    co_await served.gone();
    EXPECT_TRUE(port_free(port));
    EXPECT_EQ(served.pad(), kNeutralState);
    co_await served.end();
  });
}

TEST(DatagramServer, AFailingDatagramInputEndsDatagramInputAndTheConnectionWith1008) {
  struct Case {
    std::string name;
    Value seq;
    Value state;
  };
  const std::vector<Case> cases{
      {"fractional seq", 1.5, PhoneClient::neutral_state()},
      {"negative seq", -1, PhoneClient::neutral_state()},
      {"boolean seq", true, PhoneClient::neutral_state()},
      {"malformed state", 10, Object{{"buttons", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_async([&c](asio::io_context& io) -> awaitable<void> {
      Served served(io, true);
      auto phone = co_await served.phone(1);
      const Value offer = co_await phone->expect("udp-offer");
      const std::uint16_t port = static_cast<std::uint16_t>(offer.find("port")->as_int());
      PhoneDatagrams dg(io.get_executor(), "127.0.0.1", offer);
      co_await sync(dg);
      co_await phone->input(state_with(0));
      co_await phone->input(state_with(5));  // applied on the WebSocket: the pad is held
      co_await phone->expect("ack");
      co_await phone->expect("ack");
      EXPECT_EQ(served.pad().buttons, 5);
      dg.send(Object{{"type", "input"}, {"seq", c.seq}, {"revision", 0}, {"lease", phone->lease()},
                     {"state", c.state}});
      std::optional<std::uint16_t> code;
      try {
        for (;;) {
          std::optional<Value> m = co_await phone->receive(5);
          if (!m) break;
        }
      } catch (const ws::ConnectionClosed&) {
      }
      code = phone->connection().close_code();
      EXPECT_EQ(code, ws::kPolicy);
      co_await served.gone();
      EXPECT_EQ(served.pad(), kNeutralState);
      EXPECT_TRUE(port_free(port));
      std::optional<Value> late = co_await dg.receive(0.05);
      EXPECT_FALSE(late);  // no answer to the failing datagram
      co_await served.end();
    });
  }
}

}  // namespace
}  // namespace corvane
