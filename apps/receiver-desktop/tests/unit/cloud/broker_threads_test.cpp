// The callback broker over real loopback sockets, its loop on a thread of its own, and the forwarder
// (in process and as the real executable).
#include "receiver/cloud/broker.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "receiver/cloud/callback.hpp"
#include "receiver/https/form.hpp"
#include "receiver/profiles/write_lock.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using testing::ScratchDir;

constexpr const char* kIssuer = "https://service.test/api/auth";

// The more argument is appended as it stands, so it must already be encoded and begin with an
// ampersand.
std::string callback_uri(const std::string& state, const std::string& more = "") {
  // form_encoded with an empty name gives an equals sign followed by the value; substr(1) drops
  // that sign and leaves the percent-encoded issuer.
  return "corvane-receiver://cloud-auth/callback?code=the-code&state=" + state + "&iss=" +
         form_encoded({{"", kIssuer}}).substr(1) + more;
}

// Content-Length comes from the real body size, so a case that needs a missing length writes its
// request by hand, and one with too little body cuts this one short. Headers passed in replace the
// Content-Type default, and each must bring its own line ending.
std::string request(const std::string& body, const std::string& headers = "Content-Type: application/json\r\n",
                    const std::string& line = "POST /oauth/callback HTTP/1.1") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string post(const std::string& uri) { return request(json::compact_ascii(json::Object{{"callback", uri}})); }

// Connects to 127.0.0.1:port, sends `parts` (pausing `pause` seconds between them), and returns
// everything the listener sent until it closed.
std::string exchange(std::uint16_t port, const std::vector<std::string>& parts, double pause = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without a receive limit, a listener that neither answers nor closes would hang the test; after
  // 10 seconds without data recv fails and the loop below ends.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    ::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
  }
  // The sending side isn't shut down after the last part, so a request cut short looks to the
  // listener like silence, not like the end of the stream; it is answered only when the listener
  // stops waiting.
  std::string reply;
  char buffer[512];
  // recv gives 0 when the listener closes and -1 on an error or the time limit; both end the loop
  // with what has arrived so far.
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Replies are compared byte for byte, so these also fix the empty body and the Connection header.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kBad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool opened(const std::string&) { return true; }

// A started broker whose loop runs on its own thread.
class Broker {
 public:
  explicit Broker(CallbackTiming timing = {})
      : broker_(io_.get_executor(), dir_.path(), background_, kIssuer, timing), thread_([this] { io_.run(); }) {
    on_loop(broker_.start());
  }
  ~Broker() {
    // The order matters: close() needs the loop still running, dropping the guard then lets run()
    // return once its work is done, and only after that can join() end. A test may have closed the
    // broker before, so close() must bear a second call.
    on_loop(broker_.close());
    guard_.reset();
    thread_.join();
  }

