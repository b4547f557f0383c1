// The receiver's TLS WebSocket server: pairs one phone at a time, drives its session, answers its
// requests, keeps an invitation on offer while no phone is paired, follows the profile store and
// publishes the receiver's status.
//
// Everything runs on one event-loop thread except the jobs of the two workers: the profile worker
// ("corvane-profiles": every file in the profile directory) and the chat worker ("corvane-chat").
// Nothing here blocks the loop thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "receiver/chat/chat.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/link/datagram.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/output/output.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/pairing/pairing_image.hpp"
#include "receiver/pairing/pairing_store.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/link/session.hpp"
#include "receiver/link/websocket.hpp"
#include "receiver/base/worker.hpp"

namespace corvane {

inline constexpr std::size_t kMaxClients = 4;
inline constexpr std::size_t kMaxOutstandingRequests = 4;
inline constexpr double kHelloTimeout = 5.0;
inline constexpr double kSendTimeout = 0.2;
inline constexpr double kRefreshInterval = 0.25;
inline constexpr std::size_t kMaxChatIds = 1000;
inline constexpr const char* kControllerPath = "/controller";

inline constexpr const char* kProfileBusy = "Another profile request is in progress.";
inline constexpr const char* kProfileFailed =
    "Profile request failed. Check the profile, refresh the list, and try again.";
inline constexpr const char* kChatUnavailable =
    "WoW chat is unavailable on this desktop. Check the receiver setup instructions.";
inline constexpr const char* kChatBusy = "Another chat message is being delivered. Please wait.";
inline constexpr const char* kChatChanged = "Connection changed. Review your message and try again.";
inline constexpr const char* kChatReconnect = "Reconnect the phone to continue chatting.";
inline constexpr const char* kChatSubmitted =
    "This message was already submitted. Check WoW before trying again.";
inline constexpr const char* kChatUnconfirmed = "Delivery could not be confirmed. Check WoW before retrying.";

inline constexpr const char* kSyncOff = "ConsolePort sync off";
inline constexpr const char* kSyncWaiting = "ConsolePort: waiting for /reload";

// A coroutine started on the loop that can be cancelled and awaited.
class Task {
 public:
  static std::shared_ptr<Task> start(boost::asio::any_io_executor executor,
                                     boost::asio::awaitable<void> body);
  explicit Task(boost::asio::any_io_executor executor) : finished_(std::move(executor)) {}
  void cancel();
  // Waits for the end; never raises (the failure, if any, is in failure()).
  boost::asio::awaitable<void> wait();
  bool done() const { return finished_.is_set(); }
  std::exception_ptr failure() const { return failure_; }

 private:
  boost::asio::cancellation_signal signal_;
  loop::Event finished_;
  std::exception_ptr failure_;
};

class ReceiverServer {
 public:
  struct Options {
    // Called on the loop with each new invitation link, and with "" when none is on offer.
    std::function<void(const std::string&)> on_invitation;
    // Default: a store on the subdirectory "profiles" of the data directory.
    std::shared_ptr<ProfileStore> profiles;
    std::vector<std::filesystem::path> wow_dirs;
    bool enable_udp = false;
    std::shared_ptr<ChatDelivery> chat;
    // Default: a store on the data directory.
    std::shared_ptr<PairingStore> pairing_store;
    Clock clock = monotonic;  // elapsed clock of the sessions
    Clock wall = corvane::wall;
    ws::Settings transport = {};
  };

  ReceiverServer(boost::asio::any_io_executor executor, GuardedOutput& output, std::filesystem::path data_dir,
                 Invitation invitation, Options options);
  ~ReceiverServer();
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;

  // Serves on host:port (0: the system chooses) until `stop` is set, then shuts down. A failure of
  // the start (the store cannot be read, the port cannot be bound) propagates after the shutdown.
  boost::asio::awaitable<void> run(std::string host, std::uint16_t port, boost::asio::ssl::context& tls,
                                   loop::Event& stop);

