#include "receiver/cloud/cloud_pairing.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include <boost/asio/ip/host_name.hpp>

#include "receiver/base/base64.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/base/failures.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/cloud/callback.hpp"
#include "receiver/https/form.hpp"
#include "receiver/pairing/pairing.hpp"

namespace corvane {

namespace asio = boost::asio;

// The registration job's outcome, for the sign-in that awaits it.
struct CloudPairing::Registration {
  explicit Registration(asio::any_io_executor executor) : done(std::move(executor)) {}
  loop::Event done;
  std::exception_ptr failure;
};

namespace {

constexpr const char* kRegistrationPath = "v1/receiver-pairing";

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
      tasks_(executor),
      registrations_(executor) {}

CloudPairing::~CloudPairing() { assert(tasks_.running() == 0 && registrations_.running() == 0); }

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
  if (closed_ || starting() || token_) return;
  if (invitation_().empty()) {
    notify_(kCloudUnavailable);
    return;
  }
  notify_(kCloudSigningIn);
  operation_ = tasks_.spawn(sign_in(generation_));
}

asio::awaitable<void> CloudPairing::sign_in(std::uint64_t epoch) {
  // However it ends, a next start may begin (a stop has let go of it already).
  struct Clear {
    CloudPairing& cloud;
    std::uint64_t epoch;
    ~Clear() {
      if (cloud.generation_ == epoch) cloud.operation_ = {};
    }
  } clear{*this, epoch};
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
  const std::string* issuer = json::text_member(values, "issuer");
  const std::string* audience = json::text_member(values, "audience");
  if (!issuer || *issuer != service_.issuer() || !audience || *audience != service_.audience())
    throw ValueError("Untrusted configuration.");

  // 6-9. Sign-in.
  std::string access = co_await access_token(*audience);

  // 10-13. The registration, as a job that no stop cancels (see registration_steps).
  auto registration = std::make_shared<Registration>(executor_);
  registrations_.spawn(register_receiver(std::move(access), epoch, registration));
  co_await registration->done.wait();
  if (registration->failure) std::rethrow_exception(registration->failure);

  // 14-15. The share.
  first_update_due_ = false;
  const auto failure = co_await absorb_async("cloud update", publish());
  if (failure) notify_(kCloudRetrying);
  heartbeat_ = tasks_.spawn(maintain(epoch));
}

asio::awaitable<void> CloudPairing::register_receiver(std::string access, std::uint64_t epoch,
                                                      std::shared_ptr<Registration> outcome) {
  try {
    co_await registration_steps(std::move(access), epoch);
  } catch (const std::exception&) {  // handed to the sign-in, which sorts it
    outcome->failure = std::current_exception();
  }
  outcome->done.set();
}

// Once the registration is sent its reply must be seen, or a stop that overtook it would leave the
// registration at the service until it expires: this runs uncancelled (bounded by the requests'
// time-outs), and withdraws what a stop or the run's end overtook.
asio::awaitable<void> CloudPairing::registration_steps(std::string access, std::uint64_t epoch) {
  // 10. The registration.
  HttpsRequest registration;
  registration.url = service_.url(kRegistrationPath);
  registration.method = "POST";
  registration.token = std::move(access);
  const std::string host = options_.host_name();
  registration.body = json::Object{{"name", host.substr(0, utf8::code_point_offset(host, kMaxReceiverName))}};
  const json::Object reply = co_await call(std::move(registration));

  // 11. Every field of the reply.
  const std::string* receiver_id = json::text_member(reply, "receiverId");
  const std::optional<std::string> id = receiver_id ? canonical_uuid(*receiver_id) : std::nullopt;
  const std::string* publisher_token = json::text_member(reply, "publisherToken");
  const json::Value* expires_at = reply.find("expiresAt");
  const double now = now_ms();
  if (!id || !publisher_token || publisher_token->compare(0, service_.token_prefix.size(), service_.token_prefix) != 0 ||
      !expires_at || !expires_at->is_number() || !(expires_at->as_double() > now) ||
      !(expires_at->as_double() <= now + kShareMilliseconds)) {
    throw ValueError("Invalid registration.");
  }

  // 12. A stop (or the run's end) came while the reply was on its way: withdraw it quietly.
  if (generation_ != epoch || closed_) {
    co_await remove(*id, *publisher_token);
    co_return;
  }
  // 13. The share's registration.
  id_ = *id;
  token_ = *publisher_token;
  expires_ = expires_at->as_double();
  sequence_ = 0;
  first_update_due_ = true;
}

// The browser sign-in and the token exchange. The code and the verifier end with this frame; the
// access token goes to the registration alone.
asio::awaitable<std::string> CloudPairing::access_token(std::string audience) {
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
  const std::string* access = json::text_member(tokens, "access_token");
  if (!access || access->empty()) throw ValueError("No access token.");
  co_return *access;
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
  // Until the sign-in's first update, which is next on the loop and sends the current code.
  if (closed_ || !token_ || first_update_due_) return;
  tasks_.spawn(quiet_publish());
}

asio::awaitable<void> CloudPairing::maintain(std::uint64_t epoch) {
  // A cancellation ends the upkeep wherever it waits.
  while (generation_ == epoch) {
    co_await loop::sleep(options_.interval);
    if (generation_ != epoch) break;
    if (now_ms() >= expires_) {
      co_await finish(true);
      break;
    }
    const auto failure = co_await absorb_async("cloud update", publish());
    if (failure) notify_(kCloudRetrying);
  }
}

// ---- stop ----------------------------------------------------------------------------------------

asio::awaitable<void> CloudPairing::stop() { co_await finish(false); }

asio::awaitable<void> CloudPairing::finish(bool by_upkeep) {
  ++generation_;
  std::exchange(operation_, {}).cancel();
  // The upkeep that stops the share at its expiry does not cancel itself.
  const TaskGroup::Task heartbeat = std::exchange(heartbeat_, {});
  if (!by_upkeep) heartbeat.cancel();
  const std::optional<std::string> id = std::exchange(id_, std::nullopt);
  const std::optional<std::string> token = std::exchange(token_, std::nullopt);
  expires_ = 0;
  if (token) co_await remove(*id, *token);
  notify_(kCloudStopped);
}

asio::awaitable<void> CloudPairing::close() {
  closed_ = true;
  // Without a stop() first, the sign-in and the upkeep end here too.
  tasks_.cancel();
  co_await tasks_.wait();
  co_await registrations_.wait();
}

}  // namespace corvane
