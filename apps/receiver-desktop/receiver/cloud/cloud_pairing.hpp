// The pairing-code publisher: on the user's request, shares the pairing QR code through the web
// service for at most ten minutes, so that ChatGPT can show it.
//
// A share signs the user in through the browser (CallbackBroker), registers this receiver as a
// publisher, then keeps the service's copy current: the QR code whenever the invitation changes, an
// update announcing a paired phone, and the removal of the registration when the share ends. Every
// reply is checked field by field. The access token is used for the registration alone; the
// registration id and the publisher token live in memory only, for one share. No token, code or
// verifier is written to a file or to any output.
//
// Everything runs on the run's event loop; the requests and the image rendering run on worker
// threads. Notices (exact texts below) go to the notifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "receiver/base/background.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/cloud/broker.hpp"
#include "receiver/https/https.hpp"
#include "receiver/cloud/service.hpp"
#include "receiver/cloud/system.hpp"
#include "receiver/link/task_group.hpp"
#include "receiver/pairing/pairing_image.hpp"

namespace corvane {

inline constexpr const char* kCloudUnavailable = "Receiver unavailable or a phone is already paired.";
inline constexpr const char* kCloudSigningIn = "Sign in to share pairing with ChatGPT for ten minutes\u2026";
inline constexpr const char* kCloudCouldNotStart = "ChatGPT pairing could not start. Check sign-in and retry.";
inline constexpr const char* kCloudShared = "QR shared \u00b7 ask ChatGPT for show_pairing_code";
inline constexpr const char* kCloudPhonePaired = "Phone paired \u00b7 ChatGPT QR cleared";
inline constexpr const char* kCloudRetrying = "ChatGPT sharing is temporarily unavailable; retrying.";
inline constexpr const char* kCloudStopped = "ChatGPT pairing sharing stopped";

inline constexpr double kShareMilliseconds = 600000;  // the longest share the service may grant
inline constexpr double kUpkeepInterval = 10;         // seconds between updates of a share
inline constexpr std::size_t kMaxReceiverName = 100;  // characters of the host name sent

// The computer's host name (empty when the system does not say).
std::string host_name();

// What a publisher uses from the outside world; tests replace each.
struct CloudPairingOptions {
  RequestJson request = request_json;
  OpenBrowser open_browser = open_default_browser;
  std::function<std::string()> host_name = corvane::host_name;
  std::function<std::string(std::string_view)> render = pairing_png;
  Clock wall = corvane::wall;  // seconds since the Unix epoch
  double interval = kUpkeepInterval;
};

class CloudPairing {
 public:
  using Invitation = std::function<std::string()>;  // the current invitation link, "" when none
  using Notify = std::function<void(const std::string&)>;

  CloudPairing(boost::asio::any_io_executor executor, CallbackBroker& broker, Background& background,
               CloudService service, Invitation invitation, Notify notify, CloudPairingOptions options = {});
  // Its tasks hold it: close() must have ended them (asserted in debug builds).
  ~CloudPairing();
  CloudPairing(const CloudPairing&) = delete;
  CloudPairing& operator=(const CloudPairing&) = delete;

  // Begins a share (on the loop): does nothing while one is starting or running; without an
  // invitation notifies kCloudUnavailable; else notifies kCloudSigningIn and signs in as a task.
  // Any failure of the sign-in, the service or its replies ends it with kCloudCouldNotStart.
  void start();

  // Sends one update if a share holds a publisher token: the next sequence number (used up even if
  // the update fails), `connected`, and with an invitation its expiry and QR image. Notifies
  // kCloudShared or kCloudPhonePaired after a successful update. Failures propagate.
  boost::asio::awaitable<void> publish();

  // Ends the share: cancels a running sign-in and the upkeep, removes the registration (failures
  // ignored) and notifies kCloudStopped, every time. A registration still on its way is removed
  // once its reply is in.
  boost::asio::awaitable<void> stop();

  // The invitation-change hook: when a share holds a token, a publish() of its own whose failure
  // is not reported.
  void invitation_changed();

  // The end of the run, after stop(): ends the hook's updates, refuses further work and waits until
  // every task of this publisher has ended (a registration on its way: until its reply is in and
  // the registration removed).
  boost::asio::awaitable<void> close();

  bool sharing() const { return token_.has_value(); }
  bool starting() const { return !operation_.ended(); }
  std::int64_t sequence() const { return sequence_; }

 private:
  struct Registration;
  boost::asio::awaitable<void> sign_in(std::uint64_t epoch);
  boost::asio::awaitable<void> sign_in_steps(std::uint64_t epoch);
  boost::asio::awaitable<std::string> access_token(std::string audience);
  boost::asio::awaitable<void> register_receiver(std::string access, std::uint64_t epoch,
                                                 std::shared_ptr<Registration> outcome);
  boost::asio::awaitable<void> registration_steps(std::string access, std::uint64_t epoch);
  boost::asio::awaitable<void> maintain(std::uint64_t epoch);
  boost::asio::awaitable<void> quiet_publish();
  boost::asio::awaitable<void> finish(bool by_upkeep);
  boost::asio::awaitable<json::Object> call(HttpsRequest request);
  boost::asio::awaitable<void> send(HttpsRequest request);
  boost::asio::awaitable<void> remove(const std::string& id, const std::string& token);
  double now_ms() const { return options_.wall() * 1000; }

  boost::asio::any_io_executor executor_;
  CallbackBroker& broker_;
  Background& background_;
  CloudService service_;
  Invitation invitation_;
  Notify notify_;
  CloudPairingOptions options_;

  std::optional<std::string> id_;
  std::optional<std::string> token_;
  double expires_ = 0;
  std::int64_t sequence_ = 0;
  bool first_update_due_ = false;  // registered; the sign-in's first update not yet begun
  std::uint64_t generation_ = 0;  // one more at every stop: a task of an earlier share sees it
  bool closed_ = false;

  // The sign-in, the upkeep and the hook's updates: close() cancels them.
  TaskGroup tasks_;
  TaskGroup::Task operation_;  // the sign-in, while it runs
  TaskGroup::Task heartbeat_;  // the upkeep
  // The registration exchange: never cancelled, since once the request is sent its reply must be
  // seen; close() waits for it.
  TaskGroup registrations_;
};

}  // namespace corvane
