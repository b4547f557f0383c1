// The server's request handling against a stand-in connection and a stand-in chat delivery, with
// the session's clock held still (no tick pauses, no time-outs); and the shutdown of a running
// server with a phone on a real loopback connection. The profile and chat workers are real threads.

#include "receiver/link/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/link/phone_client.hpp"
#include "support/async.hpp"
#include "support/served_receiver.hpp"
#include "support/store_support.hpp"
#include "support/tls_fixture.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using json::Object;
using json::Value;

constexpr const char* kPhone = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c";

// A connection the test feeds and reads; what the server sends is kept as parsed JSON.
class FakeConnection : public ws::Connection {
 public:
  explicit FakeConnection(asio::any_io_executor ex) : arrived_(ex), sent_signal_(ex), unstalled_(ex) {}

  awaitable<std::optional<ws::Message>> read() override {
    while (inbox_.empty() && !closed_) co_await arrived_.wait();
    if (inbox_.empty()) co_return std::nullopt;
    ws::Message m = std::move(inbox_.front());
    inbox_.pop_front();
    co_return m;
  }
  awaitable<void> send(std::string data, double, ws::Frame) override {
    while (stalled_ && !closed_) co_await unstalled_.wait();
    if (closed_) throw ws::ConnectionClosed(code_.value_or(ws::kAbnormal));
    sent_.push_back(json::parse_json(data));
    sent_signal_.notify();
    co_return;
  }
  awaitable<void> close(std::uint16_t code) override {
    end(code);
    co_return;
  }
  void close_later(std::uint16_t code) override { end(code); }
  void abort() override { end(ws::kAbnormal); }
  bool is_open() const override { return !closed_; }
  const std::string& target() const override { return target_; }
  asio::ip::tcp::endpoint local_endpoint() const override { return {}; }
  asio::ip::tcp::endpoint remote_endpoint() const override { return {}; }
  std::optional<std::uint16_t> close_code() const override { return code_; }

  void push(const Value& message) { push_text(json::compact_utf8(message)); }
  // A frame as the phone wrote it (which our own writer might refuse to produce).
  void push_text(std::string text) {
    inbox_.push_back({std::move(text), false});
    arrived_.notify();
  }
  // The phone hangs up normally.
  void hang_up() { end(ws::kNormal); }
  // While stalled, every send waits (a phone that has stopped reading), until the connection ends.
  void stall(bool on) {
    stalled_ = on;
    unstalled_.notify();
  }
  // Messages pushed that the server has not read yet.
  std::size_t unread() const { return inbox_.size(); }

  // The next message the server sent that the test has not looked at; fails after 5 s.
  awaitable<Value> next() {
    const double end = steady() + 5;
    while (seen_ == sent_.size()) {
      if (steady() > end) throw std::runtime_error("the server sent nothing");
      co_await (sent_signal_.wait() || loop::sleep(0.5));
    }
    Value m = sent_[seen_++];
    if (const Value* lease = m.find("lease"); lease && lease->is_string()) lease_ = lease->as_string();
    co_return m;
  }
  // Types of everything sent within `seconds` from now.
  awaitable<std::vector<std::string>> drain(double seconds) {
    co_await loop::sleep(seconds);
    std::vector<std::string> types;
    while (seen_ < sent_.size()) types.push_back((co_await next()).find("type")->as_string());
    co_return types;
  }
  const std::string& lease() const { return lease_; }

 private:
  void end(std::uint16_t code) {
    if (closed_) return;
    closed_ = true;
    code_ = code;
    arrived_.notify();
    unstalled_.notify();
  }

  std::deque<ws::Message> inbox_;
  loop::Signal arrived_, sent_signal_, unstalled_;
  std::vector<Value> sent_;
  std::size_t seen_ = 0;
  bool closed_ = false;
  bool stalled_ = false;
  std::optional<std::uint16_t> code_;
  std::string target_ = "/controller";
  std::string lease_;
};

// A chat delivery that can be held open and made to fail.
class FakeChat : public ChatDelivery {
 public:
  void send(const Value& text, const Value& channel, CancelEvent& cancelled) override {
    chat_line(text, channel);
    std::unique_lock lock(mutex_);
    ++sends_;
    started_ = true;
    cv_.notify_all();
    while (hold_ && !cancelled.is_set()) {
      lock.unlock();
      cancelled.wait_for(0.01);
      lock.lock();
    }
    if (cancelled.is_set() && hold_) {
      saw_cancel_ = true;
      throw ChatError("Chat delivery was cancelled.");
    }
    if (failure_) std::rethrow_exception(failure_);
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  void fail_with(std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    failure_ = e;
  }
  int sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }
  bool saw_cancel() {
    std::lock_guard lock(mutex_);
    return saw_cancel_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false, started_ = false, saw_cancel_ = false;
  int sends_ = 0;
  std::exception_ptr failure_;
};

// The memory backend, except that every write fails while `failing` is set (a device that went away).
class FlakyOutput : public MemoryOutput {
 public:
  explicit FlakyOutput(std::shared_ptr<std::atomic<bool>> failing) : failing_(std::move(failing)) {}
  void write(const State& s) override {
    if (failing_->load()) throw OsError(EIO, "The virtual pad went away");
    MemoryOutput::write(s);
  }

