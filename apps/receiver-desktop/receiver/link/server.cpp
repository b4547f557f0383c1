#include "receiver/link/server.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receiver/base/failures.hpp"
#include "receiver/link/message_fields.hpp"

#include "receiver/base/crypto.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Value;
using fields::record_revision;
using fields::type_of;

namespace {

bool wants_datagrams(const Value& hello) {
  const Value& d = hello.member("datagram");
  return d.is_int64() && d.as_int() == 1;
}

bool is_profile_request(const std::string& type) {
  return type == "profiles-list" || type == "profile-select" || type == "profile-adopt";
}

// The first message, checked as a hello: ProtocolError otherwise.
Value checked_hello(const ws::Message& first, bool closing) {
  Value hello = decode_frame(first.data, false, first.binary);
  const Value& phone_id = hello.member("phoneId");
  if (!phone_id.is_string() || !is_uuid_text(phone_id.as_string())) throw ProtocolError("Invalid phone identity");
  const Value& v = hello.member("v");
  if (type_of(hello) != "hello" || !v.is_int64() || v.as_int() != kProtocolVersion || closing)
    throw ProtocolError("Pairing unavailable");
  return hello;
}

// The follower used when the run gives none: it keeps the folders and the status line, and finds
// nothing to import.
class FoldersOnly : public SyncFollower {
 public:
  explicit FoldersOnly(std::vector<fs::path> roots) { set(std::move(roots)); }
  void configure(std::vector<fs::path> roots) override { set(std::move(roots)); }
  void poll(bool) override {}
  std::string detail() const override {
    std::lock_guard lock(mutex_);
    return enabled_ ? kSyncWaiting : kSyncOff;
  }
  bool enabled() const override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }

 private:
  void set(std::vector<fs::path> roots) {
    std::lock_guard lock(mutex_);
    enabled_ = !roots.empty();
  }
  mutable std::mutex mutex_;
  bool enabled_ = false;
};

// Counts a connection for as long as it is handled (unless it gave way to a newer one), and tells a
// waiting reconnection when its clean-up has ended, whatever happened before.
struct Counted {
  std::size_t& clients;
  Link& link;
  ~Counted() {
    if (link.counted) --clients;
    link.done.set();
  }
};

}  // namespace

