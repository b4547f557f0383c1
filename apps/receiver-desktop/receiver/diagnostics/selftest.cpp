#include "receiver/diagnostics/selftest.hpp"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receiver/base/crypto.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/base/worker.hpp"
#include "receiver/link/phone_client.hpp"
#include "receiver/link/server.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kBuiltInProfile = "consoleport-standard";
constexpr const char* kCloudProfileId = "selftest-cloud";
constexpr const char* kCloudProfileName = "Self-test cloud profile";
// Only stored with the adopted profile, never contacted.
constexpr const char* kCloudService = "https://profiles.example.com/v1";

json::Value state_json(const State& s) {
  return json::Object{{"buttons", s.buttons}, {"lx", s.lx}, {"ly", s.ly}, {"rx", s.rx},
                      {"ry", s.ry},           {"lt", s.lt}, {"rt", s.rt}};
}

json::Value input(std::int64_t seq, std::int64_t revision, const json::Value& lease, const State& state) {
  return json::Object{{"type", "input"}, {"seq", seq}, {"revision", revision}, {"lease", lease},
                      {"state", state_json(state)}};
}

// A member the script relies on; a reply without it ends the self-test like a malformed reply.
const json::Value& required(const json::Value& message, std::string_view key) {
  const json::Value* value = message.find(key);
  if (!value) {
    const json::Value* type = message.find("type");
    const std::string kind = type && type->is_string() ? type->as_string() : "reply";
    throw ValueError("Self-test: the receiver's " + kind + " lacks " + std::string(key));
  }
  return *value;
}

std::int64_t revision_of(const json::Value& layout) {
  const json::Value& revision = required(layout, "revision");
  if (!revision.is_int64()) throw ValueError("Self-test: the receiver's layout has no integer revision");
  return revision.as_int();
}

// Everything the script may have made, so that the clean-up knows what exists. Declared after the
// event loop in selftest(), so it goes before the loop does.
struct Resources {
  std::unique_ptr<GuardedOutput> output;
  std::unique_ptr<GamepadProbe> probe;
  std::optional<fs::path> directory;
  std::unique_ptr<ReceiverServer> server;
  std::unique_ptr<loop::Event> ready;  // set by the server's first invitation
  std::unique_ptr<loop::Event> stop;
  std::unique_ptr<loop::Event> server_done;
  std::exception_ptr server_failure;
  std::unique_ptr<PhoneClient> phone;
  std::unique_ptr<Worker> verifier;
};

class Script {
 public:
  Script(const SelftestOptions& options, Resources& r) : options_(options), r_(r) {}