 private:
  std::shared_ptr<std::atomic<bool>> failing_;
};

// Makes a lock wait in the store controllable: while `blocked`, the store's retry sleep waits.
struct LockGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool blocked = false;
  void sleep(double) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !blocked; });
  }
  void open() {
    std::lock_guard lock(mutex);
    blocked = false;
    cv.notify_all();
  }
};

struct Rig {
  store_test::TempDir dir;
  // The sessions' and the output's clock: held still unless a test moves it (the watchdog reads it).
  std::atomic<double> now = 1000;
  std::shared_ptr<std::atomic<bool>> output_fails = std::make_shared<std::atomic<bool>>(false);
  GuardedOutput output{std::make_unique<FlakyOutput>(output_fails), [this] { return now.load(); }};
  std::shared_ptr<FakeChat> chat = std::make_shared<FakeChat>();
  LockGate gate;
  std::unique_ptr<ReceiverServer> server;
  std::vector<std::string> invitations;

  Rig(asio::io_context& io, bool with_chat = true) {
    auto builtins = store_test::write_builtins(
        dir.path(), {store_test::button_profile("alpha"), store_test::button_profile("beta")});
    StoreClocks clocks;
    clocks.sleep = [this](double s) { gate.sleep(s); };
    ReceiverServer::Options options;
    options.profiles = std::make_shared<ProfileStore>(dir.path() / "profiles", builtins, clocks);
    if (with_chat) options.chat = chat;
    options.clock = [this] { return now.load(); };
    options.on_invitation = [this](const std::string& link) { invitations.push_back(link); };
    server = std::make_unique<ReceiverServer>(io.get_executor(), output, dir.path() / "data",
                                              Invitation("10.77.0.1", 4000, std::string(64, 'a')), options);
  }
  ~Rig() { output.close(); }

  // The phone hangs up; waits until its handler has cleaned up.
  awaitable<void> finish(FakeConnection& phone) {
    phone.hang_up();
    while (server->clients() > 0) co_await loop::sleep(0.005);
  }

  // Opens an invitation (unless one is on offer already), pairs `phone` through the handler and
  // returns what the server answered first (`ready`).
  awaitable<Value> pair(asio::io_context& io, std::shared_ptr<FakeConnection> phone, bool renew = true) {
    if (renew) server->renew();
    asio::co_spawn(io, server->handler(phone), asio::detached);
    phone->push(
        Object{{"type", "hello"}, {"v", 3}, {"phoneId", kPhone}, {"token", server->invitation().token}});
    co_return co_await phone->next();
  }
};

Value chat(const std::string& id, const std::string& lease, std::int64_t revision = 0,
           std::string text = "hello") {
  return Object{{"type", "chat"},       {"id", id},     {"lease", lease},
                {"revision", revision}, {"text", text}, {"channel", "say"}};
}

std::string error_of(const Value& m) {
  const Value* e = m.find("error");
  return e ? e->as_string() : "";
}

std::string type_of(const Value& m) {
  return m.find("type")->as_string();
}

Value input(std::int64_t seq, const std::string& lease) {
  return Object{{"type", "input"},
                {"seq", seq},
                {"revision", 0},
                {"lease", lease},
                {"state", PhoneClient::neutral_state()}};
}

TEST(ServerRequests, ChatAnswersRecordsAndRefusals) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    Value ready = co_await rig.pair(io, phone);
    EXPECT_EQ(ready.find("chat")->as_int(), 1);

    // Delivered: paused, the bare result, paused.
    phone->push(chat("c1", phone->lease()));
    EXPECT_EQ((co_await phone->next()).find("type")->as_string(), "paused");
    Value delivered = co_await phone->next();
    EXPECT_EQ(delivered, (Value(Object{{"type", "chat-result"}, {"id", "c1"}})));
    EXPECT_EQ((co_await phone->next()).find("type")->as_string(), "paused");
    // The same id again: the recorded result, and nothing typed.
    phone->push(chat("c1", phone->lease()));
    EXPECT_EQ(co_await phone->next(), delivered);
    EXPECT_TRUE((co_await phone->drain(0.05)).empty());
    EXPECT_EQ(rig.chat->sends(), 1);

    // Refusals are answered and not recorded: the same id may come again.
    struct Refusal {
      Value message;
      std::string error;
    };
    const std::vector<Refusal> refusals{
        {chat("c2", phone->lease(), 0, std::string(241, 'x')),
         "Use one message of up to 240 UTF-8 bytes and choose a chat channel."},
        {chat("c2", phone->lease(), 5), "Connection changed. Review your message and try again."},
        {chat("c2", "00000000-0000-4000-8000-000000000000"),
         "Connection changed. Review your message and try again."},
    };
    for (const Refusal& r : refusals) {
      phone->push(r.message);
      Value answer = co_await phone->next();
      EXPECT_EQ(error_of(answer), r.error);
      EXPECT_EQ(answer.find("id")->as_string(), "c2");
    }
    phone->push(chat("c2", phone->lease(), 0, std::string(240, 'x')));
    EXPECT_EQ((co_await phone->next()).find("type")->as_string(), "paused");
    EXPECT_EQ(error_of(co_await phone->next()), "");
    co_await phone->next();
    // An id of 81 bytes gets nothing.
    phone->push(chat(std::string(81, 'i'), phone->lease()));
    EXPECT_TRUE((co_await phone->drain(0.05)).empty());

    // Delivery failures are recorded with their answer.
    struct Failure {
      std::exception_ptr failure;
      std::string error;
    };
    const std::vector<Failure> failures{
        {std::make_exception_ptr(ChatError("WoW lost focus.")), "WoW lost focus."},
        {std::make_exception_ptr(OsError(EIO, "xdotool failed")),
         "Delivery could not be confirmed. Check WoW before retrying."},
        {std::make_exception_ptr(RuntimeFailure("gone")),
         "Delivery could not be confirmed. Check WoW before retrying."},
    };
    int n = 0;
    for (const Failure& f : failures) {
      rig.chat->fail_with(f.failure);
      const std::string id = "f" + std::to_string(n++);
      phone->push(chat(id, phone->lease()));
      co_await phone->next();  // paused
      Value answer = co_await phone->next();
      EXPECT_EQ(error_of(answer), f.error);
      co_await phone->next();  // paused
      phone->push(chat(id, phone->lease()));
      EXPECT_EQ(co_await phone->next(), answer);
    }
    co_await rig.finish(*phone);
  });
}

