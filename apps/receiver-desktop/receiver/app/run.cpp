// One receiver run: acquire in a fixed order, serve until the stop event (Ctrl+C or SIGTERM headless,
// the window's quit or restart windowed), release in a fixed order. The lock, taken after the
// output, is still released last.
#include "receiver/app/run.hpp"

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "receiver/chat/chat.hpp"
#include "receiver/cloud/broker.hpp"
#include "receiver/cloud/cloud_pairing.hpp"
#include "receiver/cloud/service.hpp"
#include "receiver/consoleport/sync.hpp"
#include "receiver/base/lock.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/output/output.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/pairing/pairing_image.hpp"
#include "receiver/pairing/pairing_store.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/link/server.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// SIGINT and SIGTERM set the stop event on the loop; the handlers that were in place before are
// put back afterwards.
class StopSignals {
 public:
  StopSignals(asio::io_context& io, loop::Event& stop) : signals_(io) {
    sigaction(SIGINT, nullptr, &previous_int_);
    sigaction(SIGTERM, nullptr, &previous_term_);
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    wait(stop);
  }
  ~StopSignals() { restore(); }
  void restore() {
    if (restored_) return;
    restored_ = true;
    boost::system::error_code ec;
    signals_.cancel(ec);
    signals_.clear(ec);
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
  }

 private:
  void wait(loop::Event& stop) {
    signals_.async_wait([this, &stop](const boost::system::error_code& ec, int) {
      if (ec) return;
      stop.set();
      wait(stop);  // a second Ctrl+C while releasing changes nothing
    });
  }

  asio::signal_set signals_;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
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

// 5. The port: the option, else the saved one (0 on a first launch: the system chooses).
int listening_port(const Args& args, PairingStore& store) {
  if (args.port != 0) return args.port;
  const json::Value* saved = store.value().find("port");
  return saved && saved->is_int64() ? static_cast<int>(saved->as_int()) : 0;
}

// 6-7. What the server is given. Its invitation changes go to the window (where "" clears the code)
// or the terminal, and reach a running cloud share.
ReceiverServer::Options server_options(const Args& args, WindowHooks* ui, std::shared_ptr<CloudPairing>& publisher,
                                       std::shared_ptr<PairingStore> pairing_store) {
  // 6. The profile directory.
  const std::filesystem::path profile_dir =
      args.profile_dir ? *args.profile_dir : args.data_dir / "profiles";
  // 7. The server's collaborators.
  ReceiverServer::Options options;
  options.on_invitation = [ui, &publisher](const std::string& link) {
    if (ui) {
      ui->invitation(link);
    } else if (!link.empty()) {
      display_invitation(link);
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

// 13. The banner (headless).
void print_banner(const Args& args, const std::string& address) {
  std::cout << "Corvane desktop preview" << (args.dry_run ? " \u00b7 DRY RUN: no gamepad output" : "")
            << "\n"
            << std::flush;
  std::cout << "Listening on " << address << "; Ctrl+C releases controls and exits.\n" << std::flush;
}

// Steps 4 to 15, once the data directory is locked. A failure of steps 8 to 14 is kept in `failure`
// and the release still runs; one before raises.
asio::awaitable<void> serve_locked(const Args& args, asio::io_context& io, WindowHooks* ui, const std::string& address,
                                   GuardedOutput& output, std::exception_ptr& failure) {
  // 4. The pairing store and the TLS identity.
  auto pairing_store = std::make_shared<PairingStore>(args.data_dir);
  TlsIdentity id = tls_identity(pairing_store.get());
  const int port = listening_port(args, *pairing_store);
  std::shared_ptr<CloudPairing> publisher;
  ReceiverServer server(io.get_executor(), output, args.data_dir, Invitation(address, port, id.fingerprint),
                        server_options(args, ui, publisher, pairing_store));
  // 8. The stop event, on the running loop.
  loop::Event stop(io.get_executor());
  // 9. The browser-callback broker: its loopback listener and oauth-callback.json. Its worker
  // threads (file, browser, HTTPS, images) end before the loop does.
  Background background;
  const CloudService service = cloud_service();
  CallbackBroker broker(io.get_executor(), args.data_dir, background, service.issuer());
  std::optional<StopSignals> signals;
  bool attached = false;
  try {
    co_await broker.start();
    // 10. The cloud publisher; its notices go to the window's cloud line, or are lines on
    // standard output.
    CloudPairing::Notify notify = [](const std::string& notice) { std::cout << notice << "\n" << std::flush; };
    if (ui) notify = ui->cloud;
    publisher = std::make_shared<CloudPairing>(io.get_executor(), broker, background, service,
                                               [&server] { return server.current_invitation(); }, notify);
    // 11. The window: status records become its signal, and it gets what it drives.
    if (ui) {
      server.on_status = ui->status;
      ui->attach(io, server, stop, publisher.get());
      attached = true;
    }
    // 12. Ctrl+C and SIGTERM, only where the run owns the main thread (headless); on the window's
    // network thread no handler is installed.
    if (!ui) {
      signals.emplace(io, stop);
      print_banner(args, address);
    }
    // 14. Serve until stopped; the server announces the first invitation once the port is bound.
    co_await server.run(address, static_cast<std::uint16_t>(port), *id.context, stop);
  } catch (...) {
    failure = std::current_exception();
  }
  // 15. Release: the window lets go first (the operations it started end), the publisher stops
  // (its notice every time) and lets its tasks end, the broker closes (its file removed), then the
  // signal handlers; each also when a step before it failed.
  if (attached) co_await release_step(failure, ui->detach());
  if (publisher) {
    co_await release_step(failure, publisher->stop());
    co_await release_step(failure, publisher->close());
  }
  co_await release_step(failure, broker.close());
  if (signals) signals->restore();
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