  asio::awaitable<void> run() {
    std::exception_ptr failure;
    try {
      co_await steps();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // Clean-up, whatever happened; the first failure is the one reported.
    try {
      co_await stop_server();
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
    }
    if (r_.directory) {
      std::error_code ec;
      fs::remove_all(*r_.directory, ec);
      if (ec && !failure) failure = std::make_exception_ptr(OsError(ec, "Cannot remove " + r_.directory->string()));
    }
    if (r_.output) {
      try {
        r_.output->close();
      } catch (const std::exception&) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    std::ostream& out = options_.out ? *options_.out : std::cout;
    out << pass_line(options_.native) << "\n" << std::flush;
  }

 private:
  asio::awaitable<void> steps() {
    auto executor = co_await asio::this_coro::executor;

    // 1. A throwaway identity.
    TlsIdentity id = options_.identity ? *options_.identity : tls_identity(nullptr);
    auto presented = options_.presented ? options_.presented : id.context;

    // 2. The backend under a guarded output.
    std::unique_ptr<Backend> backend;
    if (options_.backend) {
      backend = options_.backend();
    } else if (options_.native) {
      backend = native_output();
    } else {
      backend = std::make_unique<MemoryOutput>();
    }
    Backend& device = *backend;
    if (!options_.native && !dynamic_cast<MemoryOutput*>(&device)) {
      throw RuntimeFailure("The plain self-test verifies a memory output only");
    }
    r_.output = std::make_unique<GuardedOutput>(std::move(backend));

    // 3. The OS read-back, verified on a worker so the loop keeps serving meanwhile.
    if (options_.native) {
      r_.probe = options_.probe ? options_.probe(device) : native_probe(device);
      r_.verifier = std::make_unique<Worker>("corvane-selftest");
    }

    // 4. The data directory of this run only.
    r_.directory = make_private_temp_directory("corvane-selftest-");

    // 5. The server over the guarded output, signalling readiness with its first invitation.
    r_.ready = std::make_unique<loop::Event>(executor);
    ReceiverServer::Options server_options;
    server_options.on_invitation = [ready = r_.ready.get()](const std::string& link) {
      if (!link.empty()) ready->set();
    };
    r_.server = std::make_unique<ReceiverServer>(executor, *r_.output, *r_.directory,
                                                 Invitation("127.0.0.1", 0, id.fingerprint), std::move(server_options));

    // 6. Start it on any free loopback port; wait for the invitation.
    r_.stop = std::make_unique<loop::Event>(executor);
    r_.server_done = std::make_unique<loop::Event>(executor);
    asio::co_spawn(executor, serve(presented), [this](std::exception_ptr e) {
      r_.server_failure = e;
      r_.server_done->set();
    });
    {
      asio::steady_timer limit(executor, loop::seconds(kServerReadyLimit));
      co_await (r_.ready->wait() || r_.server_done->wait() || limit.async_wait(asio::use_awaitable));
    }
    if (r_.server_done->is_set()) {
      if (r_.server_failure) std::rethrow_exception(r_.server_failure);
      throw RuntimeFailure("Self-test: the receiver server stopped before it was ready");
    }
    if (!r_.ready->is_set()) throw TimeoutError("Self-test: the receiver server was not ready within 5 seconds");
    const auto port = static_cast<std::uint16_t>(r_.server->invitation().port);
    const std::string token = r_.server->invitation().token;

    // 7, 8. TLS to the bound port, the presented certificate compared with the fingerprint.
    try {
      const std::string host = "127.0.0.1";
      const std::string path = "/controller";
      r_.phone = co_await PhoneClient::connect(host, port, path, id.fingerprint);
    } catch (const ws::PinMismatch&) {
      throw RuntimeFailure(kPinMismatch);
    }

    // 9. Pairing with the one-time token.
    json::Value hello = json::Object{{"type", "hello"}, {"v", 3}, {"token", token}, {"phoneId", text_of(random_uuid())}};
    co_await send(hello);
    json::Value ready_message = co_await wait("ready");

    // 10. A neutral frame resumes control.
    json::Value frame = input(0, 0, required(ready_message, "lease"), kNeutralState);
    co_await send(frame);
    json::Value ack = co_await wait("ack");

    // 11. The held state reaches the output.
    frame = input(1, 0, required(ack, "lease"), kHeldState);
    co_await send(frame);
    ack = co_await wait("ack");
    co_await verify(kHeldState);

    // 12. Its deadline passes: the controller is back at neutral and the phone is told.
    co_await wait("paused");
    co_await verify(kNeutralState);

    // 13. Select the built-in profile with a fresh lease.
    json::Value paused = co_await wait("paused");
    json::Value select = json::Object{{"type", "profile-select"},
                                      {"id", "select"},
                                      {"profileId", kBuiltInProfile},
                                      {"profileRevision", 1},
                                      {"expectedActivationRevision", 0},
                                      {"lease", required(paused, "lease")}};
    co_await send(select);

    // 14. Its layout, confirmed by the catalogue.
    json::Value layout = co_await wait("layout", kSelectionUnconfirmed);
    const std::int64_t selected = revision_of(layout);
    json::Value result = co_await wait("profiles-result");
    if (!catalog_confirms(result, "activationRevision", json::Value(selected))) {
      throw RuntimeFailure(kSelectionUnconfirmed);
    }

    // 15. Acknowledge it and resume with a neutral frame.
    co_await acknowledge(selected, 2, ack);

    // 16. Adopt a cloud copy of that profile.
    json::Value profile = required(layout, "profile");
    if (!profile.is_object()) throw ValueError("Self-test: the receiver's layout has no profile object");
    profile.as_object().set("id", kCloudProfileId);
    profile.as_object().set("name", kCloudProfileName);
    json::Value source = json::Object{{"service", kCloudService},
                                      {"accountId", std::string(64, 'a')},
                                      {"profileId", kCloudProfileId},
                                      {"revision", 1}};
    json::Value adopt = json::Object{{"type", "profile-adopt"},
                                     {"id", "adopt"},
                                     {"profile", profile},
                                     {"source", source},
                                     {"expectedActivationRevision", selected},
                                     {"lease", required(ack, "lease")}};
    co_await send(adopt);

    // 17. The adopted layout, confirmed by the catalogue's adoption record.
    json::Value adopted = co_await wait("layout", kAdoptionUnconfirmed);
    const std::int64_t adopted_revision = revision_of(adopted);
    const json::Value* adopted_profile = required(adopted, "profile").find("id");
    result = co_await wait("profiles-result");
    const json::Value* catalog = result.find("catalog");
    const json::Value* adoption = catalog ? catalog->find("adoption") : nullptr;
    const json::Value* adopted_id = adoption ? adoption->find("profileId") : nullptr;
    if (!adopted_profile || !adopted_id || !(*adopted_id == *adopted_profile)) {
      throw RuntimeFailure(kAdoptionUnconfirmed);
    }

    // 18. Acknowledge it and resume with a neutral frame.
    co_await acknowledge(adopted_revision, 3, ack);
  }

  asio::awaitable<void> serve(std::shared_ptr<asio::ssl::context> tls) {
    std::string host = "127.0.0.1";
    co_await r_.server->run(std::move(host), 0, *tls, *r_.stop);
  }

  // layout-ready, the `paused` that answers it, and a neutral frame with that lease.
  asio::awaitable<void> acknowledge(std::int64_t revision, std::int64_t seq, json::Value& ack) {
    json::Value ready = json::Object{{"type", "layout-ready"}, {"revision", revision}};
    co_await send(ready);
    json::Value paused = co_await wait("paused");
    json::Value frame = input(seq, revision, required(paused, "lease"), kNeutralState);
    co_await send(frame);
    ack = co_await wait("ack");
  }

  static bool catalog_confirms(const json::Value& result, std::string_view key, const json::Value& expected) {
    const json::Value* catalog = result.find("catalog");
    const json::Value* value = catalog ? catalog->find(key) : nullptr;
    return value && *value == expected;
  }

  asio::awaitable<void> send(const json::Value& message) { co_await r_.phone->send(message); }

  // The next message of `type`; others are skipped. Each read may take kMessageLimit seconds. While
  // a layout is awaited, a `profiles-result` before it means the request failed: `unconfirmed`.
  asio::awaitable<json::Value> wait(std::string_view type, const char* unconfirmed = nullptr) {
    for (;;) {
      std::optional<json::Value> message;
      try {
        message = co_await r_.phone->receive(kMessageLimit);
      } catch (const ws::ConnectionClosed&) {
        message.reset();
      }
      if (!message) {
        if (r_.phone->connection().is_open()) {
          throw TimeoutError("Self-test: no " + std::string(type) + " from the receiver within 3 seconds");
        }
        throw RuntimeFailure("Self-test: the receiver closed the connection while " + std::string(type) +
                             " was awaited");
      }
      const json::Value* kind = message->find("type");
      if (!kind || !kind->is_string()) throw ValueError("Self-test: the receiver sent a reply without a type");
      if (kind->as_string() == type) co_return std::move(*message);
      if (unconfirmed && kind->as_string() == "profiles-result") throw RuntimeFailure(unconfirmed);
    }
  }

  // The output holds `expected`: through the OS in the native mode, in the memory backend otherwise.
  asio::awaitable<void> verify(const State& expected) {
    if (options_.native) {
      GamepadProbe& pad = *r_.probe;
      auto check = [&pad, expected] {
        wait_for(pad, expected);
        return 0;
      };
      co_await r_.verifier->run(check);
      co_return;
    }
    const State held = r_.output->with_backend([](Backend& b) { return static_cast<MemoryOutput&>(b).state; });
    if (!(held == expected)) throw RuntimeFailure(kOutputMismatch);
  }

  asio::awaitable<void> stop_server() {
    if (!r_.server_done) co_return;  // the server task was never started
    r_.stop->set();
    if (!r_.server_done->is_set()) {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer limit(executor, loop::seconds(kServerStopLimit));
      co_await (r_.server_done->wait() || limit.async_wait(asio::use_awaitable));
    }
    if (!r_.server_done->is_set()) {
      // Its coroutines still refer to it, so it must outlive them: it is left to the end of the
      // process, which follows this failure.
      (void)r_.server.release();
      throw TimeoutError("Self-test: the receiver server did not stop within 5 seconds");
    }
    r_.phone.reset();
    if (r_.server_failure) std::rethrow_exception(r_.server_failure);
  }

  const SelftestOptions& options_;
  Resources& r_;
};

}  // namespace

std::string pass_line(bool native) {
  std::string line = "PASS: ";
  if (native) line += "native OS gamepad, ";
  line += "TLS, certificate pin, pairing, input, watchdog, profile selection, cloud adoption, layout acknowledgement";
  return line;
}

void selftest(const SelftestOptions& options) {
  asio::io_context loop;
  Resources resources;
  std::exception_ptr failure;
  Script script(options, resources);
  asio::co_spawn(loop, script.run(), [&](std::exception_ptr e) {
    failure = e;
    // Whatever is left (the phone side's last close) has no further use.
    loop.stop();
  });
  loop.run();
  if (resources.verifier) resources.verifier->shutdown();
  if (failure) std::rethrow_exception(failure);
}

void selftest(bool native) {
  SelftestOptions options;
  options.native = native;
  selftest(options);
}

}  // namespace corvane