TEST(ServerRequests, ChatWhileDeliveringAndWhenTheConnectionEnds) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    co_await rig.pair(io, phone);
    rig.chat->hold(true);
    phone->push(chat("c1", phone->lease()));
    EXPECT_EQ((co_await phone->next()).find("type")->as_string(), "paused");
    phone->push(chat("c1", phone->lease()));
    EXPECT_EQ(error_of(co_await phone->next()),
              "This message was already submitted. Check WoW before trying again.");
    phone->push(chat("c9", phone->lease()));
    EXPECT_EQ(error_of(co_await phone->next()), "Another chat message is being delivered. Please wait.");
    // A select is refused while the delivery runs.
    phone->push(Object{{"type", "profile-select"},
                       {"id", "s"},
                       {"lease", phone->lease()},
                       {"profileId", "alpha"},
                       {"profileRevision", 1},
                       {"expectedActivationRevision", 0}});
    EXPECT_EQ(error_of(co_await phone->next()),
              "Profile request failed. Check the profile, refresh the list, and try again.");
    // The phone leaves mid-delivery: the delivery is cancelled and no result goes anywhere.
    co_await rig.finish(*phone);
    EXPECT_TRUE(rig.chat->saw_cancel());
    EXPECT_EQ(rig.server->peer(), nullptr);
    EXPECT_TRUE((co_await phone->drain(0.05)).empty());
  });
}

TEST(ServerRequests, ChatIdLimitPerConnection) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    co_await rig.pair(io, phone);
    for (int i = 0; i < 1000; ++i) {
      phone->push(chat("c" + std::to_string(i), phone->lease()));
      co_await phone->next();
      co_await phone->next();
      co_await phone->next();
    }
    phone->push(chat("one-more", phone->lease()));
    EXPECT_EQ(error_of(co_await phone->next()), "Reconnect the phone to continue chatting.");
    phone->push(chat("c7", phone->lease()));
    const Value recorded = Object{{"type", "chat-result"}, {"id", "c7"}};
    EXPECT_EQ(co_await phone->next(), recorded);
    co_await rig.finish(*phone);
  });
}

TEST(ServerRequests, AnIdThatIsNotUtf8EndsTheConnectionBeforeAnyEffect) {
  // An escaped lone surrogate reads as text, but no answer could carry it back.
  const std::vector<std::string> requests{
      R"({"type":"chat","id":"c\ud800","lease":"LEASE","revision":0,"text":"hello","channel":"say"})",
      R"({"type":"profile-select","id":"s\udfff","lease":"LEASE","profileId":"alpha","profileRevision":1,)"
      R"("expectedActivationRevision":0})",
      R"({"type":"profiles-list","id":"\ud83d"})",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    testing::run_async([&](asio::io_context& io) -> awaitable<void> {
      Rig rig(io);
      auto phone = std::make_shared<FakeConnection>(io.get_executor());
      co_await rig.pair(io, phone);
      std::string frame = request;
      if (const std::size_t at = frame.find("LEASE"); at != std::string::npos)
        frame.replace(at, 5, phone->lease());
      phone->push_text(frame);
      // Nothing follows it (and the clock stands still, so no time-out could end the connection).
      for (int i = 0; i < 200 && rig.server->clients() > 0; ++i) co_await loop::sleep(0.01);
      EXPECT_EQ(phone->close_code(), ws::kPolicy);
      EXPECT_TRUE((co_await phone->drain(0)).empty());  // not even `paused`
      EXPECT_EQ(rig.chat->sends(), 0);
      EXPECT_EQ(ProfileStore::activation_revision(rig.server->profiles().read()), 0);
    });
  }
}

TEST(ServerRequests, WithoutChatDeliveryEveryChatIsUnavailable) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io, false);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    Value ready = co_await rig.pair(io, phone);
    EXPECT_EQ(ready.find("chat"), nullptr);
    phone->push(chat("c1", phone->lease(), 0, std::string(300, 'x')));
    EXPECT_EQ(error_of(co_await phone->next()),
              "WoW chat is unavailable on this desktop. Check the receiver setup instructions.");
    co_await rig.finish(*phone);
  });
}

Value select(const std::string& id, const std::string& lease, const std::string& profile, Value expected) {
  return Object{{"type", "profile-select"}, {"id", id},
                {"lease", lease},           {"profileId", profile},
                {"profileRevision", 1},     {"expectedActivationRevision", expected}};
}