Link::Link(asio::any_io_executor executor, std::shared_ptr<ws::Connection> c)
    : connection(std::move(c)), done(executor), request_tasks(executor), tick(executor) {}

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
      sync_(options.sync ? std::move(options.sync) : std::make_shared<FoldersOnly>(std::move(options.wow_dirs))),
      pairing_image_(profiles_->directory(), wall_),
      refresh_(executor) {
  // Nothing writes the store yet; from here on the loop follows its own remember and forget.
  const json::Value* phone = pairing_store_->value().find("phone");
  const json::Value* id = phone && phone->is_object() ? phone->find("id") : nullptr;
  if (id && id->is_string()) remembered_phone_ = id->as_string();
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

void ReceiverServer::set_invitation(const std::string& text) {
  current_invitation_ = text;
  if (on_invitation_) on_invitation_(text);
}

void ReceiverServer::renew() {
  if (closing_) return;
  set_invitation(invitation_.renew());
}

void ReceiverServer::note_active(const Value& record) {
  if (!record.is_null() && (active_.is_null() || record_revision(record) > record_revision(active_)))
    active_ = record;
}

// ---- Start and shutdown ----------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::run(std::string host, std::uint16_t port, asio::ssl::context& tls,
                                          loop::Event& stop) {
  std::exception_ptr failure;
  try {
    co_await start(host, port, tls);
    co_await stop.wait();
  } catch (...) {  // whatever stopped the start propagates, but only after the shutdown below
    failure = std::current_exception();
  }
  closing_ = true;
  refresh_.cancel();
  co_await refresh_.wait();
  if (server_) co_await server_->close();
  co_await shutdown();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> ReceiverServer::start(const std::string& host, std::uint16_t port, asio::ssl::context& tls) {
  auto [summary, active] = co_await catalog();
  (void)summary;
  active_ = active;
  auto baseline = [sync = sync_] { sync->poll(true); };
  co_await work(std::move(baseline));
  server_ = std::make_unique<ws::Server>(
      executor_, tls, [this](std::shared_ptr<ws::Connection> c) { return handler(std::move(c)); }, transport_);
  const std::uint16_t bound = server_->listen(host, port);
  invitation_.port = bound;
  co_await save_port(bound);
  renew();
  refresh_.spawn(refresh_loop());
}

asio::awaitable<void> ReceiverServer::save_port(std::uint16_t bound) {
  // Under the pairing lock: a handshake reads the pairing store while the worker writes it.
  auto guard = co_await loop::acquire(pairing_lock_);
  const Value* saved = pairing_store_->value().find("port");
  if (saved && saved->is_int64() && saved->as_int() == bound) co_return;
  auto job = [store = pairing_store_, bound] { store->update({{"port", bound}}); };
  co_await work(std::move(job));
}

asio::awaitable<void> ReceiverServer::shutdown() {
  closing_ = true;
  set_invitation("");
  // A worker that is gone already fails with RuntimeFailure: absorbed like the files' failures.
  co_await absorb_async("shutdown: pairing image", work([this] { pairing_image_.clear(); }));
  auto write = [this, status = disconnected_status()] { profiles_->write_status(status); };
  co_await absorb_async("shutdown: status", work(std::move(write)));
  worker_.shutdown();
  chat_worker_.shutdown();
}

// ---- Profile worker jobs ---------------------------------------------------------------------------

asio::awaitable<std::pair<Value, Value>> ReceiverServer::catalog() {
  co_return co_await work([this] {
    // Shared, so an unchanged store.json is neither parsed nor checked again on every pass.
    const std::shared_ptr<const Value> store = profiles_->read_shared();
    Value summary = profiles_->summary(*store);
    summary.as_object().set("consolePortBridge",
                            json::Object{{"enabled", sync_->enabled()}, {"detail", sync_->detail()}});
    return std::pair<Value, Value>(std::move(summary), ProfileStore::active_record(*store));
  });
}

asio::awaitable<void> ReceiverServer::configure_sync(std::vector<fs::path> roots) {
  auto job = [sync = sync_, roots = std::move(roots)]() mutable { sync->configure(std::move(roots)); };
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
  auto forget = [store = pairing_store_] { store->forget(); };
  co_await work(std::move(forget));
  remembered_phone_.clear();
  co_await disconnect_peer();
}

// Under the pairing lock: the credential this hello earns, ready for `ready`.
asio::awaitable<std::string> ReceiverServer::credential(const Value& hello) {
  const Value& phone_id = hello.member("phoneId");
  const Value* reconnect = hello.find("reconnectToken");
  const bool accepted = reconnect && pairing_store_->accepts(phone_id, *reconnect);
  if (reconnect && !accepted) throw ProtocolError("Pairing unavailable");
  if (accepted) {
    if (peer_link_) {
      // The same phone on a connection we have not seen end yet: replace it, and wait until its
      // handler has cleaned up entirely.
      auto old = peer_link_;
      co_await disconnect_peer();
      co_await old->done.wait();
    }
    co_return reconnect->as_string();
  }
  if (peer_ || !invitation_.redeem(hello.member("token"))) throw ProtocolError("Pairing unavailable");
  // Saved (and synced) on the worker before `ready` goes out.
  auto remember = [store = pairing_store_, id = phone_id.as_string()] { return store->remember(id); };
  std::string token = co_await work(std::move(remember));
  remembered_phone_ = phone_id.as_string();
  co_return token;
}

asio::awaitable<void> ReceiverServer::pair(const std::shared_ptr<Link>& link, const Value& hello) {
  auto guard = co_await loop::acquire(pairing_lock_);
  if (closing_) throw ProtocolError("Receiver is stopping");
  const std::string token = co_await credential(hello);
  invitation_.token.clear();
  peer_ = link->connection;
  peer_link_ = link;
  set_invitation("");
  output_.release();
  // The pairing store may have changed above, and the phone must get its answer: a profile
  // directory that cannot be written (read-only, full) leaves only the withdrawn image behind, whose
  // token is void already, and the next refresh passes try again.
  auto clear = [this] { pairing_image_.clear(); };
  auto withdraw = work(std::move(clear));
  co_await absorb_async("pairing image", std::move(withdraw));
  link->session = std::make_shared<Session>(output_, clock_, chat_ != nullptr, wall_);
  session_ = link->session;
  Value ready = link->session->ack("ready");
  ready.as_object().set("reconnectToken", token);
  Messages out{std::move(ready)};
  for (auto& m : link->session->activate(active_)) out.push_back(std::move(m));
  co_await send(*link->connection, out);
}

// ---- Connections -----------------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::send(ws::Connection& connection, const Messages& messages) {
  for (const Value& m : messages) {
    std::string text = json::compact_utf8(m);
    co_await connection.send(std::move(text), kSendTimeout);
  }
}