  // Offers a fresh invitation (nothing while closing).
  void renew();
  // Forgets the paired phone and disconnects it.
  boost::asio::awaitable<void> reset_pairing();
  // Releases the controls and closes the peer's connection with 1000 (waiting for the closing
  // handshake), or offers a fresh invitation when no phone is connected.
  boost::asio::awaitable<void> disconnect_peer();
  // Replaces the WoW folders of the ConsolePort sync.
  boost::asio::awaitable<void> configure_sync(std::vector<std::filesystem::path> roots);
  // (catalogue summary with consolePortBridge, active record or null), computed on the profile worker.
  boost::asio::awaitable<std::pair<json::Value, json::Value>> catalog();
  // Runs `function` on the profile worker.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> work(F function) {
    return worker_.run(std::move(function));
  }

  // Sends each message as one compact UTF-8 JSON text frame, each within 0.2 s.
  boost::asio::awaitable<void> send(ws::Connection& connection, const Messages& messages);
  // Serves one incoming connection, from admission to clean-up.
  boost::asio::awaitable<void> handler(std::shared_ptr<ws::Connection> connection);
  // The phone's requests, each run as a request task of its connection.
  boost::asio::awaitable<void> profile_request(std::shared_ptr<ws::Connection> connection,
                                               std::shared_ptr<Session> session, json::Value message);
  boost::asio::awaitable<void> chat_request(std::shared_ptr<ws::Connection> connection,
                                            std::shared_ptr<Session> session, json::Value message);

  // The invitation link on offer, "" when none (read by the cloud publisher).
  const std::string& current_invitation() const { return current_invitation_; }
  // Called with the status record plus `sync` after every status write.
  std::function<void(const json::Value&)> on_status;

  GuardedOutput& output() { return output_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  const std::shared_ptr<ws::Connection>& peer() const { return peer_; }
  bool closing() const { return closing_; }
  std::size_t clients() const { return clients_; }
  const json::Value& active() const { return active_; }
  const Invitation& invitation() const { return invitation_; }
  ProfileStore& profiles() { return *profiles_; }
  // The text of the last failure that a refresh pass absorbed ("" when none).
  const std::string& last_refresh_error() const { return last_refresh_error_; }

  // The status record without a phone.
  json::Value disconnected_status() const;

 private:
  boost::asio::awaitable<void> refresh_loop();
  boost::asio::awaitable<void> refresh_pass(std::uint64_t pass);
  boost::asio::awaitable<void> tick_loop(std::shared_ptr<ws::Connection> connection,
                                         std::shared_ptr<Session> session);
  boost::asio::awaitable<void> pair(ws::Connection& connection, const json::Value& hello,
                                    std::shared_ptr<ws::Connection> self, std::shared_ptr<loop::Event> done,
                                    std::shared_ptr<Session>& session);
  boost::asio::awaitable<void> shutdown();
  // The datagram endpoint's failure callback: pauses the session and closes the connection with
  // 1008, when it is still the paired one.
  DatagramInput::FailureCallback datagram_failure(const std::shared_ptr<ws::Connection>& connection,
                                                  const std::shared_ptr<Session>& session);
  // Where the ConsolePort follower polls the game's snapshot files (`baseline`: only record them).
  void sync_poll(bool baseline);
  void set_invitation(const std::string& link);
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> on_chat_worker(F function) {
    return chat_worker_.run(std::move(function));
  }

  boost::asio::any_io_executor executor_;
  GuardedOutput& output_;
  std::filesystem::path data_dir_;
  Invitation invitation_;
  std::function<void(const std::string&)> on_invitation_;
  std::shared_ptr<ProfileStore> profiles_;
  bool enable_udp_;
  std::shared_ptr<ChatDelivery> chat_;
  std::shared_ptr<PairingStore> pairing_store_;
  Clock clock_;
  Clock wall_;
  ws::Settings transport_;

  std::shared_ptr<ws::Connection> peer_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<loop::Event> peer_done_;
  std::size_t clients_ = 0;
  json::Value active_;  // null until a record was seen
  std::string current_invitation_;
  bool closing_ = false;
  loop::Mutex pairing_lock_;
  std::string last_refresh_error_;
  std::string sync_detail_seen_;  // the sync status line as of the last catalogue, for on_status
  bool sync_enabled_ = false;     // WoW folders are set (the loop's copy)

  // Touched only on the profile worker.
  std::vector<std::filesystem::path> wow_dirs_;
  std::string sync_detail_;
  PairingImage pairing_image_;

  std::unique_ptr<ws::Server> server_;
  std::shared_ptr<Task> refresh_;
  Worker worker_{"corvane-profiles"};
  Worker chat_worker_{"corvane-chat"};
};

}  // namespace corvane