TEST(ServerRequests, ProfileRequestOrderings) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    co_await rig.pair(io, phone);
    const std::string failed = "Profile request failed. Check the profile, refresh the list, and try again.";

    // A lease that is not live: the failure alone.
    phone->push(select("s0", "00000000-0000-4000-8000-000000000000", "alpha", 0));
    EXPECT_EQ(error_of(co_await phone->next()), failed);
    EXPECT_TRUE((co_await phone->drain(0.05)).empty());
    // A stale expected revision: paused, the failure, paused.
    phone->push(select("s1", phone->lease(), "alpha", 3));
    EXPECT_EQ((co_await phone->next()).find("type")->as_string(), "paused");
    EXPECT_EQ(error_of(co_await phone->next()), failed);
    EXPECT_EQ((co_await phone->next()).find("type")->as_string(), "paused");

    // While the select waits for write.lock, a list finds it running.
    std::filesystem::create_directories(rig.dir.path() / "profiles" / "write.lock");
    {
      std::lock_guard lock(rig.gate.mutex);
      rig.gate.blocked = true;
    }
    phone->push(select("s2", phone->lease(), "beta", 0));
    EXPECT_EQ((co_await phone->next()).find("type")->as_string(), "paused");
    phone->push(Object{{"type", "profiles-list"}, {"id", "l1"}});
    Value busy = co_await phone->next();
    EXPECT_EQ(busy.find("id")->as_string(), "l1");
    EXPECT_EQ(error_of(busy), "Another profile request is in progress.");
    std::filesystem::remove(rig.dir.path() / "profiles" / "write.lock");
    rig.gate.open();
    // Success: the layout, then the result whose activation revision is the layout's.
    Value layout = co_await phone->next();
    EXPECT_EQ(layout.find("type")->as_string(), "layout");
    EXPECT_EQ(layout.find("revision")->as_int(), 1);
    EXPECT_EQ(layout.find("profile")->find("id")->as_string(), "beta");
    Value result = co_await phone->next();
    EXPECT_EQ(result.find("id")->as_string(), "s2");
    EXPECT_EQ(result.find("catalog")->find("activationRevision")->as_int(), 1);
    EXPECT_EQ(rig.server->active().find("revision")->as_int(), 1);
    EXPECT_TRUE(rig.server->session()->layout_pending());

    // The list carries the bridge state.
    phone->push(Object{{"type", "layout-ready"}, {"revision", 1}});
    co_await phone->next();  // paused
    phone->push(Object{{"type", "profiles-list"}, {"id", "l2"}});
    Value list = co_await phone->next();
    EXPECT_EQ(*list.find("catalog")->find("consolePortBridge"),
              (Value(Object{{"enabled", false}, {"detail", "ConsolePort sync off"}})));
    co_await rig.finish(*phone);
  });
}

TEST(ServerRequests, AdoptingTheActiveContentAgainBringsNoLayout) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    co_await rig.pair(io, phone);
    auto adopt = [&](const std::string& id, std::int64_t expected) {
      return Value(Object{{"type", "profile-adopt"},
                          {"id", id},
                          {"lease", phone->lease()},
                          {"profile", store_test::button_profile("cloudy")},
                          {"source", store_test::cloud_source("cloudy")},
                          {"expectedActivationRevision", expected}});
    };
    phone->push(adopt("a1", 0));
    std::vector<std::string> first;
    for (int i = 0; i < 3; ++i) first.push_back((co_await phone->next()).find("type")->as_string());
    EXPECT_EQ(first, (std::vector<std::string>{"paused", "layout", "profiles-result"}));
    phone->push(Object{{"type", "layout-ready"}, {"revision", 1}});
    co_await phone->next();  // paused
    phone->push(adopt("a2", 1));
    EXPECT_EQ((co_await phone->next()).find("type")->as_string(), "paused");
    Value again = co_await phone->next();
    EXPECT_EQ(again.find("type")->as_string(), "profiles-result");
    EXPECT_EQ(again.find("catalog")->find("activationRevision")->as_int(), 1);
    EXPECT_NE(again.find("catalog")->find("adoption"), nullptr);
    EXPECT_TRUE((co_await phone->drain(0.05)).empty());
    co_await rig.finish(*phone);
  });
}

TEST(ServerPairing, ResetPairingDisconnectsWith1000AndForgetsThePhone) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    Value ready = co_await rig.pair(io, phone);
    const std::string token = ready.find("reconnectToken")->as_string();
    const std::size_t offered = rig.invitations.size();
    co_await rig.server->reset_pairing();
    EXPECT_EQ(phone->close_code(), ws::kNormal);
    while (rig.server->clients() > 0) co_await loop::sleep(0.005);
    EXPECT_EQ(rig.server->peer(), nullptr);
    // A fresh invitation is on offer, and the old reconnect token no longer works.
    EXPECT_GT(rig.invitations.size(), offered);
    EXPECT_FALSE(rig.invitations.back().empty());
    auto again = std::make_shared<FakeConnection>(io.get_executor());
    asio::co_spawn(io, rig.server->handler(again), asio::detached);
    again->push(Object{{"type", "hello"}, {"v", 3}, {"phoneId", kPhone}, {"reconnectToken", token}});
    while (again->is_open()) co_await loop::sleep(0.005);
    EXPECT_EQ(again->close_code(), ws::kPolicy);
    while (rig.server->clients() > 0) co_await loop::sleep(0.005);
    // Without a phone, disconnect_peer offers a fresh invitation.
    const std::string before = rig.invitations.back();
    co_await rig.server->disconnect_peer();
    EXPECT_NE(rig.invitations.back(), before);
  });
}

