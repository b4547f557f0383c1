/*
 * Runs a server and its clients against each other on loopback within one event loop, and checks
 * what each side sees when connections open, carry messages, stall and end. The server starts a
 * handler coroutine for each connection that completes its opening; the handlers write what they
 * saw into locals of the test. Most of those locals are checked after run_async has returned. Each
 * test body awaits server.close() last, and since that waits for the handlers, their results are
 * final and the captured references stay valid. An orderly end makes read() return nothing, while
 * any other end makes it throw ConnectionClosed with the close code.
 */
#include "receiver/link/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receiver/base/errors.hpp"
#include "receiver/base/loop.hpp"
#include "support/async.hpp"
#include "support/tls_fixture.hpp"

namespace corvane::ws {
namespace {

using asio::awaitable;
using corvane::testing::run_async;

// Holds the server's test identity and builds client options that pin its fingerprint, so
// connect() accepts this server. A test that wants a refusal or other settings changes the
// returned copy.
struct Fixture {
  corvane::testing::TestIdentity id = corvane::testing::test_identity();
  ClientOptions client(std::uint16_t port, std::string target = "/controller") const {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.target = std::move(target);
    o.pin = id.fingerprint;
    return o;
  }
};

TEST(WebSocket, RoundTripWithPinTargetAndEndpoints) {
  Fixture f;
  std::string seen_target;
  std::uint16_t seen_local_port = 0;
  bool handler_saw_end = false;
  run_async([&](asio::io_context& io) -> awaitable<void> {
    Server server(io.get_executor(), *f.id.context, [&](std::shared_ptr<Connection> c) -> awaitable<void> {
      seen_target = c->target();
      seen_local_port = c->local_endpoint().port();
      while (auto m = co_await c->read()) co_await c->send("echo:" + m->data, 1);
      // Reached when read() returns nothing, the orderly end. Had the connection broken off,
      // read() would have thrown and the flag would have stayed false.
      handler_saw_end = true;
    });
    // Port 0 lets the system pick a free port, and listen() returns the one it got. The client
    // needs that number, and the handler's local endpoint must show the same one.
    auto port = server.listen("127.0.0.1", 0);
    auto options = f.client(port, "/controller?x=1");
    auto c = co_await connect(options);
    co_await c->send("héllo", 1);
    auto reply = co_await c->read();
    EXPECT_EQ(reply->data, "echo:héllo");
    EXPECT_FALSE(reply->binary);
    co_await c->close(kNormal);
    EXPECT_EQ(c->close_code(), kNormal);
    co_await server.close();
    EXPECT_EQ(seen_local_port, port);
  });
  EXPECT_EQ(seen_target, "/controller?x=1");
  EXPECT_TRUE(handler_saw_end);
}

TEST(WebSocket, WrongPinIsRefusedBeforeTheHandler) {
  Fixture f;
  bool handled = false;
  run_async([&](asio::io_context& io) -> awaitable<void> {
    Server server(io.get_executor(), *f.id.context, [&](std::shared_ptr<Connection>) -> awaitable<void> {
      handled = true;
      co_return;
    });
    auto options = f.client(server.listen("127.0.0.1", 0));
    // Replaces the server's fingerprint with a pin that does not match its certificate.
    options.pin = std::string(64, '0');
    EXPECT_THROW(co_await connect(options), PinMismatch);
    // Gives a handler that was started by mistake the time to run and set the flag. Without this
    // pause the final check could pass merely because it came too early.
    co_await loop::sleep(0.05);
    co_await server.close();
  });
  EXPECT_FALSE(handled);
}

TEST(WebSocket, ServerCloseCodesReachTheClient) {
  struct Case {
    std::uint16_t code;
    bool normal;
  };
  for (Case k : {Case{kPolicy, false}, Case{kNormal, true}}) {
    Fixture f;
    run_async([&](asio::io_context& io) -> awaitable<void> {
      Server server(io.get_executor(), *f.id.context, [&](std::shared_ptr<Connection> c) -> awaitable<void> {
        // Once close() has returned, the closing side counts as closed as well: is_open() is false
        // and a further send throws instead of queueing the text.
        co_await c->close(k.code);
        EXPECT_FALSE(c->is_open());
        EXPECT_THROW(co_await c->send("late", 1), ConnectionClosed);
      });
      auto options = f.client(server.listen("127.0.0.1", 0));
      auto c = co_await connect(options);
      if (k.normal) {
        EXPECT_FALSE(co_await c->read());
      } else {
        try {
          co_await c->read();
          // ADD_FAILURE records the failure without returning. FAIL and the ASSERT macros contain
          // a plain return, which does not compile inside a coroutine, so the coroutines here keep
          // to EXPECT and ADD_FAILURE.
          ADD_FAILURE() << "read after a 1008 close must fail";
        } catch (const ConnectionClosed& e) {
          EXPECT_EQ(e.close_code(), k.code);
        }
      }
      // The code is kept on the connection in both cases, whether read() threw or returned
      // nothing.
      EXPECT_EQ(c->close_code(), k.code);
      co_await server.close();
    });
  }
}

TEST(WebSocket, ServerCloseSaysGoingAwayAndWaitsForHandlers) {
  Fixture f;
  bool handler_returned = false, returned_before_close_done = false;
  run_async([&](asio::io_context& io) -> awaitable<void> {
    Server server(io.get_executor(), *f.id.context, [&](std::shared_ptr<Connection> c) -> awaitable<void> {
      while (co_await c->read()) {
      }
      co_await loop::sleep(0.05);  // clean-up that takes a moment
      handler_returned = true;
    });
    auto options = f.client(server.listen("127.0.0.1", 0));
    auto c = co_await connect(options);
    co_await c->send("x", 1);
    // Lets the handler start, read the message and wait in its next read, so that close() meets a
    // handler at work.
    co_await loop::sleep(0.05);
    co_await server.close();
    // Copied as soon as close() returns. If close() did not wait, the handler would still be in
    // its 50 ms sleep and this would be false; looking at handler_returned after the loop has run
    // on could hide that.
    returned_before_close_done = handler_returned;
    // Going away counts as an orderly end for the reader, like a normal close, so nothing is
    // thrown.
    EXPECT_FALSE(co_await c->read());
    EXPECT_EQ(c->close_code(), kGoingAway);
  });
  EXPECT_TRUE(returned_before_close_done);
}

TEST(WebSocket, MessageSizeLimitAndBinaryFrames) {
  Fixture f;
  std::vector<std::size_t> sizes;
  std::vector<bool> binary;
  std::optional<std::uint16_t> failure_code;
  run_async([&](asio::io_context& io) -> awaitable<void> {
    Server server(io.get_executor(), *f.id.context, [&](std::shared_ptr<Connection> c) -> awaitable<void> {
      try {
        while (auto m = co_await c->read()) {
          sizes.push_back(m->data.size());
          binary.push_back(m->binary);
        }
      } catch (const ConnectionClosed& e) {
        failure_code = e.close_code();
      }
    });
    auto options = f.client(server.listen("127.0.0.1", 0));
    auto c = co_await connect(options);
    // 65536 bytes is the largest message the server accepts; the one sent further down is a single
    // byte longer.
    co_await c->send(std::string(65536, 'a'), 1);
    co_await c->send("bin", 1, Frame::binary);
    try {
      // The server may hang up before the whole frame is out.
      co_await c->send(std::string(65537, 'a'), 1);
    } catch (const ConnectionClosed&) {
    }
    // Reads until the connection is over. Either kind of end will do, because what the test checks
    // is the server's side.
    try {
      while (co_await c->read()) {
      }
    } catch (const ConnectionClosed&) {
    }
    co_await server.close();
  });
  // The oversized message never reaches the handler: the sizes are the 65536 bytes and the 3 of
  // "bin".
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 3}));
  EXPECT_EQ(binary, (std::vector<bool>{false, true}));
  // The server's read fails; its code is 1009 unless the reset of the client, still writing the
  // oversized frame when the server hung up, overtook the close frame.
  EXPECT_TRUE(failure_code == kTooBig || failure_code == kAbnormal);
}

