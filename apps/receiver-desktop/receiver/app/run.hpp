// One receiver run. The headless mode performs one on the main thread and prints its invitations in
// the terminal; the windowed mode performs runs on the window's network thread and hands the window
// what it drives.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "receiver/app/args.hpp"
#include "receiver/base/json.hpp"

namespace corvane {

class RunHandle;

// What the window gives a run. Every member is called on the run's loop thread; the first three
// feed the window's queued signals.
struct WindowHooks {
  std::function<void(const std::string& link)> invitation;  // "" when no invitation is current
  std::function<void(const json::Value& record)> status;    // the status record with `sync`
  std::function<void(const std::string& text)> cloud;       // the publisher's notices
  std::function<void(const std::string& text)> notice;      // what the run chose for the user (a port)
  // Once everything exists: the handle through which the window drives the run. The run closes it
  // before it releases what the handle reaches; afterwards no operation the window started is still
  // running.
  std::function<void(std::shared_ptr<RunHandle> handle)> attach;
};

// Serves until Ctrl+C or SIGTERM on a new event loop in the calling (main) thread, printing its
// banner and invitations; a failure propagates after the release.
void run(const Args& args);

// The windowed run, on a new event loop in the calling (network) thread: no banner, no signal
// handlers, invitations and status through `ui`; serves until the window stops it through the
// handle handed to `attach`. A failure propagates after the release.
void run(const Args& args, WindowHooks& ui);

}  // namespace corvane
