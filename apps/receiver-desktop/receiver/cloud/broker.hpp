// The browser sign-in's callback broker and its forwarder.
//
// The running receiver listens on 127.0.0.1 and names its port in oauth-callback.json (owner-only,
// in the data directory). The browser's redirect to corvane-receiver://cloud-auth/callback starts a
// second, short-lived copy of the receiver, the forwarder, which posts the URI to that port. The
// listener hands it to the one waiting authorization when its state and issuer are exact. The state,
// the verifier and the code never leave this process's memory.
//
// All broker state lives on the run's event-loop thread; the file is written and the browser opened
// on worker threads. The listener's coroutines hold that state, not the broker, and belong to the
// broker's task group: close() cancels them and waits for them, and a broker destroyed without
// close() cancels them so that they end on the loop's next turns, touching nothing of the broker.
//
// Any local program can connect to the listener, and each connection costs a descriptor the phone's
// connections need as well. It serves one sign-in at a time, so it holds at most a handful of
// exchanges, fewer from one peer address, and closes every connection beyond that as it accepts it.
#pragma once

#include <cstdint>
#include <filesystem>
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
inline constexpr std::size_t kListenerExchanges = 4;         // exchanges in flight at once
inline constexpr std::size_t kListenerExchangesPerPeer = 2;  // of them from one peer address

struct CallbackTiming {
  double read = 2;         // each of the two reads of one exchange
  double authorize = 180;  // one authorization, from the browser's start
};

class CallbackBroker {
 public:
  CallbackBroker(boost::asio::any_io_executor executor, std::filesystem::path directory, Background& background,
                 std::string issuer, CallbackTiming timing = {});
  // On the loop's thread (or once the loop has stopped). Safe whatever ran before.
  ~CallbackBroker();
  CallbackBroker(const CallbackBroker&) = delete;
  CallbackBroker& operator=(const CallbackBroker&) = delete;

  // Opens the listener on 127.0.0.1 (the system chooses the port) and writes the rendezvous file
  // {"version":1,"port":…,"pid":…,"started":…,"boot":…} with private_json on a worker: `started` and
  // `boot` tell this process from a later one given the same id (write_lock::ProcessMark), so that
  // the forwarder can see that the receiver which wrote the file has ended. Failures propagate
  // (the run fails).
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

  // Cancels a waiting authorization, closes the listener and every open exchange (waiting until
  // they have ended) and deletes the rendezvous file (one already gone is fine). Idempotent.
  boost::asio::awaitable<void> close();

  std::uint16_t port() const;
  const std::filesystem::path& path() const;
  bool pending() const;
  // Connections being served now.
  std::size_t exchanges() const;

  // Everything the listener's coroutines touch, the task group they belong to included (broker.cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
  Background& background_;
};

// The forwarder's whole work, in the process the URI scheme started: reads the rendezvous file in
// `directory` (std::system_error when missing or unreadable, ValueError when not JSON), requires an
// object whose `port` is an integer from 1 to 65535 and a callback of at most 8192 characters
// (RuntimeFailure "Receiver callback listener is unavailable"), posts {"callback": …} to
// http://127.0.0.1:port/oauth/callback within 3 seconds, never through a proxy, no redirects, and
// returns quietly on 200. Any other status fails with RuntimeFailure "Callback was not accepted by
// the running receiver". When the file names a process (`started`, `boot`) that has ended, nothing
// is sent and it fails with RuntimeFailure "Receiver callback listener is unavailable": after a
// kill the port may belong to anyone. A file without them (an earlier version's) is trusted for its
// port alone. A refused or broken connection is an OsError with that same sentence.
void forward_callback(const std::filesystem::path& directory, const std::string& callback);

}  // namespace corvane