TEST(WebSocket, SilentTcpPeerIsDroppedAfterTheOpeningTimeout) {
  Fixture f;
  Settings settings;
  settings.open_timeout = 0.2;
  bool handled = false;
  run_async([&](asio::io_context& io) -> awaitable<void> {
    Server server(
        io.get_executor(), *f.id.context,
        [&](std::shared_ptr<Connection>) -> awaitable<void> {
          handled = true;
          co_return;
        },
        settings);
    auto port = server.listen("127.0.0.1", 0);
    asio::ip::tcp::socket raw(io);
    // Connects at the TCP level and sends nothing, so the opening handshake cannot progress and
    // the time-out of 0.2 s has to end it.
    co_await raw.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    char byte;
    // as_tuple hands the error back as a value. With plain use_awaitable the expected hang-up
    // would be thrown and would end the test body early.
    auto [ec, n] =
        co_await asio::async_read(raw, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);  // the server hung up without a byte
    EXPECT_EQ(n, 0u);
    co_await server.close();
  });
  EXPECT_FALSE(handled);
}

// A TCP client from `from` that sends one byte of a ClientHello and nothing more.
awaitable<std::unique_ptr<asio::ip::tcp::socket>> half_open(asio::io_context& io, const char* from,
                                                              std::uint16_t port) {
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  socket->open(asio::ip::tcp::v4());
  // Binding first chooses the source address, which is what the limit per address counts. Port 0
  // leaves the local port to the system.
  socket->bind({asio::ip::make_address(from), 0});
  co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  const char byte = 0x16;
  co_await asio::async_write(*socket, asio::buffer(&byte, 1), asio::use_awaitable);
  co_await loop::sleep(0.02);  // accepted by now
  co_return socket;
}

