#include "receiver/link/server.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "receiver/base/crypto.hpp"
#include "receiver/base/utf8.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Value;

// ---- Task ------------------------------------------------------------------------------------------

std::shared_ptr<Task> Task::start(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto task = std::make_shared<Task>(executor);
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(task->signal_.slot(), [task](std::exception_ptr failure) {
                   task->failure_ = failure;
                   task->finished_.set();
                 }));
  return task;
}

void Task::cancel() {
  if (!done()) signal_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Task::wait() {
  // Not cancellable on purpose: clean-up must see its tasks end.
  while (!finished_.is_set()) {
    bool interrupted = false;
    try {
      co_await finished_.wait();
    } catch (const std::system_error&) {
      interrupted = true;
    }
    if (interrupted) co_await asio::this_coro::reset_cancellation_state();
  }
}

// ---- Helpers ---------------------------------------------------------------------------------------

namespace {

std::string type_of(const Value& message) {
  const Value& t = message.member("type");
  return t.is_string() ? t.as_string() : std::string();
}

std::int64_t record_revision(const Value& record) {
  const Value& r = record.member("revision");
  return r.is_int64() ? r.as_int() : 0;
}

// One message to send. Call sites name the result before awaiting: g++ 12 mishandles temporaries
// with destructors inside co_await expressions (braced ones fail to compile, others may be
// destroyed twice).
Messages one(Value message) {
  Messages out;
  out.push_back(std::move(message));
  return out;
}

// The request's id, or nullptr when the request is to be ignored. An id that reads as text but is
// not UTF-8 (an escaped lone surrogate) could never be answered: it breaks the protocol, and it
// does so before the request has any effect.
const std::string* checked_request_id(const Value& message) {
  const std::string* id = request_id(message);
  if (id && !utf8::valid(*id)) throw ProtocolError("Request id is not UTF-8");
  return id;
}

bool wants_datagrams(const Value& hello) {
  const Value& d = hello.member("datagram");
  return d.is_int64() && d.as_int() == 1;
}

bool is_profile_request(const std::string& type) {
  return type == "profiles-list" || type == "profile-select" || type == "profile-adopt";
}

// Rethrows the failure of the first finished task among `tasks` and forgets the finished ones.
void collect(std::vector<std::shared_ptr<Task>>& tasks) {
  std::exception_ptr failure;
  std::erase_if(tasks, [&](const std::shared_ptr<Task>& t) {
    if (!t->done()) return false;
    if (t->failure() && !failure) failure = t->failure();
    return true;
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------------

ReceiverServer::ReceiverServer(asio::any_io_executor executor, GuardedOutput& output, fs::path data_dir,
                               Invitation invitation, Options options)
    : executor_(executor),
      output_(output),
      data_dir_(std::move(data_dir)),
      invitation_(std::move(invitation)),
      on_invitation_(std::move(options.on_invitation)),
      profiles_(options.profiles ? std::move(options.profiles)
                                 : std::make_shared<ProfileStore>(data_dir_ / "profiles")),
      enable_udp_(options.enable_udp),
      chat_(std::move(options.chat)),
      pairing_store_(options.pairing_store ? std::move(options.pairing_store)
                                           : std::make_shared<PairingStore>(data_dir_)),
      clock_(std::move(options.clock)),
      wall_(std::move(options.wall)),
      transport_(options.transport),
      pairing_lock_(executor),
      wow_dirs_(std::move(options.wow_dirs)),
      sync_detail_(wow_dirs_.empty() ? kSyncOff : kSyncWaiting),
      pairing_image_(profiles_->directory(), wall_) {
  sync_detail_seen_ = sync_detail_;
  sync_enabled_ = !wow_dirs_.empty();
}

ReceiverServer::~ReceiverServer() {
  worker_.shutdown();
  chat_worker_.shutdown();
}

json::Value ReceiverServer::disconnected_status() const {
  return json::Object{{"connected", false},
                      {"ready", false},
                      {"revision", record_revision(active_)},
                      {"updatedAt", wall_() * 1000.0}};
}

void ReceiverServer::set_invitation(const std::string& link) {
  current_invitation_ = link;
  if (on_invitation_) on_invitation_(link);
}

void ReceiverServer::renew() {
  if (closing_) return;
  set_invitation(invitation_.renew());
}

void ReceiverServer::sync_poll(bool) {
  // The ConsolePort follower hooks in here: a baseline poll records the current snapshot files,
  // a regular poll imports a changed one. Runs on the profile worker.
}

// ---- Start and shutdown ----------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::run(std::string host, std::uint16_t port, asio::ssl::context& tls,
                                          loop::Event& stop) {
  std::exception_ptr failure;
  try {
    auto [summary, active] = co_await catalog();
    (void)summary;
    active_ = active;
    co_await work([this] { sync_poll(true); });
    server_ = std::make_unique<ws::Server>(
        executor_, tls, [this](std::shared_ptr<ws::Connection> c) { return handler(std::move(c)); },
        transport_);
    const std::uint16_t bound = server_->listen(host, port);
    invitation_.port = bound;
    const Value* saved = pairing_store_->value().find("port");
    if (!saved || !saved->is_int64() || saved->as_int() != bound) pairing_store_->update({{"port", bound}});
    renew();
    refresh_ = Task::start(executor_, refresh_loop());
    co_await stop.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  closing_ = true;
  if (refresh_) {
    refresh_->cancel();
    co_await refresh_->wait();
  }
  if (server_) co_await server_->close();
  co_await shutdown();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> ReceiverServer::shutdown() {
  closing_ = true;
  set_invitation("");
  try {
    co_await work([this] { pairing_image_.clear(); });
  } catch (const std::system_error&) {
  } catch (const RuntimeFailure&) {  // the worker is gone already
  }
  try {
    auto write = [this, status = disconnected_status()] { profiles_->write_status(status); };
    co_await work(std::move(write));
  } catch (const std::system_error&) {
  } catch (const ValueError&) {
  } catch (const RuntimeFailure&) {
  }
  worker_.shutdown();
  chat_worker_.shutdown();
}

// ---- Refresh loop ----------------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::refresh_loop() {
  asio::steady_timer timer(executor_);
  for (std::uint64_t pass = 1;; ++pass) {
    try {
      co_await refresh_pass(pass);
    } catch (const ValueError& e) {
      last_refresh_error_ = e.what();
    } catch (const std::system_error& e) {  // OS errors, closed connections, send time-outs
      last_refresh_error_ = e.what();
    }
    timer.expires_after(loop::seconds(kRefreshInterval));
    co_await timer.async_wait(asio::use_awaitable);  // cancellation ends the loop here
  }
}

asio::awaitable<void> ReceiverServer::refresh_pass(std::uint64_t pass) {
  if (!peer_ && wall_() > static_cast<double>(invitation_.expires)) renew();
  if (pass % 8 == 0 && sync_enabled_) co_await work([this] { sync_poll(false); });
  {
    auto [summary, active] = co_await catalog();
    (void)summary;
    if (!active.is_null() && (active_.is_null() || record_revision(active) > record_revision(active_))) {
      active_ = active;
      if (peer_ && session_) {
        auto connection = peer_;
        Messages layout;
        bool output_failed = false;
        try {
          layout = session_->activate(active_);
        } catch (const RuntimeFailure& e) {
          // The release before the hand-over failed: the output is gone, and like any output
          // failure that ends the connection, but not the refresh loop.
          last_refresh_error_ = e.what();
          output_failed = true;
        }
        if (output_failed) {
          co_await connection->close(ws::kPolicy);
        } else {
          co_await send(*connection, layout);
        }
      }
    }
  }
  Value status = session_ ? session_->status() : disconnected_status();
  auto write = [this, status] { profiles_->write_status(status); };
  co_await work(std::move(write));
  if (on_status) {
    Value record = status;
    record.as_object().set("sync", sync_detail_seen_);
    on_status(record);
  }
  if (pass % 4 == 0) {
    auto publish = [this, link = current_invitation_, expires = invitation_.expires] {
      pairing_image_.publish(link, expires);
    };
    co_await work(std::move(publish));
  }
}

// ---- Profile worker jobs ---------------------------------------------------------------------------

asio::awaitable<std::pair<Value, Value>> ReceiverServer::catalog() {
  auto [summary, active, detail] = co_await work([this] {
    // Shared, so an unchanged store.json is neither parsed nor checked again on every pass.
    const std::shared_ptr<const Value> store = profiles_->read_shared();
    Value summary = profiles_->summary(*store);
    summary.as_object().set("consolePortBridge",
                            json::Object{{"enabled", !wow_dirs_.empty()}, {"detail", sync_detail_}});
    return std::tuple<Value, Value, std::string>(std::move(summary), ProfileStore::active_record(*store),
                                                 sync_detail_);
  });
  sync_detail_seen_ = detail;
  co_return std::pair<Value, Value>(std::move(summary), std::move(active));
}

asio::awaitable<void> ReceiverServer::configure_sync(std::vector<fs::path> roots) {
  sync_enabled_ = !roots.empty();
  auto job = [this, roots = std::move(roots)] {
    wow_dirs_ = roots;
    sync_detail_ = wow_dirs_.empty() ? kSyncOff : kSyncWaiting;
    sync_poll(true);
  };
  co_await work(std::move(job));
}

// ---- Pairing ---------------------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::disconnect_peer() {
  if (session_) session_->pause();
  if (peer_) {
    auto connection = peer_;
    co_await connection->close(ws::kNormal);
  } else {
    renew();
  }
}

asio::awaitable<void> ReceiverServer::reset_pairing() {
  auto guard = co_await loop::acquire(pairing_lock_);
  if (session_) session_->pause();
  pairing_store_->forget();
  co_await disconnect_peer();
}

asio::awaitable<void> ReceiverServer::pair(ws::Connection& connection, const Value& hello,
                                           std::shared_ptr<ws::Connection> self,
                                           std::shared_ptr<loop::Event> done,
                                           std::shared_ptr<Session>& session) {
  auto guard = co_await loop::acquire(pairing_lock_);
  if (closing_) throw ProtocolError("Receiver is stopping");
  const Value& phone_id = hello.member("phoneId");
  const Value* reconnect = hello.find("reconnectToken");
  const bool accepted = reconnect && pairing_store_->accepts(phone_id, *reconnect);
  if (reconnect && !accepted) throw ProtocolError("Pairing unavailable");
  std::string credential;
  if (accepted) {
    credential = reconnect->as_string();
    if (peer_) {
      // The same phone on a connection we have not seen end yet: replace it, and wait until its
      // handler has cleaned up entirely.
      auto old_done = peer_done_;
      co_await disconnect_peer();
      if (old_done) co_await old_done->wait();
    }
  } else {
    if (peer_ || !invitation_.redeem(hello.member("token"))) throw ProtocolError("Pairing unavailable");
    credential = pairing_store_->remember(phone_id.as_string());
  }
  invitation_.token.clear();
  peer_ = std::move(self);
  peer_done_ = std::move(done);
  set_invitation("");
  output_.release();
  co_await work([this] { pairing_image_.clear(); });
  session = std::make_shared<Session>(output_, clock_, chat_ != nullptr, wall_);
  session_ = session;
  Value ready = session->ack("ready");
  ready.as_object().set("reconnectToken", credential);
  Messages out{std::move(ready)};
  for (auto& m : session->activate(active_)) out.push_back(std::move(m));
  co_await send(connection, out);
}

// ---- Connections -----------------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::send(ws::Connection& connection, const Messages& messages) {
  for (const Value& m : messages) {
    std::string text = json::compact_utf8(m);
    co_await connection.send(std::move(text), kSendTimeout);
  }
}

asio::awaitable<void> ReceiverServer::tick_loop(std::shared_ptr<ws::Connection> connection,
                                                std::shared_ptr<Session> session) {
  asio::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(loop::seconds(kTickInterval));
    co_await timer.async_wait(asio::use_awaitable);  // cancellation ends the task here
    bool failed = false;
    try {
      Messages replies = session->tick();
      co_await send(*connection, replies);
    } catch (const ws::ConnectionClosed&) {
      co_return;
    } catch (const ValueError&) {  // the session's protocol failures, lease overflow
      failed = true;
    } catch (const std::system_error&) {  // OS errors, send time-outs
      failed = true;
    } catch (const RuntimeFailure&) {
      failed = true;
    }
    if (failed) {
      try {
        session->pause();
      } catch (const std::system_error&) {
      } catch (const RuntimeFailure&) {
      }
      co_await connection->close(ws::kPolicy);
      co_return;
    }
  }
}

DatagramInput::FailureCallback ReceiverServer::datagram_failure(const std::shared_ptr<ws::Connection>& connection,
                                                                const std::shared_ptr<Session>& session) {
  // Weak: the endpoint must not keep a finished connection or its session alive.
  return [this, weak_connection = std::weak_ptr<ws::Connection>(connection),
          weak_session = std::weak_ptr<Session>(session)] {
    auto c = weak_connection.lock();
    if (!c || peer_ != c) return;
    if (auto s = weak_session.lock()) {
      try {
        s->pause();
      } catch (const std::system_error&) {
      } catch (const RuntimeFailure&) {
      }
    }
    c->close_later(ws::kPolicy);
  };
}

asio::awaitable<void> ReceiverServer::handler(std::shared_ptr<ws::Connection> connection) {
  // 1. Admission.
  if (clients_ >= kMaxClients || connection->target() != kControllerPath) {
    co_await connection->close(ws::kPolicy);
    co_return;
  }
  ++clients_;
  auto done = std::make_shared<loop::Event>(executor_);
  std::shared_ptr<Session> session;
  std::shared_ptr<Task> tick;
  std::shared_ptr<DatagramInput> datagram;
  std::vector<std::shared_ptr<Task>> requests;
  bool failed = false;
  std::exception_ptr unexpected;

  try {
    // 2-4. Hello.
    auto first = co_await ws::read_within(*connection, kHelloTimeout);
    if (first) {
      Value hello = decode(first->data, false, first->binary);
      const Value& phone_id = hello.member("phoneId");
      if (!phone_id.is_string() || !is_uuid_text(phone_id.as_string()))
        throw ProtocolError("Invalid phone identity");
      const Value& v = hello.member("v");
      if (type_of(hello) != "hello" || !v.is_int64() || v.as_int() != kProtocolVersion || closing_)
        throw ProtocolError("Pairing unavailable");
      // 5. The pairing handshake.
      co_await pair(*connection, hello, connection, done, session);
      // 6. Datagram input, when offered and asked for. Without it the connection goes on over
      //    the WebSocket alone; an endpoint already made stays open until the connection ends.
      if (enable_udp_ && wants_datagrams(hello)) {
        try {
          datagram = DatagramInput::create(executor_, connection->local_endpoint().address(), session,
                                           datagram_failure(connection, session), clock_);
          Messages offer = one(messages::udp_offer(datagram->port(), datagram->key()));
          co_await send(*connection, offer);
        } catch (const std::system_error&) {  // OS errors, the send time-out, a closed connection
        } catch (const boost::system::system_error&) {
        }
      }
      // 7. The tick.
      tick = Task::start(executor_, tick_loop(connection, session));
      // 8-9. Messages until the phone closes normally.
      while (auto frame = co_await connection->read()) {
        Value message = decode(frame->data, true, frame->binary);
        const std::string type = type_of(message);
        if (is_profile_request(type)) {
          requests.push_back(
              Task::start(executor_, profile_request(connection, session, std::move(message))));
        } else if (type == "chat") {
          requests.push_back(Task::start(executor_, chat_request(connection, session, std::move(message))));
        } else {
          Messages replies = session->handle(message);
          co_await send(*connection, replies);
        }
        if (std::count_if(requests.begin(), requests.end(), [](auto& t) { return !t->done(); }) >=
            static_cast<std::ptrdiff_t>(kMaxOutstandingRequests)) {
          for (auto& t : requests) co_await t->wait();
        }
        collect(requests);
      }
    }
  } catch (const ValueError&) {  // protocol and validation failures
    failed = true;
  } catch (const std::system_error&) {  // OS errors, time-outs, abnormal closes
    failed = true;
  } catch (const boost::system::system_error&) {
    failed = true;
  } catch (const RuntimeFailure&) {  // an output failure
    failed = true;
  } catch (...) {
    failed = true;
    unexpected = std::current_exception();
  }
  // 10. Failure: release and close with 1008.
  if (failed) {
    if (session) {
      try {
        session->pause();
      } catch (const std::system_error&) {
      } catch (const RuntimeFailure&) {
      }
    }
    co_await connection->close(ws::kPolicy);
  }

  // 11. Clean-up, in this order.
  try {
    if (session && session->chat_cancel) session->chat_cancel->set();
    if (datagram) datagram->close();
    for (auto& t : requests) t->cancel();
    for (auto& t : requests) co_await t->wait();
    if (tick) {
      tick->cancel();
      co_await tick->wait();
    }
    if (peer_ == connection) {
      try {
        if (session)
          session->pause();
        else
          output_.release();
      } catch (const std::system_error&) {
      } catch (const RuntimeFailure&) {
      }
      peer_.reset();
      session_.reset();
      peer_done_.reset();
      renew();
    }
  } catch (...) {
    if (!unexpected) unexpected = std::current_exception();
  }
  --clients_;
  done->set();
  if (unexpected) std::rethrow_exception(unexpected);
}

// ---- Requests --------------------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::profile_request(std::shared_ptr<ws::Connection> connection,
                                                      std::shared_ptr<Session> session, Value message) {
  const std::string* id_text = checked_request_id(message);
  if (!id_text) co_return;
  const std::string id = *id_text;
  if (session->profile_busy) {
    {
      Messages out = one(messages::profiles_error(id, kProfileBusy));
      co_await send(*connection, out);
    }
    co_return;
  }
  session->profile_busy = true;
  struct Busy {
    Session& s;
    ~Busy() { s.profile_busy = false; }
  } busy{*session};

  const std::string type = type_of(message);
  bool paused_here = false;
  bool failed = false;
  Value catalogue, active;
  try {
    if (type == "profiles-list") {
      std::tie(catalogue, active) = co_await catalog();
    } else {
      if (session->layout_pending() || session->chat_busy || !session->live(message.find("lease")))
        throw ValueError("Request without a live lease");
      session->pause();
      paused_here = true;
      {
        Messages out = one(session->ack("paused"));
        co_await send(*connection, out);
      }
      const Value expected = message.member("expectedActivationRevision");
      Activation result;
      if (type == "profile-select") {
        auto job = [this, profile_id = message.member("profileId"),
                    revision = message.member("profileRevision"),
                    expected] { return profiles_->select(profile_id, revision, expected); };
        result = co_await work(std::move(job));
      } else {
        auto job = [this, profile = message.member("profile"), source = message.member("source"),
                    expected] { return profiles_->adopt(profile, source, expected); };
        result = co_await work(std::move(job));
      }
      catalogue = std::move(result.catalog);
      active = std::move(result.active);
    }
  } catch (const ValueError&) {  // the lease check, the store's and the schema's checks
    failed = true;
  } catch (const std::system_error&) {  // file errors
    failed = true;
  }
  if (peer_ != connection) co_return;
  if (failed) {
    Messages out{messages::profiles_error(id, kProfileFailed)};
    if (paused_here && !session->layout_pending()) out.push_back(session->ack("paused"));
    co_await send(*connection, out);
    co_return;
  }
  if (active_.is_null() || (!active.is_null() && record_revision(active) > record_revision(active_)))
    active_ = active;
  Messages out = session->activate(active_);
  out.push_back(messages::profiles_result(id, std::move(catalogue)));
  co_await send(*connection, out);
}

asio::awaitable<void> ReceiverServer::chat_request(std::shared_ptr<ws::Connection> connection,
                                                   std::shared_ptr<Session> session, Value message) {
  const std::string* id_text = checked_request_id(message);
  if (!id_text) co_return;
  const std::string id = *id_text;
  if (auto known = session->chat_results.find(id); known != session->chat_results.end()) {
    {
      Messages out = one(known->second);
      co_await send(*connection, out);
    }
    co_return;
  }
  // Refusals before delivery: answered, not recorded.
  std::string refusal;
  const Value& text = message.member("text");
  const Value& channel = message.member("channel");
  const Value& revision = message.member("revision");
  if (!chat_) {
    refusal = kChatUnavailable;
  } else {
    try {
      validate(text, channel);
    } catch (const ChatError& e) {
      refusal = e.what();
    }
    if (!refusal.empty()) {
    } else if (session->chat_busy) {
      refusal = kChatBusy;
    } else if (session->layout_pending() || !revision.is_int64() ||
               revision.as_int() != session->revision() || !session->live(message.find("lease"))) {
      refusal = kChatChanged;
    } else if (session->chat_results.size() >= kMaxChatIds) {
      refusal = kChatReconnect;
    }
  }
  if (!refusal.empty()) {
    {
      Messages out = one(messages::chat_result(id, refusal));
      co_await send(*connection, out);
    }
    co_return;
  }

  session->pause();
  session->chat_busy = true;
  auto cancel = std::make_shared<CancelEvent>();
  session->chat_cancel = cancel;
  session->chat_results[id] = messages::chat_result(id, kChatSubmitted);
  // However the delivery ends: the session is free for the next message and the delivery stopped.
  struct Finish {
    Session& s;
    CancelEvent& c;
    ~Finish() {
      s.chat_busy = false;
      c.set();
    }
  };
  std::optional<std::string> error;
  {
    Finish finish{*session, *cancel};
    {
      Messages out = one(session->ack("paused"));
      co_await send(*connection, out);
    }
    try {
      auto job = [chat = chat_, text, channel, cancel] { chat->send(text, channel, *cancel); };
      co_await on_chat_worker(std::move(job));
    } catch (const ChatError& e) {
      error = e.what();
    } catch (const std::system_error&) {
      error = kChatUnconfirmed;
    } catch (const RuntimeFailure&) {
      error = kChatUnconfirmed;
    }
  }
  Value result = error ? messages::chat_result(id, *error) : messages::chat_result(id);
  session->chat_results[id] = result;
  if (peer_ != connection) co_return;
  session->pause(false);
  Messages out{std::move(result)};
  if (!session->layout_pending()) out.push_back(session->ack("paused"));
  co_await send(*connection, out);
}

}  // namespace corvane