TEST(ServerPairing, APairingImageThatCannotBeWithdrawnNeitherUndoesNorHalfDoesThePairing) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    // pairing-code.json cannot be removed (as in a read-only profile directory).
    const auto image = rig.server->profiles().directory() / "pairing-code.json";
    std::filesystem::create_directories(image / "held");
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    Value ready = co_await rig.pair(io, phone);
    EXPECT_EQ(type_of(ready), "ready");
    const std::string token = ready.find("reconnectToken")->as_string();
    const Value saved = json::parse_json(store_test::slurp(rig.dir.path() / "data" / "pairing-identity.json"));
    EXPECT_EQ(*saved.find("phone"), Value(Object{{"id", kPhone}, {"token", token}}));
    co_await rig.finish(*phone);
    // And the phone comes back with its token while the file still cannot be removed.
    auto again = std::make_shared<FakeConnection>(io.get_executor());
    asio::co_spawn(io, rig.server->handler(again), asio::detached);
    again->push(Object{{"type", "hello"}, {"v", 3}, {"phoneId", kPhone}, {"reconnectToken", token}});
    Value back = co_await again->next();
    EXPECT_EQ(type_of(back), "ready");
    EXPECT_EQ(*back.find("reconnectToken"), Value(token));
    co_await rig.finish(*again);
    EXPECT_TRUE(std::filesystem::is_directory(image / "held"));
  });
}

// ---- Connections -------------------------------------------------------------------------------------

TEST(ServerConnections, AFifthConnectionReplacesTheOldestOneThatHasNotSaidHello) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    std::vector<std::shared_ptr<FakeConnection>> silent;
    for (int i = 0; i < 4; ++i) {
      silent.push_back(std::make_shared<FakeConnection>(io.get_executor()));
      asio::co_spawn(io, rig.server->handler(silent.back()), asio::detached);
      co_await loop::sleep(0.005);
    }
    EXPECT_EQ(rig.server->clients(), 4u);
    // The fifth is admitted: the oldest silent one gives way with 1008, and the fifth pairs.
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    Value ready = co_await rig.pair(io, phone);
    EXPECT_EQ(type_of(ready), "ready");
    EXPECT_EQ(silent[0]->close_code(), ws::kPolicy);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(silent[i]->is_open());
    EXPECT_EQ(rig.server->clients(), 4u);
    // The paired phone never gives way: the next newcomer replaces the oldest silent one left.
    auto sixth = std::make_shared<FakeConnection>(io.get_executor());
    asio::co_spawn(io, rig.server->handler(sixth), asio::detached);
    co_await loop::sleep(0.005);
    EXPECT_EQ(silent[1]->close_code(), ws::kPolicy);
    EXPECT_TRUE(phone->is_open());
    EXPECT_TRUE(sixth->is_open());
    EXPECT_EQ(rig.server->clients(), 4u);
    for (auto& c : {silent[2], silent[3], sixth}) c->hang_up();
    co_await rig.finish(*phone);
  });
}

TEST(ServerConnections, FourOutstandingRequestsHoldTheReadsWhileTheInputTimeOutRuns) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    co_await rig.pair(io, phone);
    // The phone stops reading, so no request can answer: four of them stay outstanding, and the
    // input frame behind them is not read.
    phone->stall(true);
    for (int i = 1; i <= 4; ++i)
      phone->push(Object{{"type", "profiles-list"}, {"id", "l" + std::to_string(i)}});
    phone->push(input(0, phone->lease()));
    co_await loop::sleep(0.1);
    EXPECT_EQ(phone->unread(), 1u);
    // Once all four have answered, reading resumes.
    phone->stall(false);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      Value answer = co_await phone->next();
      EXPECT_EQ(type_of(answer), "profiles-result");
      ids.push_back(answer.find("id")->as_string());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"l1", "l2", "l3", "l4"}));
    EXPECT_EQ(type_of(co_await phone->next()), "ack");
    EXPECT_EQ(phone->unread(), 0u);

    // Held up the same way, the input time-out still runs: the tick closes with 1008.
    phone->stall(true);
    for (int i = 5; i <= 8; ++i)
      phone->push(Object{{"type", "profiles-list"}, {"id", "l" + std::to_string(i)}});
    phone->push(input(1, phone->lease()));
    co_await loop::sleep(0.05);
    EXPECT_EQ(phone->unread(), 1u);
    rig.now = rig.now + kInputTimeout + 0.5;
    while (rig.server->clients() > 0) co_await loop::sleep(0.005);
    EXPECT_EQ(phone->close_code(), ws::kPolicy);
    EXPECT_EQ(rig.server->peer(), nullptr);
    EXPECT_EQ(rig.server->last_connection_failure(), "Input timed out");
  });
}

