// The receiver's TLS WebSocket server: pairs one phone at a time, drives its session, answers its
// requests, keeps an invitation on offer while no phone is paired, follows the profile store and
// publishes the receiver's status.
//
// Everything runs on one event-loop thread except the jobs of the two workers: the profile worker
// ("corvane-profiles": every file in the profile directory, the pairing store's writes, the
// ConsolePort follower) and the chat worker ("corvane-chat"). Nothing here blocks the loop thread.
//
// server.cpp holds start and shutdown, pairing and the steps of a connection (admission, hello and
// pairing, datagram offer, messages, tick, clean-up); requests.cpp the phone's requests;
// refresh.cpp the refresh loop. Each connection's state beside its Session is a Link.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
#include "receiver/link/requests.hpp"
#include "receiver/link/session.hpp"
#include "receiver/link/sync_follower.hpp"
#include "receiver/link/task_group.hpp"
#include "receiver/link/websocket.hpp"
#include "receiver/base/worker.hpp"

namespace corvane {

inline constexpr std::size_t kMaxClients = 4;
inline constexpr double kHelloTimeout = 5.0;
inline constexpr double kSendTimeout = 0.2;
inline constexpr const char* kControllerPath = "/controller";
// The connection's tick sleeps until its session's next_tick(), within these bounds: the longest
// keeps an outside release and a system resume noticed soon, and no message can bring the next tick
// earlier than it.
inline constexpr double kTickShortest = 0.001;
inline constexpr double kTickLongest = kInputDeadline;

// The refresh loop: one pass every kRefreshInterval seconds; some steps only every n-th pass.
inline constexpr double kRefreshInterval = 0.25;
inline constexpr std::uint64_t kSyncPollEvery = 8;      // 2 s
inline constexpr std::uint64_t kPairingImageEvery = 4;  // 1 s, from the first pass on
// The window and the terminal say that input arrives while the last frame is at most this old.
inline constexpr double kInputShown = 1.0;


// One handled connection, from admission to clean-up: the transport, the session once paired, and
// what the server keeps beside the protocol state.
struct Link {
  Link(boost::asio::any_io_executor executor, std::shared_ptr<ws::Connection> connection);

  std::shared_ptr<ws::Connection> connection;
  std::shared_ptr<Session> session;  // once paired
  std::shared_ptr<DatagramInput> datagram;
  loop::Event done;  // set when the clean-up has ended
  bool counted = true;  // among the server's clients; false once it gave way before its hello
  RequestState requests;
  TaskGroup request_tasks;
  TaskGroup tick;
  // The last failure absorbed on this connection before the server ended it ("" when none); what
  // fails after that only follows from the end.
  const std::string& failure() const { return failure_; }
  void record_failure(std::string text) {
    if (!ending_) failure_ = std::move(text);
  }
  // The server closes the connection for a failure.
  void ending() { ending_ = true; }

 private:
  std::string failure_;
  bool ending_ = false;
};

class ReceiverServer {
 public:
  struct Options {
    // Called on the loop with each new invitation link, and with "" when none is on offer.
    std::function<void(const std::string&)> on_invitation;
    // Default: a store on the subdirectory "profiles" of the data directory.
    std::shared_ptr<ProfileStore> profiles;
    // The ConsolePort follower. Default: one that only keeps `wow_dirs` and the status line.
    std::shared_ptr<SyncFollower> sync;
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
  // Serves one incoming connection, from admission to clean-up.
  boost::asio::awaitable<void> handler(std::shared_ptr<ws::Connection> connection);

  // The invitation link on offer, "" when none (read by the cloud publisher).
  const std::string& current_invitation() const { return current_invitation_; }
  // Called with the status record plus `sync` after every status write.
  std::function<void(const json::Value&)> on_status;

  GuardedOutput& output() { return output_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  const std::shared_ptr<ws::Connection>& peer() const { return peer_; }
  std::size_t clients() const { return clients_; }
  const json::Value& active() const { return active_; }
  const Invitation& invitation() const { return invitation_; }
  ProfileStore& profiles() { return *profiles_; }
  // The text of the last failure that a refresh pass absorbed ("" when none).
  const std::string& last_refresh_error() const { return last_refresh_error_; }
  // The failure of the connection that was cleaned up last (Link::failure).
  const std::string& last_connection_failure() const { return last_connection_failure_; }
  SyncFollower& sync() { return *sync_; }

 private:
  // Runs `function` on the profile worker.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> work(F function) {
    return worker_.run(std::move(function));
  }

