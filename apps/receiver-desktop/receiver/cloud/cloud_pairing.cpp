#include "receiver/cloud/cloud_pairing.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/host_name.hpp>

#include "receiver/base/base64.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/base/failures.hpp"
#include "receiver/cloud/callback.hpp"
#include "receiver/cloud/form.hpp"
#include "receiver/link/phone_client.hpp"

namespace corvane {

namespace asio = boost::asio;

struct CloudPairing::Job {
  asio::cancellation_signal signal;
  bool done = false;
  void cancel() {
    if (!done) signal.emit(asio::cancellation_type::terminal);
  }
};

namespace {

constexpr const char* kRegistrationPath = "v1/receiver-pairing";

const std::string* text_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// The first `count` characters of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0, seen = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
    ++end;
  }
  return text.substr(0, end);
}

}  // namespace

std::string host_name() {
  boost::system::error_code ec;
  std::string name = asio::ip::host_name(ec);
  return ec ? std::string() : name;
}

CloudPairing::CloudPairing(asio::any_io_executor executor, CallbackBroker& broker, Background& background,
                           CloudService service, Invitation invitation, Notify notify, CloudPairingOptions options)
    : executor_(executor),
      broker_(broker),
      background_(background),
      service_(std::move(service)),
      invitation_(std::move(invitation)),
      notify_(std::move(notify)),
      options_(std::move(options)),
      ended_(executor) {}

CloudPairing::~CloudPairing() = default;

std::shared_ptr<CloudPairing::Job> CloudPairing::launch(std::shared_ptr<Job> job, asio::awaitable<void> body) {
  ++live_;
  asio::co_spawn(executor_, std::move(body),
                 asio::bind_cancellation_slot(job->signal.slot(), [this, job](std::exception_ptr) {
                   job->done = true;
                   --live_;
                   ended_.notify();
                 }));
  return job;
}

asio::awaitable<json::Object> CloudPairing::call(HttpsRequest request) {
  std::function<json::Object()> job = [send = options_.request, request = std::move(request)] { return send(request); };
  co_return co_await background_.run(job);
}

asio::awaitable<void> CloudPairing::send(HttpsRequest request) { co_await call(std::move(request)); }

asio::awaitable<void> CloudPairing::remove(const std::string& id, const std::string& token) {
  HttpsRequest removal;
  removal.url = service_.url(std::string(kRegistrationPath) + "/" + id);
  removal.method = "DELETE";
  removal.token = token;
  // A failed removal is ignored: the registration expires within ten minutes anyway.
  co_await absorb_async("cloud removal", send(std::move(removal)));
}

// ---- start ---------------------------------------------------------------------------------------

void CloudPairing::start() {
  if (closed_ || operation_ || token_) return;
  if (invitation_().empty()) {
    notify_(kCloudUnavailable);
    return;
  }
  const std::uint64_t epoch = generation_;
  operation_ = std::make_shared<Job>();
  notify_(kCloudSigningIn);
  launch(operation_, sign_in(epoch, operation_));
}

asio::awaitable<void> CloudPairing::sign_in(std::uint64_t epoch, std::shared_ptr<Job> self) {
  struct Clear {
    CloudPairing& cloud;
    std::shared_ptr<Job> self;
    ~Clear() {
      if (cloud.operation_ == self) cloud.operation_.reset();
    }
  } clear{*this, self};
  // The service unreachable, a status, an untrusted reply, no browser, no callback in time, the
  // sign-in denied: one notice. A cancelled start passes through without a notice of its own
  // (stop() sends one); anything outside the failure families propagates.
  const auto failure = co_await absorb_async("cloud sign-in", sign_in_steps(epoch));
  if (failure) notify_(kCloudCouldNotStart);
}

asio::awaitable<void> CloudPairing::sign_in_steps(std::uint64_t epoch) {
  // 5. The configuration names this service as issuer and audience.
  HttpsRequest configuration;
  configuration.url = service_.url("v1/config");
  const json::Object config = co_await call(std::move(configuration));
  const json::Value* auth = config.find("auth");
  if (auth && !auth->is_object()) throw ValueError("Untrusted configuration.");
  const json::Object none;
  const json::Object& values = auth ? auth->as_object() : none;
  const std::string* issuer = text_member(values, "issuer");
  const std::string* audience = text_member(values, "audience");
  if (!issuer || *issuer != service_.issuer() || !audience || *audience != service_.audience())
    throw ValueError("Untrusted configuration.");

  // 6-10. Sign-in and registration.
  const json::Object reply = co_await register_receiver(*audience);

  // 11. Every field of the reply.
  const std::string* receiver_id = text_member(reply, "receiverId");
  const std::optional<std::string> id = receiver_id ? canonical_uuid(*receiver_id) : std::nullopt;
  const std::string* publisher_token = text_member(reply, "publisherToken");
  const json::Value* expires_at = reply.find("expiresAt");
  const double now = now_ms();
  if (!id || !publisher_token || publisher_token->compare(0, service_.token_prefix.size(), service_.token_prefix) != 0 ||
      !expires_at || !expires_at->is_number() || !(expires_at->as_double() > now) ||
      !(expires_at->as_double() <= now + kShareMilliseconds)) {
    throw ValueError("Invalid registration.");
  }

  // 12. A stop that happened without ending this task: withdraw the new registration quietly.
  if (generation_ != epoch) {
    co_await remove(*id, *publisher_token);
    co_return;
  }
  // 13-15. The share.
  id_ = *id;
  token_ = *publisher_token;
  expires_ = expires_at->as_double();
  sequence_ = 0;
  const auto failure = co_await absorb_async("cloud update", publish());
  if (failure) notify_(kCloudRetrying);
  heartbeat_ = std::make_shared<Job>();
  launch(heartbeat_, maintain(epoch, heartbeat_));
}