TEST(ServerConnections, OutputFailureDuringInputEndsTheConnectionAndTheNextPhoneAtItsFirstFrame) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    auto phone = std::make_shared<FakeConnection>(io.get_executor());
    co_await rig.pair(io, phone);
    phone->push(input(0, phone->lease()));
    EXPECT_EQ(type_of(co_await phone->next()), "ack");
    const std::size_t offered = rig.invitations.size();
    *rig.output_fails = true;
    phone->push(input(1, phone->lease()));
    while (rig.server->clients() > 0) co_await loop::sleep(0.005);
    EXPECT_EQ(phone->close_code(), ws::kPolicy);
    EXPECT_EQ(rig.server->peer(), nullptr);
    EXPECT_EQ(rig.server->last_connection_failure(), "Virtual gamepad report failed; the device was closed");
    EXPECT_TRUE(rig.output.error());
    // A fresh invitation is on offer at once, and a phone pairs with it ...
    EXPECT_GT(rig.invitations.size(), offered);
    EXPECT_FALSE(rig.invitations.back().empty());
    EXPECT_EQ(rig.invitations.back(), rig.server->current_invitation());
    auto next_phone = std::make_shared<FakeConnection>(io.get_executor());
    EXPECT_EQ(type_of(co_await rig.pair(io, next_phone, false)), "ready");
    EXPECT_EQ(rig.server->peer(), next_phone);
    // ... but the output stays failed, so its first applied frame ends it too.
    next_phone->push(input(0, next_phone->lease()));
    while (rig.server->clients() > 0) co_await loop::sleep(0.005);
    EXPECT_EQ(next_phone->close_code(), ws::kPolicy);
    EXPECT_EQ(rig.server->peer(), nullptr);
  });
}

// A backend that can be made to fail, made before the server that writes to it.
struct FlakyServedOutput {
  store_test::TempDir dir;
  std::shared_ptr<std::atomic<bool>> output_fails = std::make_shared<std::atomic<bool>>(false);
  GuardedOutput output{std::make_unique<FlakyOutput>(output_fails)};
};

// A server running on loopback over a backend that can be made to fail, the sessions' clock held
// still (no input or layout time-outs).
struct Served : FlakyServedOutput, testing::ServedReceiver {
  Served(asio::io_context& io, ws::Settings transport = {}, std::shared_ptr<SyncFollower> sync = nullptr)
      : ServedReceiver(io, output, dir.path(), [&](ReceiverServer::Options& options) {
          options.sync = std::move(sync);
          options.clock = [] { return 1000.0; };
          options.transport = transport;
        }) {}
  Value status() const { return json::parse_json(store_test::slurp(profiles() / "receiver-status.json")); }

  // A phone paired with the invitation on offer.
  awaitable<std::unique_ptr<PhoneClient>> phone(ws::Settings settings = {}) {
    return ServedReceiver::phone(kPhone, settings);
  }
};

// The close code the phone sees once the receiver has closed (waits at most 5 s).
awaitable<std::optional<std::uint16_t>> closed_with(PhoneClient& phone,
                                                    std::vector<std::string>* seen = nullptr) {
  const double end = steady() + 5;
  try {
    while (steady() < end && !phone.connection().close_code()) {
      auto m = co_await phone.receive(0.1);
      if (m && seen) seen->push_back(m->find("type")->as_string());
    }
  } catch (const ws::ConnectionClosed&) {
  }
  co_return phone.connection().close_code();
}

TEST(ServerRefresh, OutputFailureInALayoutHandOverEndsTheConnectionButNotTheRefreshLoop) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Served served(io);
    auto phone = co_await served.phone();
    // The device goes away, then the local agent activates a profile: the hand-over's release
    // fails, and the phone is closed with 1008 without a layout.
    *served.output_fails = true;
    ProfileStore agent(served.profiles(), served.builtins());
    const Value alpha = "alpha", first = 1, none = 0;
    agent.select(alpha, first, none);
    std::vector<std::string> seen;
    EXPECT_EQ(co_await closed_with(*phone, &seen), ws::kPolicy);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "layout"), 0);
    EXPECT_EQ(served.server->active().find("revision")->as_int(), 1);
    EXPECT_EQ(served.server->last_refresh_error(), "Virtual gamepad report failed; the device was closed");
    // The refresh loop goes on: the status says nobody is connected and keeps being rewritten, and
    // the fresh invitation reaches pairing-code.json.
    const double end = steady() + 5;
    while (steady() < end && served.server->peer()) co_await loop::sleep(0.01);
    EXPECT_EQ(served.server->peer(), nullptr);
    double stamp = 0;
    while (steady() < end) {
      Value status = served.status();
      if (!status.find("connected")->as_bool()) {
        if (stamp == 0)
          stamp = status.find("updatedAt")->as_double();
        else if (status.find("updatedAt")->as_double() > stamp)
          break;
      }
      co_await loop::sleep(0.05);
    }
    Value status = served.status();
    EXPECT_FALSE(status.find("connected")->as_bool());
    EXPECT_EQ(status.find("revision")->as_int(), 1);
    EXPECT_GT(status.find("updatedAt")->as_double(), stamp);
    EXPECT_GT(stamp, 0);
    while (steady() < end && !std::filesystem::exists(served.profiles() / "pairing-code.json"))
      co_await loop::sleep(0.05);
    EXPECT_FALSE(served.server->current_invitation().empty());
    Value code = json::parse_json(store_test::slurp(served.profiles() / "pairing-code.json"));
    EXPECT_EQ(code.find("png")->as_string(), base64(pairing_png(served.server->current_invitation())));
    co_await served.end();
  });
}

