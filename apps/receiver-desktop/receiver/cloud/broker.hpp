// The browser sign-in's callback broker and its forwarder.
//
// The running receiver listens on 127.0.0.1 and names its port in oauth-callback.json (owner-only,
// in the data directory). The browser's redirect to corvane-receiver://cloud-auth/callback starts a
// second, short-lived copy of the receiver, the forwarder, which posts the URI to that port. The
// listener hands it to the one waiting authorization when its state and issuer are exact. The state,
// the verifier and the code never leave this process's memory.
//
// All broker state lives on the run's event-loop thread; the file is written and the browser opened
// on worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "receiver/base/background.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/cloud/system.hpp"
#include "receiver/link/task_group.hpp"

namespace corvane {

inline constexpr const char* kRendezvousFile = "oauth-callback.json";
inline constexpr const char* kListenerUnavailable = "Receiver callback listener is unavailable";
inline constexpr const char* kCallbackRefused = "Callback was not accepted by the running receiver";
inline constexpr double kForwardTimeout = 3;

struct CallbackTiming {
  double read = 2;         // each of the two reads of one exchange
  double authorize = 180;  // one authorization, from the browser's start
};

class CallbackBroker {
 public:
  CallbackBroker(boost::asio::any_io_executor executor, std::filesystem::path directory, Background& background,
                 std::string issuer, CallbackTiming timing = {});
  ~CallbackBroker();
  CallbackBroker(const CallbackBroker&) = delete;
  CallbackBroker& operator=(const CallbackBroker&) = delete;

  // Opens the listener on 127.0.0.1 (the system chooses the port) and writes the rendezvous file
  // {"version":1,"port":…,"pid":…} with private_json on a worker. Failures propagate (the run fails).
  boost::asio::awaitable<void> start();

  // Waits for the callback of one authorization: makes it pending (before the browser opens, so an
  // early callback is not lost), opens `url` with `open_browser` on a worker, and returns the callback
  // URI the listener accepted. Fails with RuntimeFailure "A sign-in is already waiting." (the pending
  // one is untouched), RuntimeFailure "No browser could be started.", TimeoutError "The sign-in did not
  // finish in time." after CallbackTiming::authorize seconds, RuntimeFailure "Sign-in was cancelled or denied."
  // when the callback carries `error`, and operation_aborted when the broker closes or the caller is
  // cancelled. Nothing is pending afterwards, whichever way it ends.
  boost::asio::awaitable<std::string> authorize(std::string url, std::string state,
                                                OpenBrowser open_browser = open_default_browser);

  // Serves one accepted connection: the checks in order, the first that fails answering 400.
  boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket socket);

  // Cancels a waiting authorization, closes the listener and every open exchange (waiting until
  // they have ended) and deletes the rendezvous file (one already gone is fine). Idempotent.
  boost::asio::awaitable<void> close();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& path() const { return path_; }
  bool pending() const { return pending_.has_value(); }

 private:
  struct Slot;
  struct Pending {
    std::string state;
    std::shared_ptr<Slot> slot;
  };

  boost::asio::awaitable<void> accept_loop();
  // Steps 9 to 12 of an exchange: no wait in between, so two callbacks cannot both be taken.
  bool settle(const json::Object& body);

  boost::asio::any_io_executor executor_;
  std::filesystem::path path_;
  Background& background_;
  std::string issuer_;
  CallbackTiming timing_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::optional<Pending> pending_;
  std::list<boost::asio::ip::tcp::socket*> open_;  // sockets of running exchanges
  TaskGroup tasks_;                                // the accept loop and the exchanges
  bool closed_ = false;
};

// The forwarder's whole work, in the process the URI scheme started: reads the rendezvous file in
// `directory` (std::system_error when missing or unreadable, ValueError when not JSON), requires an
// object whose `port` is an integer from 1 to 65535 and a callback of at most 8192 characters
// (RuntimeFailure "Receiver callback listener is unavailable"), posts {"callback": …} to
// http://127.0.0.1:port/oauth/callback within 3 seconds, never through a proxy, no redirects, and
// returns quietly on 200. Any other status fails with RuntimeFailure "Callback was not accepted by
// the running receiver"; a refused or broken connection is an OsError.
void forward_callback(const std::filesystem::path& directory, const std::string& callback);

}  // namespace corvane
