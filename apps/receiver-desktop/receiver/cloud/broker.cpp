#include "receiver/cloud/broker.hpp"

#include <map>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "receiver/base/file_stamp.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/cloud/callback.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/https/form.hpp"
#include "receiver/https/https.hpp"
#include "receiver/profiles/profiles.hpp"
#include "receiver/profiles/write_lock.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kRendezvousLimit = 4096;
constexpr const char* kIncomplete = "Incomplete callback request.";

std::system_error cancelled() { return std::system_error(std::make_error_code(std::errc::operation_canceled)); }

// Whether the receiver that wrote the rendezvous file `file` may still run. A file that names its
// process (pid, started, boot) is believed only while that process runs; one without `started` is
// an earlier version's and is trusted for its port, as it always was. A mark of the wrong types is
// no file of ours. The listener is on this machine's loopback, so its process is on this machine.
bool writer_runs(const json::Value& file) {
  const json::Value *pid = file.find("pid"), *started = file.find("started"), *boot = file.find("boot");
  if (!started) return true;
  if (!pid || !pid->is_int64() || pid->as_int() < 1 || !started->is_string() || !boot || !boot->is_string())
    return false;
  write_lock::ProcessMark mark{pid->as_int(), started->as_string(), boot->as_string(), {}};
  try {
    mark.host = write_lock::current_process().host;
    return write_lock::still_running(mark);
  } catch (const std::system_error&) {
    return true;  // this process could not be named: judge nothing, let the connection tell
  }
}

// Reads more bytes into `buffer` (at most `room` of them) unless `deadline` has passed first.
// False when the time ran out, the peer closed or the connection broke.
asio::awaitable<bool> read_more(tcp::socket& socket, asio::steady_timer& deadline, std::string& buffer,
                                std::size_t room) {
  char chunk[4096];
  const std::size_t want = std::min(room, sizeof chunk);
  if (want == 0) co_return false;
  auto read = socket.async_read_some(asio::buffer(chunk, want), asio::as_tuple(asio::use_awaitable));
  auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(read) || std::move(expiry));
  if (outcome.index() != 0) co_return false;
  const auto [ec, n] = std::get<0>(outcome);
  if (ec || n == 0) co_return false;
  buffer.append(chunk, n);
  co_return true;
}

}  // namespace

// What an authorization waits on: settled once, by the listener, the time limit or close().
struct Slot {
  explicit Slot(asio::any_io_executor executor) : done(std::move(executor)) {}
  void settle(std::string accepted, std::exception_ptr failed) {
    settled = true;
    uri = std::move(accepted);
    failure = std::move(failed);
    done.set();
  }
  loop::Event done;
  bool settled = false;
  std::string uri;
  std::exception_ptr failure;
};

struct CallbackBroker::State {
  State(asio::any_io_executor executor, std::filesystem::path path, std::string issuer, CallbackTiming timing)
      : executor(executor),
        path(std::move(path)),
        issuer(std::move(issuer)),
        timing(timing),
        acceptor(executor),
        tasks(executor) {}

  struct Pending {
    std::string state;
    std::shared_ptr<Slot> slot;
  };

  // One exchange's place among those in flight, given back when the exchange ends however it ends.
  class Seat {
   public:
    Seat(std::shared_ptr<State> owner, asio::ip::address peer) : owner_(std::move(owner)), peer_(peer) {
      ++owner_->in_flight;
      ++owner_->peers[peer_];
    }
    Seat(Seat&& other) noexcept = default;
    Seat& operator=(Seat&&) = delete;
    ~Seat() {
      if (!owner_) return;
      --owner_->in_flight;
      if (--owner_->peers[peer_] == 0) owner_->peers.erase(peer_);
    }
    State& owner() const { return *owner_; }

   private:
    std::shared_ptr<State> owner_;
    asio::ip::address peer_;
  };

  // Whether one more exchange from `peer` fits.
  bool room_for(const asio::ip::address& peer) const {
    const auto seen = peers.find(peer);
    return in_flight < kListenerExchanges && (seen == peers.end() || seen->second < kListenerExchangesPerPeer);
  }

  // Settles a waiting authorization, if any, with a cancellation, ends accepting and cancels every
  // coroutine of the listener.
  void shut() {
    closed = true;
    if (pending && !pending->slot->settled) pending->slot->settle("", std::make_exception_ptr(cancelled()));
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tasks.cancel();
  }