// Whether the server ended the connection within `seconds`.
awaitable<bool> ended_within(asio::ip::tcp::socket& socket, double seconds) {
  using namespace asio::experimental::awaitable_operators;
  char byte;
  // The first operation to succeed wins and the other is cancelled; index 0 is the read. as_tuple
  // is needed here because the || operator waits for a success: a read that threw on the hang-up
  // would be passed over, and the sleep would win.
  auto got = co_await (asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                       loop::sleep(seconds));
  co_return got.index() == 0;
}

TEST(WebSocket, OpeningHandshakesAreBoundedInAllAndPerAddressAndNewOnesBeyondAreClosedAtOnce) {
  Fixture f;
  Settings settings;
  settings.open_timeout = 1;
  settings.max_handshakes = 3;
  settings.max_handshakes_per_address = 2;
  int handled = 0;
  run_async([&](asio::io_context& io) -> awaitable<void> {
    Server server(
        io.get_executor(), *f.id.context,
        [&](std::shared_ptr<Connection>) -> awaitable<void> {
          ++handled;
          co_return;
        },
        settings);
    auto port = server.listen("127.0.0.1", 0);
    auto a1 = co_await half_open(io, "127.0.0.1", port);
    auto a2 = co_await half_open(io, "127.0.0.1", port);
    auto a3 = co_await half_open(io, "127.0.0.1", port);  // a third from one address
    auto b1 = co_await half_open(io, "127.0.0.2", port);
    auto b2 = co_await half_open(io, "127.0.0.2", port);  // a fourth in all
    EXPECT_TRUE(co_await ended_within(*a3, 0.2));
    EXPECT_TRUE(co_await ended_within(*b2, 0.2));
    auto full = f.client(port);
    // The three held handshakes still occupy every place, so a client that would behave properly
    // is turned away as well.
    EXPECT_THROW(co_await connect(full), std::system_error);
    // The three held end at the open time-out, and then a client gets through again.
    for (auto* held : {a1.get(), a2.get(), b1.get()}) EXPECT_FALSE(co_await ended_within(*held, 0.05));
    // The wait of 1.5 s is longer than the open time-out of 1 s. The short waits before it add up
    // to 0.15 s, so there the sockets had to be still open.
    for (auto* held : {a1.get(), a2.get(), b1.get()}) EXPECT_TRUE(co_await ended_within(*held, 1.5));
    auto options = f.client(port);
    auto c = co_await connect(options);
    co_await c->close(kNormal);
    co_await server.close();
  });
  // Just the last client reached the handler; neither the half-open sockets nor the refused ones
  // did.
  EXPECT_EQ(handled, 1);
}

