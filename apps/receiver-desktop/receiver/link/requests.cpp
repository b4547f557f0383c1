// The paired phone's profile and chat requests: operations of ReceiverServer, each run as a
// request task of its connection.
#include <optional>

#include "receiver/base/failures.hpp"
#include "receiver/link/message_fields.hpp"
#include "receiver/link/server.hpp"

#include "receiver/base/utf8.hpp"

namespace corvane {

namespace asio = boost::asio;
using fields::type_of;
using json::Value;

// Runs twice for a request: `route` calls it before spawning the task, and the handler calls it
// again to get the id.
const std::string* checked_request_id(const Value& message) {
  const std::string* id = request_id(message);
  if (id && !utf8::valid(*id)) throw ProtocolError("Request id is not UTF-8");
  return id;
}

namespace {

// Awaits `step` and keeps its result in `result` (for absorb_async, which awaits a step of no result).
template <class R>
asio::awaitable<void> into(asio::awaitable<R> step, R& result) {
  result = co_await std::move(step);
}

// However a profile request ends, the next one may run.
struct ProfileBusy {
  RequestState& state;
  explicit ProfileBusy(RequestState& s) : state(s) { state.profile_busy = true; }
  ~ProfileBusy() { state.profile_busy = false; }
};

// However a delivery ends, the session is free for the next message and the delivery stopped.
struct ChatBusy {
  Session& session;
  CancelEvent& cancel;
  ~ChatBusy() {
    session.end_chat();
    cancel.set();
  }
};

}  // namespace

// ---- Profile requests ------------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::profile_request(std::shared_ptr<Link> link, Value message) {
  const std::string* id_text = checked_request_id(message);
  if (!id_text) co_return;
  const std::string id = *id_text;
  // No co_await may come between this test and the guard below, or a second request could pass
  // before the flag is set.
  if (link->requests.profile_busy) {
    Messages out = one(messages::profiles_error(id, kProfileBusy));
    co_await send(*link->connection, out);
    co_return;
  }
  ProfileBusy busy(link->requests);
  // Filled in by reference, so that `paused` survives an exception from the work.
  ProfileOutcome outcome;
  std::optional<std::string> failure;
  try {
    co_await profile_work(*link, message, outcome);
  } catch (const ValueError& e) {  // the lease check, the store's and the schema's checks
    // A handler cannot co_await, so the text is kept and the answer sent further down.
    failure = e.what();
  } catch (const std::system_error& e) {  // file errors
    failure = e.what();
  }
  // A RuntimeFailure is left to end the connection (the request group's collect() raises it into
  // the connection's absorb), as intended: it is the pause's failed release of the controls (the
  // device is gone, which ends a connection wherever it happens) or the profile worker's "Receiver
  // is stopping", which no answer would outlive.
  if (peer_ != link->connection) co_return;
  if (failure) {
    link->record_failure(absorbed("profile request", *failure));
    Messages out{messages::profiles_error(id, kProfileFailed)};
    // A request refused before the pause changed no controls, so it gets the error alone.
    if (outcome.paused && !link->session->layout_pending()) out.push_back(link->session->ack("paused"));
    co_await send(*link->connection, out);
    co_return;
  }
  // Keeps the higher revision: if the refresh loop already took 8 while this request brought 7,
  // the phone is given 8.
  note_active(outcome.active);
  Messages out = link->session->activate(active_);
  out.push_back(messages::profiles_result(id, std::move(outcome.catalogue)));
  co_await send(*link->connection, out);
}