// The browser sign-in, the token exchange and the registration. The code, the verifier and the
// access token end with this frame: the access token serves the registration alone.
asio::awaitable<json::Object> CloudPairing::register_receiver(std::string audience) {
  // 6-8. PKCE and the browser, then the code of the accepted callback.
  std::string verifier = random_text();
  const std::string state = random_text();
  const std::string url = authorization_url(service_.origin, audience, verifier, state);
  const std::string callback = co_await broker_.authorize(url, state, options_.open_browser);
  std::string code = callback_code(callback, state, service_.issuer());

  // 9. The token exchange.
  HttpsRequest exchange;
  exchange.url = service_.url("api/auth/oauth2/token");
  exchange.method = "POST";
  exchange.form = FormFields{{"grant_type", "authorization_code"}, {"client_id", kClientId},
                             {"redirect_uri", kRedirectUri},       {"code", std::move(code)},
                             {"code_verifier", std::move(verifier)}, {"resource", audience}};
  const json::Object tokens = co_await call(std::move(exchange));
  const std::string* access = text_member(tokens, "access_token");
  if (!access || access->empty()) throw ValueError("No access token.");

  // 10. The registration.
  HttpsRequest registration;
  registration.url = service_.url(kRegistrationPath);
  registration.method = "POST";
  registration.token = *access;
  registration.body = json::Object{{"name", first_characters(options_.host_name(), kMaxReceiverName)}};
  co_return co_await call(std::move(registration));
}

// ---- publish, upkeep -----------------------------------------------------------------------------

asio::awaitable<void> CloudPairing::publish() {
  if (!token_) co_return;
  const std::string id = *id_, token = *token_;
  const std::uint64_t generation = generation_;
  const std::string link = invitation_();
  json::Object body{{"sequence", ++sequence_}, {"connected", link.empty()}};
  if (!link.empty()) {
    body.set("expiresAt", json::Value(static_cast<long long>(parse_invitation(link).expires * 1000)));
    std::function<std::string()> render = [draw = options_.render, link] { return base64(draw(link)); };
    body.set("png", co_await background_.run(render));
  }
  HttpsRequest update;
  update.url = service_.url(std::string(kRegistrationPath) + "/" + id);
  update.method = "PUT";
  update.token = token;
  update.body = std::move(body);
  co_await call(std::move(update));
  // An update that lands after the share ended says nothing about it.
  if (generation == generation_) notify_(link.empty() ? kCloudPhonePaired : kCloudShared);
}

asio::awaitable<void> CloudPairing::quiet_publish() {
  // The hook's updates are not reported; the upkeep sends the current code 10 s later.
  co_await absorb_async("cloud update", publish());
}

void CloudPairing::invitation_changed() {
  if (closed_ || !token_) return;
  // Forget the updates that have ended; keep the running ones for close().
  updates_.remove_if([](const std::shared_ptr<Job>& job) { return job->done; });
  updates_.push_back(launch(std::make_shared<Job>(), quiet_publish()));
}

asio::awaitable<void> CloudPairing::maintain(std::uint64_t epoch, std::shared_ptr<Job> self) {
  // A cancellation ends the upkeep wherever it waits.
  while (generation_ == epoch) {
    co_await loop::sleep(options_.interval);
    if (generation_ != epoch) break;
    if (now_ms() >= expires_) {
      co_await finish(self);
      break;
    }
    const auto failure = co_await absorb_async("cloud update", publish());
    if (failure) notify_(kCloudRetrying);
  }
}

// ---- stop ----------------------------------------------------------------------------------------

asio::awaitable<void> CloudPairing::stop() { co_await finish(nullptr); }

asio::awaitable<void> CloudPairing::finish(std::shared_ptr<Job> self) {
  ++generation_;
  const std::shared_ptr<Job> operation = std::exchange(operation_, nullptr);
  const std::shared_ptr<Job> heartbeat = std::exchange(heartbeat_, nullptr);
  // The upkeep that stops the share at its expiry does not cancel itself.
  if (operation && operation != self) operation->cancel();
  if (heartbeat && heartbeat != self) heartbeat->cancel();
  const std::optional<std::string> id = std::exchange(id_, std::nullopt);
  const std::optional<std::string> token = std::exchange(token_, std::nullopt);
  expires_ = 0;
  if (token) co_await remove(*id, *token);
  notify_(kCloudStopped);
}

asio::awaitable<void> CloudPairing::close() {
  closed_ = true;
  for (const auto& job : updates_) job->cancel();
  updates_.clear();
  // Without a stop() first, the sign-in and the upkeep end here too.
  if (operation_) operation_->cancel();
  if (heartbeat_) heartbeat_->cancel();
  while (live_ > 0) co_await ended_.wait();
}

}  // namespace corvane
