// One receiver run: acquire in a fixed order, serve until the stop event (Ctrl+C or SIGTERM headless,
// the window's quit or restart windowed), release in a fixed order. The lock, taken after the
// output, is still released last.
#include "receiver/app/run.hpp"

#include <iostream>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "receiver/app/run_handle.hpp"
#include "receiver/app/run_platform.hpp"
#include "receiver/chat/chat.hpp"
#include "receiver/cloud/broker.hpp"
#include "receiver/cloud/cloud_pairing.hpp"
#include "receiver/cloud/service.hpp"
#include "receiver/consoleport/sync.hpp"
#include "receiver/consoleport/terminal_lines.hpp"
#include "receiver/base/lock.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/output/output.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/pairing/pairing_image.hpp"
#include "receiver/pairing/pairing_store.hpp"
#include "receiver/pairing/terminal_qr.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/link/server.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The stop signals set the stop event on the loop; the handlers that were in place before are put
// back afterwards.
class StopSignals {
 public:
  StopSignals(asio::io_context& io, loop::Event& stop) : signals_(io) {
    for (int number : platform::stop_signals()) signals_.add(number);
    wait(stop);
  }
  ~StopSignals() { restore(); }
  void restore() {
    if (restored_) return;
    restored_ = true;
    boost::system::error_code ec;
    signals_.cancel(ec);
    signals_.clear(ec);
    previous_.restore();
  }

 private:
  void wait(loop::Event& stop) {
    signals_.async_wait([this, &stop](const boost::system::error_code& ec, int) {
      if (ec) return;
      stop.set();
      wait(stop);  // a second Ctrl+C while releasing changes nothing
    });
  }

  platform::SavedSignalHandlers previous_;  // before signals_: saved before it installs its own
  asio::signal_set signals_;
  bool restored_ = false;
};

// One step of the release: its failure is kept (the first one wins) and the steps after it still run.
asio::awaitable<void> release_step(std::exception_ptr& failure, asio::awaitable<void> step) {
  try {
    co_await std::move(step);
  } catch (...) {  // raised after the whole release, like a failure of the run
    if (!failure) failure = std::current_exception();
  }
}

// Whether `port` on `host` can be listened on now (as the server will: reusing an address in
// TIME_WAIT). A port another program holds cannot.
bool port_free(const std::string& host, int port) {
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host, ec), static_cast<std::uint16_t>(port));
  if (!ec) probe.open(endpoint.protocol(), ec);
  if (!ec) probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  if (!ec) probe.listen(1, ec);
  boost::system::error_code ignored;
  probe.close(ignored);
  return ec != asio::error::address_in_use;
}

// The headless run's terminal: the banner once the port is bound, the invitations, the phone's
// coming and going, and the publisher's notices once there is something to stop.
class Terminal {
 public:
  Terminal(const Args& args, std::string address)
      : args_(args), address_(std::move(address)), invitations_(std::cout, output_terminal(), args.data_dir) {}

  void invitation(const std::string& link, int port) {
    if (!listening_ && !link.empty()) {
      listening_ = true;
      // Each line fits an 80-column terminal.
      invitations_.line(args_.dry_run ? "Corvane Receiver \u00b7 TEST MODE (--dry-run): pairs, but no gamepad exists"
                                      : "Corvane Receiver");
      invitations_.line("Listening on " + address_ + " port " + std::to_string(port) +
                        "; Ctrl+C releases controls and exits.");
      invitations_.line("The firewall must let the phone reach this port (TCP).");
    }
    invitations_.show(link);
  }
  void status(const json::Value& record) {
    const json::Value* value = record.find("connected");
    const bool connected = value && value->is_bool() && value->as_bool();
    if (connected == connected_) return;
    connected_ = connected;
    if (connected) {
      invitations_.line(args_.dry_run ? "Phone connected (test mode: its input goes nowhere)" : "Phone connected");
      return;
    }
    const json::Value* phone = record.find("phone");
    const bool remembered = phone && phone->is_string() && !phone->as_string().empty();
    invitations_.line(remembered ? "Phone disconnected (remembered: it reconnects by itself when Corvane opens on it)"
                                 : "Phone disconnected (forgotten: it pairs again with a new code)");
  }
  void notice(const std::string& text) {
    // Before the listen, a failed start has nothing to stop, and its error says what happened.
    if (listening_ || text != kCloudStopped) invitations_.line(text);
  }