// The list reads the catalogue; a select or an adoption needs a live lease, releases the controls
// and tells the phone so before the store is touched.
asio::awaitable<void> ReceiverServer::profile_work(Link& link, const Value& message, ProfileOutcome& outcome) {
  const std::string type = type_of(message);
  if (type == "profiles-list") {
    std::tie(outcome.catalogue, outcome.active) = co_await catalog();
    co_return;
  }
  Session& session = *link.session;
  if (session.layout_pending() || session.chat_busy() || !session.live(message.find("lease")))
    throw ValueError("Request without a live lease");
  session.pause();
  outcome.paused = true;
  Messages paused = one(session.ack("paused"));
  co_await send(*link.connection, paused);
  const Value expected = message.member("expectedActivationRevision");
  Activation result;
  if (type == "profile-select") {
    auto job = [this, profile_id = message.member("profileId"), revision = message.member("profileRevision"),
                expected] { return profiles_->select(profile_id, revision, expected); };
    result = co_await work(std::move(job));
  } else {
    auto job = [this, profile = message.member("profile"), source = message.member("source"), expected] {
      return profiles_->adopt(profile, source, expected);
    };
    result = co_await work(std::move(job));
  }
  outcome.catalogue = std::move(result.catalog);
  outcome.active = std::move(result.active);
}

// ---- Chat requests ---------------------------------------------------------------------------------

asio::awaitable<void> ReceiverServer::chat_request(std::shared_ptr<Link> link, Value message) {
  const std::string* id_text = checked_request_id(message);
  if (!id_text) co_return;
  const std::string id = *id_text;
  auto& results = link->requests.chat_results;
  // A repeated id is answered from the record and not typed again: with the submitted sentence
  // during delivery, with the outcome after it.
  if (auto known = results.find(id); known != results.end()) {
    Messages out = one(known->second);
    co_await send(*link->connection, out);
    co_return;
  }
  // Refusals before delivery: answered, not recorded.
  if (const std::string refusal = chat_refusal(*link, message); !refusal.empty()) {
    Messages out = one(messages::chat_result(id, refusal));
    co_await send(*link->connection, out);
    co_return;
  }
  co_await deliver_chat(link, id, std::move(message));
}

// The first refusal that applies, "" when the message may be delivered.
std::string ReceiverServer::chat_refusal(const Link& link, const Value& message) const {
  if (!chat_) return kChatUnavailable;
  try {
    chat_line(message.member("text"), message.member("channel"));
  } catch (const ChatError& e) {
    return e.what();
  }
  const Session& session = *link.session;
  const Value& revision = message.member("revision");
  if (session.chat_busy()) return kChatBusy;
  if (session.layout_pending() || !revision.is_int64() || revision.as_int() != session.revision() ||
      !session.live(message.find("lease")))
    return kChatChanged;
  if (link.requests.chat_results.size() >= kMaxChatIds) return kChatReconnect;
  return {};
}

asio::awaitable<void> ReceiverServer::deliver_chat(std::shared_ptr<Link> link, std::string id, Value message) {
  Session& session = *link->session;
  session.pause();
  auto cancel = std::make_shared<CancelEvent>();
  session.begin_chat(cancel);
  link->requests.chat_results[id] = messages::chat_result(id, kChatSubmitted);
  std::optional<std::string> error;
  {
    ChatBusy busy{session, *cancel};
    Messages paused = one(session.ack("paused"));
    co_await send(*link->connection, paused);
    error = co_await delivery_error(message, cancel);
  }
  Value result = error ? messages::chat_result(id, *error) : messages::chat_result(id);
  link->requests.chat_results[id] = result;
  if (peer_ != link->connection) co_return;
  session.pause(false);
  Messages out{std::move(result)};
  if (!session.layout_pending()) out.push_back(session.ack("paused"));
  co_await send(*link->connection, out);
}

// Types the message on the chat worker; the answer's error text, nullopt when it was delivered.
asio::awaitable<std::optional<std::string>> ReceiverServer::delivery_error(const Value& message,
                                                                          std::shared_ptr<CancelEvent> cancel) {
  // The delivery's own refusal is its answer; any other failure leaves it unconfirmed.
  auto job = [chat = chat_, text = message.member("text"), channel = message.member("channel"),
              cancel]() -> std::optional<std::string> {
    try {
      chat->send(text, channel, *cancel);
    } catch (const ChatError& e) {
      return e.what();
    }
    return std::nullopt;
  };
  std::optional<std::string> refusal;
  const auto failure = co_await absorb_async("chat delivery", into(on_chat_worker(std::move(job)), refusal));
  if (failure) co_return kChatUnconfirmed;
  co_return refusal;
}

}  // namespace corvane