  // Runs a task on the loop thread and blocks until it ends, passing on its result or its
  // exception. Called from the loop thread itself it would deadlock, because the loop would be
  // waiting for its own work.
  template <class T>
  T on_loop(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  // Starts an authorization for `state`; the future holds the accepted URI, "cancelled", or
  // "failed: " and the failure's text (told apart on the loop, so no failure crosses threads).
  std::future<std::string> authorize(const std::string& state, OpenBrowser open = opened, bool until_pending = true) {
    // A signal of its own for each: a slot holds one handler, and authorizations overlap here.
    signals_.push_back(std::make_unique<asio::cancellation_signal>());
    auto future = asio::co_spawn(io_, outcome(broker_.authorize("https://service.test/authorize", state, std::move(open))),
                                 asio::bind_cancellation_slot(signals_.back()->slot(), asio::use_future));
    // Without this wait a test could post its callback before the authorization is registered and
    // be refused. Callers pass false when the attempt ends by itself and may not be seen pending.
    if (until_pending) wait_until([&] { return pending(); });
    return future;
  }
  void close() { on_loop(broker_.close()); }
  static asio::awaitable<std::string> outcome(asio::awaitable<std::string> task) {
    std::string result;
    try {
      result = co_await std::move(task);
    } catch (const std::system_error& e) {
      // This handler must come before the general one, as system_error derives from
      // std::exception. Just operation_canceled is reported as cancelled; other codes become
      // failures with their text.
      result = e.code() == std::errc::operation_canceled ? "cancelled" : std::string("failed: ") + e.what();
    } catch (const std::exception& e) {
      result = std::string("failed: ") + e.what();
    }
    co_return result;
  }
  bool pending() {
    // Asked on the loop, so the broker's state isn't read while a handler changes it. The broker
    // is a parameter rather than a capture because a coroutine keeps its parameters in its frame,
    // while captures stay in the lambda object.
    return on_loop([](CallbackBroker& b) -> asio::awaitable<bool> { co_return b.pending(); }(broker_));
  }
  // Cancels the caller of the latest authorize().
  void cancel() {
    // Posted because a cancellation signal isn't thread-safe and must be emitted where its handler
    // runs. The raw pointer holds even if the vector grows, since the signals are on the heap and
    // kept as long as the Broker.
    asio::post(io_, [signal = signals_.back().get()] { signal->emit(asio::cancellation_type::terminal); });
  }
  void wait_until(const std::function<bool()>& condition) {
    // Polls up to 500 times, 10 ms apart, so for about 5 seconds. Running out isn't reported here;
    // the test's later expectations have to show it.
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::uint16_t port() const { return broker_.port(); }
  const std::filesystem::path& file() const { return broker_.path(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  CallbackBroker& broker() { return broker_; }

 private:
  // Declaration order counts: the broker is built from the folder, context and background above
  // it, and the thread comes last so that it starts when everything it touches exists. The guard
  // keeps run() from returning while the loop is idle.
  ScratchDir dir_{"corvane-broker"};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  Background background_;
  CallbackBroker broker_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
  std::thread thread_;
};

template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(CallbackBroker, RendezvousFileWhileListening) {
  std::filesystem::path file;
  {
    Broker b;
    file = b.file();
    EXPECT_EQ(testing::mode_of(file), 0600u);
    // The format number, the port and the process, named so that a later process given the same
    // id is not taken for it.
    const write_lock::ProcessMark self = write_lock::current_process();
    EXPECT_EQ(testing::read_bytes(file), "{\"version\":1,\"port\":" + std::to_string(b.port()) +
                                             ",\"pid\":" + std::to_string(::getpid()) + ",\"started\":\"" +
                                             self.started + "\",\"boot\":\"" + self.boot + "\"}");
    EXPECT_NE(b.port(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(CallbackBroker, ExchangeRules) {
  Broker b;
  const std::string state = random_text();
  const std::string valid = callback_uri(state);
  std::string one_off = state;
  // Swaps the sixth character for a different one, whatever it was; the length stays the same, so
  // a check of length alone would let it through.
  one_off[5] = one_off[5] == 'a' ? 'b' : 'a';
  const std::string body = json::compact_ascii(json::Object{{"callback", valid}});
  std::string padded = body;
  // JSON allows trailing white space, so spaces bring the body to exactly 12288 bytes without
  // changing its meaning; one more space makes the refused 12289.
  padded.append(12288 - body.size(), ' ');
  const std::string with_origin = request(padded, "Origin:\r\n");
  // Just the head of the request, its Content-Length still 12288, so the body can be sent in two
  // pieces later. This accepted request has no Content-Type, so lacking one is not what gets the
  // other cases refused.
  const std::string header_of_12288 = with_origin.substr(0, with_origin.size() - padded.size());
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    const std::string& reply;
  };
  // Each refused one leaves the authorization waiting; the accepted ones end it.
  const Case refused[] = {
      {"state one character off", {post(callback_uri(one_off))}, kBad},
      {"no iss", {post("corvane-receiver://cloud-auth/callback?code=c&state=" + state)}, kBad},
      {"fragment", {post(valid + "#")}, kBad},
      {"authority with a port", {post("corvane-receiver://cloud-auth:8080/callback?code=c&state=" + state)}, kBad},
      {"two codes", {post(valid + "&code=d")}, kBad},
      {"empty code", {post(callback_uri(state) + "&code=")}, kBad},
      {"code of 4097 characters",
       {post("corvane-receiver://cloud-auth/callback?code=" + std::string(4097, 'c') + "&state=" + state +
             "&iss=https%3A%2F%2Fservice.test%2Fapi%2Fauth")},
       kBad},
      {"two error values", {post(valid + "&error=a&error=b")}, kBad},
      {"HTTP/1.0", {request(body, "", "POST /oauth/callback HTTP/1.0")}, kBad},
      {"lower-case method", {request(body, "", "post /oauth/callback HTTP/1.1")}, kBad},
      {"two content-length differing in case", {request(body, "content-length: " + std::to_string(body.size()) + "\r\n")}, kBad},
      {"origin null", {request(body, "Origin: null\r\n")}, kBad},
      {"transfer-encoding", {request(body, "Transfer-Encoding: chunked\r\n")}, kBad},
      {"non-ASCII byte", {request(body, "X-Name: \xff\r\n")}, kBad},
      {"header block over 8192 bytes", {request(body, "X-Pad: " + std::string(8200, 'p') + "\r\n")}, kBad},
      {"content-length 0", {"POST /oauth/callback HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, kBad},
      {"no content-length", {"POST /oauth/callback HTTP/1.1\r\nHost: x\r\n\r\n" + body}, kBad},
      {"content-length over 12288", {request(padded + " ")}, kBad},
      {"body not JSON", {request("{\"callback\":")}, kBad},
      {"body an array", {request("[1]")}, kBad},
      {"callback not a text", {request("{\"callback\":1}")}, kBad},
      {"header block, then silence", {request(body).substr(0, request(body).size() - body.size())}, kBad},
      {"body cut short", {request(body).substr(0, request(body).size() - 3)}, kBad},
  };
  // One authorization stays waiting through the whole table, so each refusal must leave it
  // untouched, and the accepted request at the end proves it still works.
  auto waiting = b.authorize(state);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(b.port(), c.parts), c.reply);
    EXPECT_TRUE(b.pending());
  }
  // The largest body, sent in two pieces with a pause, with an empty origin: accepted, once.
  EXPECT_EQ(exchange(b.port(), {header_of_12288 + "{", padded.substr(1)}, 0.2), kOk);
  EXPECT_EQ(exchange(b.port(), {post(valid)}), kBad);
  EXPECT_EQ(waiting.get(), valid);
  EXPECT_FALSE(b.pending());
  // Nothing pending: a valid callback is refused too.
  EXPECT_EQ(exchange(b.port(), {post(valid)}), kBad);
}

TEST(CallbackBroker, ErrorCallbackEndsTheAuthorizationWithTwoHundred) {
  Broker b;
  const std::string state = random_text();
  auto waiting = b.authorize(state);
  // The URI carries the right state and issuer, so the sender gets 200; the denial is reported to
  // the waiting caller instead.
  EXPECT_EQ(exchange(b.port(), {post(callback_uri(state, "&error=access_denied"))}), kOk);
  EXPECT_EQ(waiting.get(), "failed: Sign-in was cancelled or denied.");
  EXPECT_FALSE(b.pending());
}

TEST(CallbackBroker, OneAuthorizationAtATimeAndEveryWayOut) {
  Broker b({2, 0.3});
  const std::string state = random_text();
  auto first = b.authorize(state);
  auto second = b.authorize(random_text(), opened, false);
  EXPECT_EQ(second.get(), "failed: A sign-in is already waiting.");
  EXPECT_TRUE(b.pending());  // the first is untouched
  // The time runs out; a late callback is refused.
  EXPECT_EQ(first.get(), "failed: The sign-in did not finish in time.");
  EXPECT_FALSE(b.pending());
  EXPECT_EQ(exchange(b.port(), {post(callback_uri(state))}), kBad);

  // No browser: fails at once, nothing left pending.
  auto refused = b.authorize(state, [](const std::string&) { return false; }, false);
  EXPECT_EQ(refused.get(), "failed: No browser could be started.");
  EXPECT_FALSE(b.pending());

  // A callback that arrives while the browser is still being opened is not lost.
  std::string early_reply;
  // The opener blocks until the listener has replied, and the loop has to serve that reply, so
  // this works only if the broker calls the opener off the loop thread and has registered the
  // state before calling it.
  auto early = b.authorize(state, [&](const std::string& url) {
    EXPECT_EQ(url, "https://service.test/authorize");
    early_reply = exchange(b.port(), {post(callback_uri(state))});
    return true;
  }, false);
  EXPECT_EQ(early.get(), callback_uri(state));
  EXPECT_EQ(early_reply, kOk);

  // The caller cancelled: nothing pending, the callback refused.
  auto cancelled = b.authorize(state);
  b.cancel();
  EXPECT_EQ(cancelled.get(), "cancelled");
  EXPECT_FALSE(b.pending());
  EXPECT_EQ(exchange(b.port(), {post(callback_uri(state))}), kBad);
}

// A connection from `source` (an address of the loopback network) to 127.0.0.1:port, left open.
class Held {
 public:
  Held(std::uint16_t port, const char* source = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::send(fd_, "POST", 4, MSG_NOSIGNAL);  // a request begun and never finished
  }
  ~Held() { ::close(fd_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool connected() const { return connected_; }
  // Whether the listener has closed its end: the end of the stream, nothing sent before it.
  bool closed_by_listener() const {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }
  // Whether the connection is still open at the listener's end (nothing to read, no end).
  bool open() const {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Any local program may connect; the listener serves a handful of exchanges at once, fewer from
// one peer address, and closes each connection beyond that as it accepts it.
TEST(CallbackBroker, ConnectionsBeyondTheBoundsAreClosedAtAccept) {
  Broker b({30, 180});  // held requests stay in flight for the whole test
  const auto exchanges = [&] {
    return b.on_loop([](CallbackBroker& broker) -> asio::awaitable<std::size_t> { co_return broker.exchanges(); }(
        b.broker()));
  };
  std::vector<std::unique_ptr<Held>> held;
  for (std::size_t i = 0; i < kListenerExchangesPerPeer; ++i) held.push_back(std::make_unique<Held>(b.port()));
  b.wait_until([&] { return exchanges() == kListenerExchangesPerPeer; });
  EXPECT_EQ(exchanges(), kListenerExchangesPerPeer);
  // One more from the same address: closed unanswered.
  Held third(b.port());
  EXPECT_TRUE(third.connected());
  EXPECT_TRUE(third.closed_by_listener());
  // Other addresses of the loopback network fill the rest, and no more.
  const char* others[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  for (const char* source : others) held.push_back(std::make_unique<Held>(b.port(), source));
  b.wait_until([&] { return exchanges() == kListenerExchanges; });
  EXPECT_EQ(exchanges(), kListenerExchanges);
  std::size_t served = 0;
  for (const auto& h : held) served += h->open() ? 1 : 0;
  EXPECT_EQ(served, kListenerExchanges);
  // A flood is closed connection by connection and the count never passes the bound.
  for (int i = 0; i < 200; ++i) {
    Held flood(b.port(), others[i % 5]);
    ASSERT_TRUE(flood.closed_by_listener());
  }
  EXPECT_EQ(exchanges(), kListenerExchanges);
  // Once the held ones go, a callback gets through.
  held.clear();
  b.wait_until([&] { return exchanges() == 0; });
  const std::string state = random_text();
  auto waiting = b.authorize(state);
  EXPECT_EQ(exchange(b.port(), {post(callback_uri(state))}), kOk);
  EXPECT_EQ(waiting.get(), callback_uri(state));
}

// The broker destroyed without close(), while its accept loop waits, an exchange is open and an
// authorization waits: the loop runs on and ends, touching nothing that is gone (ASan checks).
TEST(CallbackBroker, DestroyedWithoutCloseWhileEverythingRuns) {
  ScratchDir dir("corvane-broker");
  asio::io_context io;
  Background background;
  std::optional<CallbackBroker> broker(std::in_place, io.get_executor(), dir.path(), background, kIssuer,
                                       CallbackTiming{30, 180});
  asio::co_spawn(io, broker->start(), asio::detached);
  while (broker->port() == 0 || !std::filesystem::exists(broker->path())) io.run_one();
  std::string outcome;
  asio::co_spawn(io, Broker::outcome(broker->authorize("https://service.test/authorize", "s", opened)),
                 [&](std::exception_ptr, std::string text) { outcome = text; });
  Held open(broker->port());
  while (broker->exchanges() == 0 || !broker->pending()) io.run_one();
  broker.reset();
  io.run();  // returns once every coroutine has ended
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(open.closed_by_listener());
}

TEST(CallbackBroker, CloseCancelsTheWaitingAuthorizationAndRemovesTheFile) {
  Broker b;
  auto waiting = b.authorize(random_text());
  b.close();
  EXPECT_EQ(waiting.get(), "cancelled");
  EXPECT_FALSE(std::filesystem::exists(b.file()));
  // The listening socket is gone as well, so the connection itself fails before the callback is
  // sent.
  EXPECT_EQ(exchange(b.port(), {post(callback_uri("x"))}), "connect failed");
}

// ---- The forwarder ---------------------------------------------------------------------------------

// Proxies in the environment must not matter: the forwarder talks to 127.0.0.1 directly.
class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A forwarder that honoured these would turn to port 9 rather than the broker's. The child
    // process started by receiver() inherits them too.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
  }
  void TearDown() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  }
};

TEST_F(Forwarder, DeliversTheCallbackToTheWaitingAuthorization) {
  Broker b;
  const std::string state = random_text();
  auto waiting = b.authorize(state);
  // Gets only the folder: the port has to come from the file the broker wrote there. Returning
  // without an exception is the success.
  forward_callback(b.dir(), callback_uri(state));
  EXPECT_EQ(waiting.get(), callback_uri(state));
}

TEST_F(Forwarder, Failures) {
  Broker listener;  // answers 400: nothing is pending
  ScratchDir dir("corvane-forwarder");
  const std::string port = std::to_string(listener.port());
  const std::string unavailable = kListenerUnavailable;
  const write_lock::ProcessMark self = write_lock::current_process();
  // The live listener's port with a process mark: this process's, or one that has ended.
  const auto marked = [&](const std::string& pid, const std::string& started, const std::string& boot) {
    return "{\"version\":1,\"port\":" + port + ",\"pid\":" + pid + ",\"started\":" + started + ",\"boot\":" + boot + "}";
  };
  const std::string pid = std::to_string(::getpid());
  const std::string started = "\"" + self.started + "\"", boot = "\"" + self.boot + "\"";
  struct Case {
    const char* name;
    std::string file;
    std::string callback;
    std::string failure;  // "" for a failure whose family alone is checked
  };
  const Case cases[] = {
      {"port true", R"({"version":1,"port":true})", callback_uri("s"), unavailable},
      {"port 0", R"({"port":0})", callback_uri("s"), unavailable},
      {"port 65536", R"({"port":65536})", callback_uri("s"), unavailable},
      {"port as text", "{\"port\":\"" + port + "\"}", callback_uri("s"), unavailable},
      {"port real", R"({"port":80.0})", callback_uri("s"), unavailable},
      {"no port", R"({"version":1})", callback_uri("s"), unavailable},
      {"not an object", "[" + port + "]", callback_uri("s"), unavailable},
      {"callback over 8192 characters", "{\"port\":" + port + "}", callback_uri("s", "&p=" + std::string(8192, 'p')),
       unavailable},
      {"listener answers 400", "{\"port\":" + port + "}", callback_uri("s"), kCallbackRefused},
      {"listener answers 400, its process named", marked(pid, started, boot), callback_uri("s"), kCallbackRefused},
      // After a kill -9 the file stays: its process has ended, so the port is not asked at all.
      {"process started at another time", marked(pid, "\"1\"", boot), callback_uri("s"), unavailable},
      {"process of an earlier boot", marked(pid, started, "\"00000000-0000-0000-0000-000000000000\""),
       callback_uri("s"), unavailable},
      {"no such process", marked("2147483647", started, boot), callback_uri("s"), unavailable},
      {"start not a text", marked(pid, "124", boot), callback_uri("s"), unavailable},
      {"start without boot", "{\"port\":" + port + ",\"pid\":" + pid + ",\"started\":" + started + "}",
       callback_uri("s"), unavailable},
      {"start without pid", "{\"port\":" + port + ",\"started\":" + started + ",\"boot\":" + boot + "}",
       callback_uri("s"), unavailable},
      {"pid true", marked("true", started, boot), callback_uri("s"), unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(dir / kRendezvousFile, c.file);
    EXPECT_EQ(failure_of([&] { forward_callback(dir.path(), c.callback); }), c.failure);
  }
  // The families of the other failures.
  std::filesystem::remove(dir / kRendezvousFile);
  EXPECT_THROW(forward_callback(dir.path(), callback_uri("s")), std::system_error);
  testing::write_bytes(dir / kRendezvousFile, "not json");
  EXPECT_THROW(forward_callback(dir.path(), callback_uri("s")), ValueError);
  std::uint16_t closed_port;
  {
    Broker gone;
    closed_port = gone.port();
  }
  // Nobody on the port: an operating-system failure in the listener's own words.
  testing::write_bytes(dir / kRendezvousFile, "{\"port\":" + std::to_string(closed_port) + "}");
  EXPECT_THROW(forward_callback(dir.path(), callback_uri("s")), std::system_error);
  EXPECT_EQ(failure_of([&] { forward_callback(dir.path(), callback_uri("s")); }), unavailable);
  // A FIFO or a link in the file's place is not read.
  std::filesystem::remove(dir / kRendezvousFile);
  ASSERT_EQ(::mkfifo((dir / kRendezvousFile).c_str(), 0600), 0);
  EXPECT_THROW(forward_callback(dir.path(), callback_uri("s")), std::system_error);
  std::filesystem::remove(dir / kRendezvousFile);
  testing::write_bytes(dir / "elsewhere.json", "{\"port\":" + port + "}");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / kRendezvousFile);
  EXPECT_THROW(forward_callback(dir.path(), callback_uri("s")), std::system_error);
}

struct Outcome {
  int status;
  std::string out, err;
};

// The real executable with `arguments`, its standard output and error captured.
Outcome receiver(const std::vector<std::string>& arguments) {
  ScratchDir capture("corvane-forwarder-out");
  // CORVANE_BIN must be set to the folder that holds the built executable.
  std::string command = std::string(std::getenv("CORVANE_BIN")) + "/corvane-receiver";
  // Single quotes keep the shell from acting on the ampersands in the URI; an argument must not
  // contain a single quote itself.
  for (const std::string& a : arguments) command += " '" + a + "'";
  command += " >" + (capture / "out").string() + " 2>" + (capture / "err").string();
  const int status = std::system(command.c_str());
  // -1 marks a command that didn't exit normally, a value no exit status can equal. The files are
  // read after system() has waited for the command to end.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_bytes(capture / "out"),
          testing::read_bytes(capture / "err")};
}

TEST_F(Forwarder, TheExecutableReportsThroughTheStartUpFailureLine) {
  Broker b;
  const std::string state = random_text();
  auto waiting = b.authorize(state);
  // The desktop entry's form: the URI as the only positional argument. Success is silent.
  const Outcome delivered = receiver({"--data-dir", b.dir().string(), callback_uri(state)});
  EXPECT_EQ(delivered.status, 0);
  EXPECT_EQ(delivered.out + delivered.err, "");
  EXPECT_EQ(waiting.get(), callback_uri(state));
  // Windows' form, with nothing pending any more.
  const Outcome refused = receiver({"--data-dir", b.dir().string(), "--oauth-callback", callback_uri(state)});
  // The first delivery used the authorization up, so the same URI is now refused, with the reason
  // on standard error.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Receiver could not start: Callback was not accepted by the running receiver\n"
                         "See apps/receiver-desktop/README.md for driver setup.\n");
}

}  // namespace
}  // namespace corvane
