#include "receiver/cloud/broker.hpp"

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "receiver/base/private_files.hpp"
#include "receiver/cloud/callback.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/https/form.hpp"
#include "receiver/https/https.hpp"
#include "receiver/profiles/profiles.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kRendezvousLimit = 4096;
constexpr const char* kIncomplete = "Incomplete callback request.";

std::system_error cancelled() { return std::system_error(std::make_error_code(std::errc::operation_canceled)); }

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

struct CallbackBroker::Slot {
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

CallbackBroker::CallbackBroker(asio::any_io_executor executor, std::filesystem::path directory, Background& background,
                               std::string issuer, CallbackTiming timing)
    : executor_(executor),
      path_(std::move(directory) / kRendezvousFile),
      background_(background),
      issuer_(std::move(issuer)),
      timing_(timing),
      acceptor_(executor),
      tasks_(executor) {}

CallbackBroker::~CallbackBroker() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> CallbackBroker::start() {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  tasks_.spawn(accept_loop());
  const json::Value record = json::Object{{"version", 1}, {"port", static_cast<int>(port_)}, {"pid", current_process_id()}};
  std::function<void()> write = [path = path_, record] { private_json(path, record); };
  co_await background_.run(write);
}

asio::awaitable<void> CallbackBroker::accept_loop() {
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (closed_ || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spinning.
      asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    tasks_.collect();  // forgets the exchanges that have ended (they never fail)
    tasks_.spawn(handle(std::move(socket)));
  }
}

asio::awaitable<void> CallbackBroker::handle(tcp::socket socket) {
  const auto entry = open_.insert(open_.end(), &socket);
  struct Forget {
    std::list<tcp::socket*>& open;
    std::list<tcp::socket*>::iterator entry;
    ~Forget() { open.erase(entry); }
  } forget{open_, entry};

  bool accepted = false;
  try {
    // 1. The header block within the read time-out, in a buffer of 16384 bytes.
    asio::steady_timer deadline(executor_, loop::seconds(timing_.read));
    std::string buffer;
    std::size_t block = 0;
    while ((block = header_block_length(buffer)) == 0) {
      if (!co_await read_more(socket, deadline, buffer, kListenerBuffer - buffer.size())) throw ValueError(kIncomplete);
    }
    // 2-6. The block's rules.
    const std::size_t length = callback_body_length(std::string_view(buffer).substr(0, block));
    // 7. Exactly that many body bytes, within a fresh time-out.
    deadline.expires_after(loop::seconds(timing_.read));
    while (buffer.size() < block + length) {
      if (!co_await read_more(socket, deadline, buffer, block + length - buffer.size())) throw ValueError(kIncomplete);
    }
    // 8. A JSON object; 9-12 without any wait.
    accepted = settle(callback_body(std::string_view(buffer).substr(block, length)));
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

bool CallbackBroker::settle(const json::Object& body) {
  if (!pending_) return false;
  const json::Value* callback = body.find("callback");
  if (!callback || !callback->is_string()) return false;
  const std::string& uri = callback->as_string();
  CallbackValues values;
  try {
    values = callback_values(uri, pending_->state, issuer_);
  } catch (const ValueError&) {
    return false;
  }
  Slot& slot = *pending_->slot;
  if (slot.settled) return false;
  const auto error = values.find("error");
  if (error != values.end()) {
    if (error->second.size() != 1) return false;
    slot.settle("", std::make_exception_ptr(RuntimeFailure("Sign-in was cancelled or denied.")));
    return true;
  }
  try {
    callback_code(uri, pending_->state, issuer_);
  } catch (const ValueError&) {
    return false;
  }
  slot.settle(uri, nullptr);
  return true;
}

asio::awaitable<std::string> CallbackBroker::authorize(std::string url, std::string state, OpenBrowser open_browser) {
  if (pending_) throw RuntimeFailure("A sign-in is already waiting.");
  if (closed_) throw cancelled();
  auto slot = std::make_shared<Slot>(executor_);
  pending_ = Pending{std::move(state), slot};
  // Whichever way this ends, nothing stays pending and the slot takes nothing more.
  struct Clear {
    CallbackBroker& broker;
    std::shared_ptr<Slot> slot;
    ~Clear() {
      slot->settled = true;
      if (broker.pending_ && broker.pending_->slot == slot) broker.pending_.reset();
    }
  } clear{*this, slot};

  std::function<bool()> open = [open_browser = std::move(open_browser), url = std::move(url)] {
    return open_browser(url);
  };
  try {
    const bool started = co_await background_.run(open);
    if (!started) throw RuntimeFailure("No browser could be started.");
    // The time limit settles the slot itself, so the wait below has one way to end.
    asio::steady_timer limit(executor_, loop::seconds(timing_.authorize));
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
  if (closed_) co_return;
  closed_ = true;
  if (pending_ && !pending_->slot->settled) pending_->slot->settle("", std::make_exception_ptr(cancelled()));
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (tcp::socket* socket : open_) socket->close(ignored);
  co_await tasks_.wait();
  // A file already gone is fine; one that cannot be removed names a closed port, which the
  // forwarder reports as no receiver listening.
  std::function<void()> remove = [path = path_] {
    std::error_code ignored_error;
    std::filesystem::remove(path, ignored_error);
  };
  co_await background_.run(remove);
}

void forward_callback(const std::filesystem::path& directory, const std::string& callback) {
  const json::Value file = json::parse_json(bounded_read(directory / kRendezvousFile, kRendezvousLimit));
  const json::Value* port = file.find("port");
  if (!port || !port->is_int64() || port->as_int() < 1 || port->as_int() > 65535 ||
      utf8::code_points(callback) > kMaxCallbackCharacters) {
    throw RuntimeFailure(kListenerUnavailable);
  }
  const std::string body = json::compact_ascii(json::Object{{"callback", callback}});
  const long status = post_loopback(static_cast<std::uint16_t>(port->as_int()), kCallbackPath, body, kForwardTimeout);
  if (status != 200) throw RuntimeFailure(kCallbackRefused);
}

}  // namespace corvane