  // Steps 9 to 12 of an exchange: no wait in between, so two callbacks cannot both be taken.
  bool settle(const json::Object& body);

  asio::any_io_executor executor;
  std::filesystem::path path;
  std::string issuer;
  CallbackTiming timing;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::optional<Pending> pending;
  std::size_t in_flight = 0;
  std::map<asio::ip::address, std::size_t> peers;  // exchanges in flight by peer address
  bool closed = false;
  TaskGroup tasks;  // the accept loop and the exchanges
};

namespace {

using State = CallbackBroker::State;

// Serves one accepted connection: the checks in order, the first that fails answering 400. The
// coroutine owns its socket; cancelling it ends every wait on the socket.
asio::awaitable<void> serve_exchange(tcp::socket socket, State::Seat seat) {
  State& state = seat.owner();
  bool accepted = false;
  try {
    // 1. The header block within the read time-out, in a buffer of 16384 bytes.
    asio::steady_timer deadline(state.executor, loop::seconds(state.timing.read));
    std::string buffer;
    std::size_t block = 0;
    while ((block = header_block_length(buffer)) == 0) {
      if (!co_await read_more(socket, deadline, buffer, kListenerBuffer - buffer.size())) throw ValueError(kIncomplete);
    }
    // 2-6. The block's rules.
    const std::size_t length = callback_body_length(std::string_view(buffer).substr(0, block));
    // 7. Exactly that many body bytes, within a fresh time-out.
    deadline.expires_after(loop::seconds(state.timing.read));
    while (buffer.size() < block + length) {
      if (!co_await read_more(socket, deadline, buffer, block + length - buffer.size())) throw ValueError(kIncomplete);
    }
    // 8. A JSON object; 9-12 without any wait.
    accepted = state.settle(callback_body(std::string_view(buffer).substr(block, length)));
  } catch (const ValueError&) {
    // A request that breaks a rule, arrives too slowly or breaks off: 400, reason kept to itself.
  }
  // 13. The reply, then the end of the connection; a broken connection is ignored.
  const std::string reply = callback_reply(accepted);
  co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Accepts until the listener closes. A connection beyond the bounds is closed at once, before
// anything is read: it holds no descriptor and no task.
asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  while (!state->closed) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (state->closed || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spinning.
      asio::steady_timer pause(state->executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code peer_ec;
    const asio::ip::address peer = socket.remote_endpoint(peer_ec).address();
    if (peer_ec || !state->room_for(peer)) {
      socket.close(peer_ec);
      continue;
    }
    state->tasks.collect();  // forgets the exchanges that have ended (they never fail)
    state->tasks.spawn(serve_exchange(std::move(socket), State::Seat(state, peer)));
  }
}

}  // namespace

CallbackBroker::CallbackBroker(asio::any_io_executor executor, std::filesystem::path directory, Background& background,
                               std::string issuer, CallbackTiming timing)
    : state_(std::make_shared<State>(executor, std::move(directory) / kRendezvousFile, std::move(issuer), timing)),
      background_(background) {}

CallbackBroker::~CallbackBroker() {
  // After close() nothing runs any more. Without it, the coroutines hold the state, not the broker,
  // and are cancelled here: they end on the loop's next turns, the last of them freeing the state.
  state_->shut();
}

std::uint16_t CallbackBroker::port() const { return state_->port; }
const std::filesystem::path& CallbackBroker::path() const { return state_->path; }
bool CallbackBroker::pending() const { return state_->pending.has_value(); }
std::size_t CallbackBroker::exchanges() const { return state_->in_flight; }

asio::awaitable<void> CallbackBroker::start() {
  State& state = *state_;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state.acceptor.open(endpoint.protocol());
  state.acceptor.bind(endpoint);
  state.acceptor.listen();
  state.port = state.acceptor.local_endpoint().port();
  state.tasks.spawn(accept_loop(state_));
  std::function<void()> write = [path = state.path, port = state.port] {
    const write_lock::ProcessMark self = write_lock::current_process();
    private_json(path, json::Object{{"version", 1},
                                    {"port", static_cast<int>(port)},
                                    {"pid", self.pid},
                                    {"started", self.started},
                                    {"boot", self.boot}});
  };
  co_await background_.run(write);
}

bool CallbackBroker::State::settle(const json::Object& body) {
  if (!pending) return false;
  const json::Value* callback = body.find("callback");
  if (!callback || !callback->is_string()) return false;
  const std::string& uri = callback->as_string();
  CallbackValues values;
  try {
    values = callback_values(uri, pending->state, issuer);
  } catch (const ValueError&) {
    return false;
  }
  Slot& slot = *pending->slot;
  if (slot.settled) return false;
  const auto error = values.find("error");
  if (error != values.end()) {
    if (error->second.size() != 1) return false;
    slot.settle("", std::make_exception_ptr(RuntimeFailure("Sign-in was cancelled or denied.")));
    return true;
  }
  try {
    callback_code(uri, pending->state, issuer);
  } catch (const ValueError&) {
    return false;
  }
  slot.settle(uri, nullptr);
  return true;
}

asio::awaitable<std::string> CallbackBroker::authorize(std::string url, std::string state, OpenBrowser open_browser) {
  // Only the shared state and the worker pool are used across the waits below.
  const std::shared_ptr<State> shared = state_;
  Background& background = background_;
  if (shared->pending) throw RuntimeFailure("A sign-in is already waiting.");
  if (shared->closed) throw cancelled();
  auto slot = std::make_shared<Slot>(shared->executor);
  shared->pending = CallbackBroker::State::Pending{std::move(state), slot};
  // Whichever way this ends, nothing stays pending and the slot takes nothing more.
  struct Clear {
    std::shared_ptr<State> shared;
    std::shared_ptr<Slot> slot;
    ~Clear() {
      slot->settled = true;
      if (shared->pending && shared->pending->slot == slot) shared->pending.reset();
    }
  } clear{shared, slot};

  std::function<bool()> open = [open_browser = std::move(open_browser), url = std::move(url)] {
    return open_browser(url);
  };
  try {
    const bool started = co_await background.run(open);
    if (!started) throw RuntimeFailure("No browser could be started.");
    // The time limit settles the slot itself, so the wait below has one way to end.
    asio::steady_timer limit(shared->executor, loop::seconds(shared->timing.authorize));
    limit.async_wait([slot](const boost::system::error_code& ec) {
      if (!ec && !slot->settled)
        slot->settle("", std::make_exception_ptr(TimeoutError("The sign-in did not finish in time.")));
    });
    co_await slot->done.wait();
  } catch (const boost::system::system_error& e) {
    // Asio reports a wait begun after a cancellation in its own type; callers see one kind.
    if (e.code() == asio::error::operation_aborted) throw cancelled();
    throw;
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
  co_return slot->uri;
}

asio::awaitable<void> CallbackBroker::close() {
  const std::shared_ptr<State> state = state_;
  if (state->closed && state->tasks.running() == 0) co_return;
  state->shut();
  co_await state->tasks.wait();
  // A file already gone is fine; one that cannot be removed names a process that has ended, which
  // the forwarder reports as no receiver listening.
  std::function<void()> remove = [path = state->path] {
    std::error_code ignored_error;
    std::filesystem::remove(path, ignored_error);
  };
  co_await background_.run(remove);
}

void forward_callback(const std::filesystem::path& directory, const std::string& callback) {
  const json::Value file = json::parse_json(bounded_read(directory / kRendezvousFile, kRendezvousLimit, Links::refuse).bytes);
  const json::Value* port = file.find("port");
  if (!port || !port->is_int64() || port->as_int() < 1 || port->as_int() > 65535 ||
      utf8::code_points(callback) > kMaxCallbackCharacters || !writer_runs(file)) {
    throw RuntimeFailure(kListenerUnavailable);
  }
  const std::string body = json::compact_ascii(json::Object{{"callback", callback}});
  long status = 0;
  try {
    status = post_loopback(static_cast<std::uint16_t>(port->as_int()), kCallbackPath, body, kForwardTimeout);
  } catch (const std::system_error& e) {
    // Nobody listening, or the connection broke: the client library's wording says nothing more.
    throw OsError(e.code(), kListenerUnavailable);
  }
  if (status != 200) throw RuntimeFailure(kCallbackRefused);
}

}  // namespace corvane