  // Sends each message as one compact UTF-8 JSON text frame, each within 0.2 s.
  boost::asio::awaitable<void> send(ws::Connection& connection, const Messages& messages);
  // The phone's requests, each run as a request task of its connection (requests.cpp).
  boost::asio::awaitable<void> profile_request(std::shared_ptr<Link> link, json::Value message);
  boost::asio::awaitable<void> chat_request(std::shared_ptr<Link> link, json::Value message);
  bool closing() const { return closing_; }
  // The paired connection's link, or none.
  std::shared_ptr<const Link> peer_link() const { return peer_link_; }
  // The status record without a phone.
  json::Value disconnected_status() const;
  // The remembered phone's id ("" when none), as the loop last saw the pairing store change.
  const std::string& remembered_phone() const { return remembered_phone_; }

  // Start and shutdown.
  boost::asio::awaitable<void> start(const std::string& host, std::uint16_t port, boost::asio::ssl::context& tls);
  boost::asio::awaitable<void> save_port(std::uint16_t bound);
  boost::asio::awaitable<void> shutdown();

  // The refresh loop (refresh.cpp).
  boost::asio::awaitable<void> refresh_loop();
  boost::asio::awaitable<void> refresh_pass(std::uint64_t pass);
  // One pass's work on the profile worker: the store check, then, unless the store holds a newer
  // active record than the one seen, the status and (when due) the pairing image.
  struct StoreCheck {
    std::shared_ptr<const json::Value> store;
    bool written = false;  // the status (and the image) went out
  };
  struct PassJob {
    ReceiverServer* server;
    std::int64_t seen;  // the revision of the active record seen last
    bool none_seen;     // no active record was seen yet
    json::Value status;
    bool image;
    std::string link;
    std::int64_t expires;
    StoreCheck operator()() const;
    bool newer(const json::Value& store) const;
  };
  boost::asio::awaitable<void> follow_store(const json::Value& store);
  boost::asio::awaitable<void> publish_status();
  void report_status(json::Value status);
  boost::asio::awaitable<void> publish_pairing_image();

  // The steps of a connection.
  // Whether a new connection is admitted: the path is right and there is room, made when needed by
  // closing the oldest connection still waiting for its hello.
  bool admitted(const ws::Connection& connection);
  // The link's first message arrived (or none will): it can no longer give way to a newer one.
  void said_hello(const std::shared_ptr<Link>& link);
  boost::asio::awaitable<void> serve(std::shared_ptr<Link> link);
  boost::asio::awaitable<void> pair(const std::shared_ptr<Link>& link, const json::Value& hello);
  boost::asio::awaitable<std::string> credential(const json::Value& hello);
  boost::asio::awaitable<void> offer_datagrams(const std::shared_ptr<Link>& link);
  boost::asio::awaitable<void> serve_messages(std::shared_ptr<Link> link);
  boost::asio::awaitable<void> route(const std::shared_ptr<Link>& link, json::Value message);
  boost::asio::awaitable<void> tick_loop(std::shared_ptr<Link> link);
  boost::asio::awaitable<void> clean_up(std::shared_ptr<Link> link);
  void unpair(Link& link);
  // Pauses the link's session; a failure is absorbed and kept as the link's.
  void pause_quietly(Link& link);
  // The datagram endpoint's failure callback: pauses the session and closes the connection with
  // 1008, when it is still the paired one.
  DatagramInput::FailureCallback datagram_failure(const std::shared_ptr<Link>& link);
  void set_invitation(const std::string& link);
  // Takes `record` as the last seen active record when it is newer.
  void note_active(const json::Value& record);

  // The steps of the requests (requests.cpp).
  struct ProfileOutcome {
    bool paused = false;  // the request released the controls (and said so)
    json::Value catalogue, active;
  };
  boost::asio::awaitable<void> profile_work(Link& link, const json::Value& message, ProfileOutcome& outcome);
  std::string chat_refusal(const Link& link, const json::Value& message) const;
  boost::asio::awaitable<void> deliver_chat(std::shared_ptr<Link> link, std::string id, json::Value message);
  boost::asio::awaitable<std::optional<std::string>> delivery_error(const json::Value& message,
                                                                    std::shared_ptr<CancelEvent> cancel);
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
  std::shared_ptr<Link> peer_link_;
  std::deque<std::shared_ptr<Link>> awaiting_hello_;  // admitted, no first message yet; oldest first
  std::size_t clients_ = 0;
  json::Value active_;  // null until a record was seen
  std::string current_invitation_;
  bool closing_ = false;
  loop::Mutex pairing_lock_;
  std::string last_refresh_error_;
  std::string last_connection_failure_;
  std::string remembered_phone_;  // loop thread; follows remember and forget
  // configure() and poll() on the profile worker only; detail() and enabled() from the loop too.
  std::shared_ptr<SyncFollower> sync_;

  // Touched only on the profile worker.
  PairingImage pairing_image_;

  std::unique_ptr<ws::Server> server_;
  TaskGroup refresh_;
  Worker worker_{"corvane-profiles"};
  Worker chat_worker_{"corvane-chat"};
};

}  // namespace corvane