 private:
  const Args& args_;
  std::string address_;
  TerminalInvitations invitations_;
  bool listening_ = false;
  bool connected_ = false;
};

// 5. The port: the option, else the saved one (0 on a first launch: the system chooses). The saved
// port was the system's choice, not the user's: when another program holds it now, another free one
// serves as well (the phone pairs again by the new code), and `notices` says so.
int listening_port(const Args& args, const PairingStore& store, const std::string& address,
                   std::vector<std::string>& notices) {
  if (args.port != 0) return args.port;
  const json::Value* saved = store.value().find("port");
  const int port = saved && saved->is_int64() ? static_cast<int>(saved->as_int()) : 0;
  if (port == 0 || port_free(address, port)) return port;
  notices.push_back("Port " + std::to_string(port) +
                    " is taken by another program; the receiver uses a free one now (a remembered phone "
                    "pairs again by the new code; --port chooses one).");
  return 0;
}

// A WoW folder given that does not exist, said at start (the sync itself only waits for it).
void missing_wow_dirs(const Args& args, std::vector<std::string>& notices) {
  if (args.no_consoleport_sync) return;
  for (const std::filesystem::path& dir : args.wow_dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      notices.push_back("ConsolePort: the WoW folder " + dir.string() +
                        " does not exist; check the path given (--wow-dir, or the folder chosen in the window).");
    }
  }
}

// 6-7. What the server is given. Its invitation changes go to the window (where "" clears the code)
// or the terminal, and reach a running cloud share.
ReceiverServer::Options server_options(const Args& args, WindowHooks* ui, std::optional<Terminal>& terminal,
                                       std::shared_ptr<CloudPairing>& publisher, ReceiverServer*& serving,
                                       std::shared_ptr<PairingStore> pairing_store) {
  // 6. The profile directory.
  const std::filesystem::path profile_dir =
      args.profile_dir ? *args.profile_dir : args.data_dir / "profiles";
  // 7. The server's collaborators.
  ReceiverServer::Options options;
  options.on_invitation = [ui, &publisher, &terminal, &serving](const std::string& link) {
    if (ui) {
      ui->invitation(link);
    } else {
      terminal->invitation(link, serving ? serving->invitation().port : 0);
    }
    if (publisher) publisher->invitation_changed();
  };
  options.profiles = std::make_shared<ProfileStore>(profile_dir);
  // The ConsolePort follower, over the same store; under --no-consoleport-sync it has no folders.
  options.sync = std::make_shared<ConsolePortSync>(
      options.profiles, args.no_consoleport_sync ? std::vector<std::filesystem::path>{} : args.wow_dirs);
  options.enable_udp = args.transport == "udp";
  options.chat = args.dry_run ? nullptr : native_chat();
  options.pairing_store = std::move(pairing_store);
  return options;
}