TEST(WebSocket, UnansweredPingClosesWith1011AndAnsweredPingsKeepTheConnection) {
  // The client holds one message in its queue and then stops reading (back-pressure), so it no
  // longer answers pings; a client that keeps reading answers them.
  for (bool stall : {true, false}) {
    Fixture f;
    Settings server_settings;
    // A ping goes unanswered after about 0.05 + 0.2 = 0.25 s, and the closing may take another 0.2
    // s. That is 0.45 s in all, so the handler's look at the connection after 0.6 s comes late
    // enough.
    server_settings.ping_interval = 0.05;
    server_settings.ping_timeout = 0.2;
    server_settings.close_timeout = 0.2;
    std::optional<std::uint16_t> code;
    bool still_open = false;
    run_async([&](asio::io_context& io) -> awaitable<void> {
      Server server(
          io.get_executor(), *f.id.context,
          [&](std::shared_ptr<Connection> c) -> awaitable<void> {
            co_await c->send("one", 1);
            co_await c->send("two", 1);
            co_await loop::sleep(0.6);
            still_open = c->is_open();
            try {
              // Drains the connection to learn how it ended. The client's normal close ends the
              // loop quietly and leaves the code unset.
              while (co_await c->read()) {
              }
            } catch (const ConnectionClosed& e) {
              code = e.close_code();
            }
          },
          server_settings);
      auto options = f.client(server.listen("127.0.0.1", 0));
      // The handler sends two messages that the client's code never reads. A queue of 1 is full
      // after the first and reading stops; a queue of 4 holds both, so reading goes on and pings
      // are answered.
      options.settings.queue = stall ? 1 : 4;
      options.settings.ping_interval = 0;
      auto c = co_await connect(options);
      // Outlasts the handler's 0.6 s, so it samples is_open() before the client or the server
      // starts to close.
      co_await loop::sleep(0.7);
      if (stall) {
        co_await server.close();
      } else {
        EXPECT_TRUE(c->is_open());
        co_await c->close(kNormal);
        co_await server.close();
      }
    });
    if (stall) {
      EXPECT_FALSE(still_open);
      EXPECT_EQ(code, kInternal);
    } else {
      EXPECT_TRUE(still_open);
      EXPECT_FALSE(code);
    }
  }
}

TEST(WebSocket, SendsInTimeGoOnPastOneTimeOutAndAStalledSendDropsTheConnection) {
  // Twenty sends 20 ms apart, each bounded to 0.1 s, last longer together than one time-out and
  // all succeed; then the client stops reading, large frames fill the buffers, and the send that
  // stalls ends in a time-out with the transport torn down.
  Fixture f;
  int in_time = 0;
  bool timed_out = false;
  bool open_after = true;
  bool done = false;
  run_async([&](asio::io_context& io) -> awaitable<void> {
    Server server(io.get_executor(), *f.id.context, [&](std::shared_ptr<Connection> c) -> awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        co_await c->send("tick", 0.1);
        ++in_time;
        co_await loop::sleep(0.02);
      }
      // Stays below the message limit of 65536 bytes, so the size cannot be what ends the
      // connection.
      const std::string big(60000, 'x');
      try {
        // The count is merely an upper bound, about 6 GB in total. The buffers between the two
        // sides fill up long before that, and the send that finds no room times out.
        for (int i = 0; i < 100000; ++i) co_await c->send(big, 0.1);
      } catch (const TimeoutError&) {
        timed_out = true;
      }
      open_after = c->is_open();
      done = true;
    });
    auto c = co_await connect(f.client(server.listen("127.0.0.1", 0)));
    for (int i = 0; i < 20; ++i) EXPECT_EQ((co_await c->read())->data, "tick");
    // Waits without reading until the handler is done, for at most 250 x 0.02 = 5 s, so a send
    // that never times out shows as a failed check and not as an endless loop.
    for (int i = 0; i < 250 && !done; ++i) co_await loop::sleep(0.02);
    c->abort();
    co_await server.close();
  });
  EXPECT_EQ(in_time, 20);
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(open_after);
}

}  // namespace
}  // namespace corvane::ws