bool ReceiverServer::admitted(const ws::Connection& connection) {
  if (connection.target() != kControllerPath) return false;
  if (clients_ < kMaxClients) return true;
  // Four already: connections that have not said hello must not starve one that will. The oldest
  // of them gives way (1008) and stops counting at once; its handler ends on its own.
  if (awaiting_hello_.empty()) return false;
  std::shared_ptr<Link> oldest = awaiting_hello_.front();
  awaiting_hello_.pop_front();
  oldest->counted = false;
  --clients_;
  oldest->record_failure("Replaced by a newer connection before its hello");
  oldest->connection->close_later(ws::kPolicy);
  return true;
}

void ReceiverServer::said_hello(const std::shared_ptr<Link>& link) { std::erase(awaiting_hello_, link); }

void ReceiverServer::pause_quietly(Link& link) {
  if (!link.session) return;
  if (auto failure = absorb("pause", [&] { link.session->pause(); })) link.record_failure(*failure);
}

asio::awaitable<void> ReceiverServer::handler(std::shared_ptr<ws::Connection> connection) {
  if (!admitted(*connection)) {
    co_await connection->close(ws::kPolicy);
    co_return;
  }
  auto link = std::make_shared<Link>(executor_, std::move(connection));
  ++clients_;
  awaiting_hello_.push_back(link);
  std::optional<std::string> failure;
  std::exception_ptr unexpected;
  try {
    failure = co_await absorb_async("connection", serve(link));
  } catch (...) {  // a fault of ours: the connection still ends and is cleaned up, then it surfaces
    unexpected = std::current_exception();
    failure = "Unexpected failure";
  }
  if (failure) {
    link->record_failure(*failure);
    link->ending();
    pause_quietly(*link);
    co_await link->connection->close(ws::kPolicy);
  }
  co_await clean_up(link);
  if (unexpected) std::rethrow_exception(unexpected);
}

// Hello, pairing, datagram input, the tick, then messages until the phone closes normally.
asio::awaitable<void> ReceiverServer::serve(std::shared_ptr<Link> link) {
  auto first = co_await ws::read_within(*link->connection, kHelloTimeout);
  said_hello(link);
  if (!first) co_return;
  const Value hello = checked_hello(*first, closing_);
  co_await pair(link, hello);
  if (enable_udp_ && wants_datagrams(hello)) co_await offer_datagrams(link);
  link->tick.spawn(tick_loop(link));
  co_await serve_messages(link);
}

// Without datagram input the connection goes on over the WebSocket alone (an OS failure, the send
// time-out or a closed connection); an endpoint already made stays open until the connection ends.
asio::awaitable<void> ReceiverServer::offer_datagrams(const std::shared_ptr<Link>& link) {
  try {
    link->datagram = DatagramInput::create(executor_, link->connection->local_endpoint().address(), link->session,
                                           datagram_failure(link), clock_);
    Messages offer = one(messages::udp_offer(link->datagram->port(), link->datagram->key()));
    co_await send(*link->connection, offer);
  } catch (const std::system_error& e) {
    link->record_failure(absorbed("datagram offer", e.what()));
  }
}