// A follower that records what the server asks of it, and on which thread.
class RecordingFollower : public SyncFollower {
 public:
  void configure(std::vector<std::filesystem::path> roots) override {
    std::lock_guard lock(mutex_);
    note(roots.empty() ? "configure none" : "configure " + roots.front().filename().string());
    enabled_ = !roots.empty();
    detail_ = enabled_ ? "watching" : "off";
  }
  void poll(bool baseline) override {
    std::lock_guard lock(mutex_);
    note(baseline ? "baseline" : "poll");
  }
  std::string detail() const override {
    std::lock_guard lock(mutex_);
    return detail_;
  }
  bool enabled() const override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether any call came from `thread`.
  bool called_on(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    return std::find(threads_.begin(), threads_.end(), thread) != threads_.end();
  }

 private:
  void note(std::string call) {
    calls_.push_back(std::move(call));
    threads_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
  bool enabled_ = false;
  std::string detail_ = "off";
};

// A follower whose first poll fails with a run-time failure, and that asks for a poll at every pass.
class FailingOnceFollower : public SyncFollower {
 public:
  void configure(std::vector<std::filesystem::path>) override {}
  void poll(bool baseline) override {
    if (baseline) return;
    if (polls_++ == 0) throw RuntimeFailure("The pairing image could not be rendered.");
  }
  std::string detail() const override { return "watching"; }
  bool enabled() const override { return true; }
  bool due() const override { return true; }
  int polls() const { return polls_; }

 private:
  std::atomic<int> polls_{0};
};

TEST(ServerRefresh, ARunTimeFailureEndsThePassButNotTheRefreshLoop) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    auto follower = std::make_shared<FailingOnceFollower>();
    Served served(io, {}, follower);
    const double end = steady() + 5;
    while (steady() < end && follower->polls() < 2) co_await loop::sleep(0.01);
    EXPECT_GE(follower->polls(), 2);  // a pass after the failed one polled again
    EXPECT_EQ(served.server->last_refresh_error(), "The pairing image could not be rendered.");
    co_await served.end();
  });
}

TEST(ServerRefresh, ThePassThatHandsOverALayoutReportsTheNewLayoutsStatus) {
  // A pass that finds a newer active record hands it over before it writes the status: no status
  // written once the record was seen may still show the old layout as ready.
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Served served(io);
    struct Report {
      Value status;
      std::int64_t seen;  // the active revision the server had seen when the status went out
    };
    std::vector<Report> reports;
    served.server->on_status = [&](const Value& status) {
      const Value& active = served.server->active();
      reports.push_back({status, active.is_null() ? 0 : active.find("revision")->as_int()});
    };
    auto phone = co_await served.phone();
    ProfileStore agent(served.profiles(), served.builtins());
    const Value alpha = "alpha", first = 1, none = 0;
    agent.select(alpha, first, none);
    std::optional<Value> layout;
    const double end = steady() + 5;
    while (steady() < end && !layout) {
      auto m = co_await phone->receive(0.1);
      if (m && m->find("type")->as_string() == "layout") layout = m;
    }
    EXPECT_TRUE(layout);
    EXPECT_EQ(layout ? layout->find("revision")->as_int() : 0, 1);
    const auto after_handover = [&] {
      return std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.seen == 1; });
    };
    while (steady() < end && after_handover() < 2) co_await loop::sleep(0.05);
    EXPECT_GE(after_handover(), 2);
    for (const Report& r : reports) {
      if (r.seen != 1) continue;
      EXPECT_TRUE(r.status.find("connected")->as_bool());
      EXPECT_EQ(r.status.find("revision")->as_int(), 1);
      EXPECT_FALSE(r.status.find("ready")->as_bool());  // the layout awaits layout-ready
    }
    co_await phone->close();
    co_await served.end();
  });
}

TEST(ServerSync, BaselineAtStartPollsEvery2sOnlyWhileEnabledAndTheDetailIsShown) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    auto follower = std::make_shared<RecordingFollower>();
    Served served(io, {}, follower);
    std::vector<std::string> sync_seen;
    served.server->on_status = [&](const Value& record) { sync_seen.push_back(record.find("sync")->as_string()); };
    while (follower->calls().empty()) co_await loop::sleep(0.01);
    EXPECT_EQ(follower->calls(), (std::vector<std::string>{"baseline"}));
    // Without folders, eight passes and more go by without a poll.
    co_await loop::sleep(2.3);
    EXPECT_EQ(follower->calls(), (std::vector<std::string>{"baseline"}));
    const std::string last_seen = sync_seen.empty() ? std::string() : sync_seen.back();
    EXPECT_EQ(last_seen, "off");
    // Folders set: the next 8th pass polls, and the catalogue and the status carry the new line.
    std::vector<std::filesystem::path> roots{served.dir.path() / "wow"};
    co_await served.server->configure_sync(roots);
    const double end = steady() + 5;
    while (steady() < end && follower->calls().size() < 3) co_await loop::sleep(0.01);
    EXPECT_EQ(follower->calls(), (std::vector<std::string>{"baseline", "configure wow", "poll"}));
    auto [summary, active] = co_await served.server->catalog();
    EXPECT_EQ(*summary.find("consolePortBridge"), (Value(Object{{"enabled", true}, {"detail", "watching"}})));
    EXPECT_EQ(sync_seen.back(), "watching");
    EXPECT_FALSE(follower->called_on(std::this_thread::get_id()));  // all on the profile worker
    co_await served.end();
  });
}