// Steps 8 to 15, with the server made: the stop event, the broker, the publisher, the window or
// the terminal, serving until stopped, and the release, each of its steps also when one before it
// failed. A failure of steps 9 to 14 is kept in `failure`.
asio::awaitable<void> serve_until_stopped(const Args& args, asio::io_context& io, WindowHooks* ui,
                                          const std::string& address, int port, TlsIdentity& id,
                                          ReceiverServer& server, std::optional<Terminal>& terminal,
                                          std::shared_ptr<CloudPairing>& publisher, bool chat_available,
                                          std::exception_ptr& failure) {
  // 8. The stop event, on the running loop.
  loop::Event stop(io.get_executor());
  // 9. The browser-callback broker: its loopback listener and oauth-callback.json. Its worker
  // threads (file, browser, HTTPS, images) end before the loop does.
  Background background;
  const CloudService service = cloud_service();
  CallbackBroker broker(io.get_executor(), args.data_dir, background, service.issuer());
  std::optional<StopSignals> signals;
  std::shared_ptr<RunHandle> handle;
  try {
    co_await broker.start();
    // 10. The cloud publisher; its notices go to the window's cloud line, or are lines on
    // standard output.
    CloudPairing::Notify notify = ui ? ui->cloud : [&terminal](const std::string& notice) { terminal->notice(notice); };
    publisher = std::make_shared<CloudPairing>(io.get_executor(), broker, background, service,
                                               [&server] { return server.current_invitation(); }, notify);
    // 11. The window: status records become its signal, and it gets what it drives.
    if (ui) {
      server.on_status = ui->status;
      handle = std::make_shared<RunHandle>(io, server, stop, publisher.get());
      ui->attach(handle);
    }
    // 12. Ctrl+C and SIGTERM, only where the run owns the main thread (headless); on the window's
    // network thread no handler is installed.
    if (!ui) {
      signals.emplace(io, stop);
      // 13. The phone's coming and going, the sync's and chat's state; the banner follows the bind,
      // with the first invitation.
      server.on_status = [&terminal, sync_lines = print_sync_lines(args.wow_dirs, args.no_consoleport_sync,
                                                                   chat_available, server.sync().detail(),
                                                                   std::cout)](const json::Value& record) {
        terminal->status(record);
        sync_lines(record);
      };
    }
    // 14. Serve until stopped; the server announces the first invitation once the port is bound.
    co_await server.run(address, static_cast<std::uint16_t>(port), *id.context, stop);
  } catch (...) {
    failure = std::current_exception();
  }
  // 15. Release: the window lets go first (the operations it started end), the publisher stops
  // (its notice every time) and lets its tasks end, the broker closes (its file removed), then the
  // signal handlers; each also when a step before it failed.
  if (handle) co_await release_step(failure, handle->close());
  if (publisher) {
    co_await release_step(failure, publisher->stop());
    co_await release_step(failure, publisher->close());
  }
  co_await release_step(failure, broker.close());
  if (signals) signals->restore();
}

// Steps 4 to 15, once the data directory is locked. A failure before the server serves raises.
asio::awaitable<void> serve_locked(const Args& args, asio::io_context& io, WindowHooks* ui,
                                   const std::string& address, GuardedOutput& output, std::exception_ptr& failure) {
  // 4. The pairing store and the TLS identity.
  auto pairing_store = std::make_shared<PairingStore>(args.data_dir);
  TlsIdentity id = tls_identity(pairing_store.get());
  // What the run chose or found for the user, said once it has a terminal or a window to say it.
  std::vector<std::string> notices;
  const int port = listening_port(args, *pairing_store, address, notices);
  missing_wow_dirs(args, notices);
  // The terminal outlives the publisher, whose stop notice it prints.
  std::optional<Terminal> terminal;
  if (!ui) terminal.emplace(args, address);
  std::shared_ptr<CloudPairing> publisher;
  ReceiverServer* serving = nullptr;
  ReceiverServer::Options options = server_options(args, ui, terminal, publisher, serving, pairing_store);
  const bool chat_available = options.chat != nullptr;
  ReceiverServer server(io.get_executor(), output, args.data_dir, Invitation(address, port, id.fingerprint),
                        std::move(options));
  serving = &server;
  for (const std::string& notice : notices) {
    if (ui) {
      ui->notice(notice);
    } else {
      terminal->notice(notice);
    }
  }
  co_await serve_until_stopped(args, io, ui, address, port, id, server, terminal, publisher, chat_available, failure);
}

// `ui` is null in the headless mode.
asio::awaitable<void> serve(const Args& args, asio::io_context& io, WindowHooks* ui) {
  // 1. The listening address.
  const std::string address = args.address ? private_ipv4(*args.address) : detect_address();

  // 2. The output; from here on every way out closes it.
  GuardedOutput output(args.dry_run ? std::unique_ptr<Backend>(std::make_unique<MemoryOutput>())
                                    : native_output());
  std::optional<DirectoryLock> lock;
  std::exception_ptr failure;
  try {
    // 3. The data-directory lock.
    lock.emplace(args.data_dir);
    co_await serve_locked(args, io, ui, address, output, failure);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Then the output (neutral first), then the lock, also when closing the output failed.
  try {
    output.close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (lock) lock->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

namespace {

void run_on_new_loop(const Args& args, WindowHooks* ui) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, serve(args, io, ui), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void run(const Args& args) { run_on_new_loop(args, nullptr); }

void run(const Args& args, WindowHooks& ui) { run_on_new_loop(args, &ui); }

}  // namespace corvane