asio::awaitable<void> ReceiverServer::serve_messages(std::shared_ptr<Link> link) {
  while (auto frame = co_await link->connection->read()) {
    // Most frames are input in its everyday form, answered without building the message's tree.
    std::optional<InputFrame> input;
    if (!frame->binary) input = read_input_frame(frame->data);
    if (input) {
      std::string reply = link->session->input_frame(*input);
      if (!reply.empty()) co_await link->connection->send(std::move(reply), kSendTimeout);
    } else {
      Value message = decode_frame(frame->data, true, frame->binary);
      co_await route(link, std::move(message));
    }
    // Four outstanding requests hold the reading until all of them have ended.
    if (link->request_tasks.running() >= kMaxOutstandingRequests) co_await link->request_tasks.wait();
    link->request_tasks.collect();  // a failed request ends the connection here
  }
}

asio::awaitable<void> ReceiverServer::route(const std::shared_ptr<Link>& link, Value message) {
  const std::string type = type_of(message);
  // A request whose id no answer could carry ends the connection here, before its task starts: a
  // failing task surfaces only when it is collected, after the next message.
  if (is_profile_request(type) || type == "chat") checked_request_id(message);
  if (is_profile_request(type)) {
    link->request_tasks.spawn(profile_request(link, std::move(message)));
  } else if (type == "chat") {
    link->request_tasks.spawn(chat_request(link, std::move(message)));
  } else {
    Messages replies = link->session->handle(message);
    co_await send(*link->connection, replies);
  }
}

asio::awaitable<void> ReceiverServer::tick_loop(std::shared_ptr<Link> link) {
  bool closed = false;  // the connection was closed under the tick: nothing left to end
  auto tick = [&]() -> asio::awaitable<void> {
    Messages replies = link->session->tick();
    try {
      co_await send(*link->connection, replies);
    } catch (const ws::ConnectionClosed&) {
      closed = true;
    }
  };
  for (;;) {
    const double due = link->session->next_tick() - clock_();
    co_await loop::sleep(std::clamp(due, kTickShortest, kTickLongest));  // cancellation ends the task here
    auto failure = co_await absorb_async("tick", tick());
    if (closed) co_return;
    if (!failure) continue;
    link->record_failure(*failure);
    link->ending();
    pause_quietly(*link);
    co_await link->connection->close(ws::kPolicy);
    co_return;
  }
}

DatagramInput::FailureCallback ReceiverServer::datagram_failure(const std::shared_ptr<Link>& link) {
  // Weak: the endpoint must not keep a finished connection alive.
  return [this, weak = std::weak_ptr<Link>(link)] {
    auto l = weak.lock();
    if (!l || peer_ != l->connection) return;
    l->record_failure("Datagram input failed");
    l->ending();
    pause_quietly(*l);
    l->connection->close_later(ws::kPolicy);
  };
}

// In this order: the chat delivery stops, datagram input ends, the request tasks and then the tick
// are cancelled and awaited, and the paired connection gives way to a fresh invitation.
asio::awaitable<void> ReceiverServer::clean_up(std::shared_ptr<Link> link) {
  said_hello(link);  // one that timed out, or failed before its first message
  Counted counted{clients_, *link};
  if (link->session) link->session->cancel_chat();
  if (link->datagram) link->datagram->close();
  link->request_tasks.cancel();
  co_await link->request_tasks.wait();
  link->tick.cancel();
  co_await link->tick.wait();
  last_connection_failure_ = link->failure();
  if (peer_ == link->connection) unpair(*link);
}

void ReceiverServer::unpair(Link& link) {
  if (link.session) {
    pause_quietly(link);
  } else if (auto failure = absorb("release", [this] { output_.release(); })) {
    link.record_failure(*failure);
  }
  peer_.reset();
  session_.reset();
  peer_link_.reset();
  renew();
}

}  // namespace corvane