TEST(ServerConnections, KeepalivePingsKeepAReadingPhoneAndDropOneThatStopped) {
  for (bool pings : {true, false}) {
    SCOPED_TRACE(pings ? "pings" : "no pings");
    testing::run_async([pings](asio::io_context& io) -> awaitable<void> {
      ws::Settings transport;
      transport.ping_interval = pings ? 0.05 : 0;
      transport.ping_timeout = 0.2;
      transport.close_timeout = 0.2;
      Served served(io, transport);
      // The phone holds one message at most and does not ping on its own.
      ws::Settings phone_settings;
      phone_settings.queue = 1;
      phone_settings.ping_interval = 0;
      auto phone = co_await served.phone(phone_settings);
      // While it reads, pings come and go and it stays paired.
      double end = steady() + 0.6;
      while (steady() < end) co_await phone->receive(0.05);
      EXPECT_TRUE(phone->connection().is_open());
      EXPECT_NE(served.server->peer(), nullptr);
      // It stops reading with an answer in its queue, so it answers no ping: the server drops it
      // and offers a new invitation. Without pings nothing notices.
      const std::size_t offered = served.invitations.size();
      Value list = Object{{"type", "profiles-list"}, {"id", "l"}};
      co_await phone->send(list);
      end = steady() + (pings ? 5 : 0.6);
      while (steady() < end && served.server->peer()) co_await loop::sleep(0.01);
      if (pings) {
        EXPECT_EQ(served.server->peer(), nullptr);
        EXPECT_GT(served.invitations.size(), offered);
        EXPECT_FALSE(served.invitations.back().empty());
        // The close frame says 1011, unless the transport was torn down before the phone read it.
        std::vector<std::string> seen;
        const auto code = co_await closed_with(*phone, &seen);
        EXPECT_TRUE(code == ws::kInternal || code == ws::kAbnormal) << code.value_or(0);
        EXPECT_EQ(seen, (std::vector<std::string>{"profiles-result"}));
      } else {
        EXPECT_NE(served.server->peer(), nullptr);
        EXPECT_EQ(served.invitations.size(), offered);
        co_await phone->close();
      }
      co_await served.end();
    });
  }
}

// ---- Shutdown ----------------------------------------------------------------------------------------

TEST(ServerShutdown, StopWithAPhoneClosesItAndLeavesTheFilesClean) {
  store_test::TempDir dir;
  GuardedOutput output(std::make_unique<MemoryOutput>());
  std::vector<std::string> invitations;
  testing::run_async([&](asio::io_context& io) -> awaitable<void> {
    testing::ServedReceiver served(io, output, dir.path());
    auto phone = co_await served.phone(kPhone);
    co_await phone->expect("paused");
    co_await phone->input(PhoneClient::neutral_state());
    co_await phone->expect("ack");
    served.stop.set();
    try {
      while (co_await phone->receive(5)) {
      }
    } catch (const ws::ConnectionClosed&) {
    }
    EXPECT_EQ(phone->connection().close_code(), ws::kGoingAway);
    co_await served.ended();
    EXPECT_EQ(served.server->current_invitation(), "");
    EXPECT_EQ(served.server->peer(), nullptr);
    invitations = served.invitations;
  });
  EXPECT_EQ(invitations.back(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "profiles" / "pairing-code.json"));
  Value status = json::parse_json(store_test::slurp(dir.path() / "profiles" / "receiver-status.json"));
  EXPECT_FALSE(status.find("connected")->as_bool());
  EXPECT_FALSE(status.find("ready")->as_bool());
  // The saved port is the one the server bound.
  Value identity_file = json::parse_json(store_test::slurp(dir.path() / "data" / "pairing-identity.json"));
  EXPECT_GT(identity_file.find("port")->as_int(), 0);
  output.with_backend([](Backend& b) { EXPECT_EQ(static_cast<MemoryOutput&>(b).state, kNeutralState); });
}

TEST(ServerInvitations, RenewedAtExpiryWhileUnpairedOnlyAndAtOnceWhenThePhoneLeaves) {
  store_test::TempDir dir;
  GuardedOutput output(std::make_unique<MemoryOutput>());
  auto wall_now = std::make_shared<std::atomic<double>>(2'000'000'000.0);
  Clock wall = [wall_now] { return wall_now->load(); };
  testing::run_async([&](asio::io_context& io) -> awaitable<void> {
    testing::ServedReceiver served(io, output, dir.path(),
                                   [&](ReceiverServer::Options& options) { options.wall = wall; });
    std::vector<std::string>& invitations = served.invitations;
    while (invitations.empty()) co_await loop::sleep(0.01);
    // Expired while nobody is paired: a new code.
    *wall_now = *wall_now + 121;
    while (invitations.size() < 2) co_await loop::sleep(0.01);
    EXPECT_NE(invitations[1], invitations[0]);
    // Paired: the code is withdrawn and not renewed, however much time passes.
    auto phone = co_await served.phone(kPhone);
    EXPECT_EQ(invitations.back(), "");
    const std::size_t withdrawn = invitations.size();
    *wall_now = *wall_now + 500;
    for (int i = 0; i < 4; ++i) {  // a few refresh passes, the phone kept alive
      co_await phone->input(PhoneClient::neutral_state());
      co_await phone->receive(0.15);
    }
    EXPECT_EQ(invitations.size(), withdrawn);
    // The phone leaves: a new code at once.
    co_await phone->close();
    while (invitations.size() == withdrawn) co_await loop::sleep(0.01);
    EXPECT_FALSE(invitations.back().empty());
    co_await served.end();
  });
}

}  // namespace
}  // namespace corvane
