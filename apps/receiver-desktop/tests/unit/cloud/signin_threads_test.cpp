// The whole sign-in across processes, as the system would run it: the real receiver server with a
// phone, the real broker and publisher talking HTTPS (request_json) to a fake web service on
// 127.0.0.1 signed by a test CA, and a browser stand-in that checks the authorization URL and starts
// the real executable as the URI scheme's forwarder with the same --data-dir.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "receiver/base/base64.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/cloud/callback.hpp"
#include "receiver/cloud/cloud_pairing.hpp"
#include "receiver/https/form.hpp"
#include "receiver/link/phone_client.hpp"
#include "receiver/link/server.hpp"
#include "support/async.hpp"
#include "support/cloud_support.hpp"
#include "support/https_server.hpp"
#include "support/receiver_process.hpp"
#include "support/served_receiver.hpp"
#include "support/store_support.hpp"
#include "support/tls_fixture.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using json::Object;
using json::Value;
using testing::RecordedRequest;

constexpr const char* kPhone = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c";
constexpr const char* kAccessToken = "access-8f2d91";
constexpr const char* kPublisherToken = "cv_publisher-55aa17";
constexpr const char* kCode = "code-3b9e0c";
constexpr const char* kReceiverId = "4A1F5C2E9B7D4E3F8A6B1C0D2E3F4A5B";
// Same id as kReceiverId, but in lowercase with hyphens in the 8-4-4-4-12 pattern. The
// registration reply carries the other form, so an update or removal that reused the id as
// received would miss this path and get the 404 at the end of answer.
constexpr const char* kReceiverPath = "/v1/receiver-pairing/4a1f5c2e-9b7d-4e3f-8a6b-1c0d2e3f4a5b";

// The web service: configuration, token, registration, update and removal endpoints.
class Service {
 public:
  // The handler captures this, and server_ is declared after share_ms, so share_ms exists before
  // the server can call answer and is destroyed only after the server is gone.
  explicit Service(testing::TestCa& ca)
      : server_(ca.server_context(), [this](const RecordedRequest& r) { return answer(r); }) {}
  std::string origin() const { return server_.origin(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Matches method and target exactly and keeps the order of requests(). The result is a copy of
  // the requests so far, so a test has to call again to see later ones.
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& target) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : requests())
      if (r.method == method && r.target == target) out.push_back(r);
    return out;
  }
  // In milliseconds, so the default is ten minutes. Atomic, so the test body can change it while
  // the server runs its handler.
  std::atomic<double> share_ms{600000};  // what the next registration grants

 private:
  // Issuer and audience are built from the server's own origin, and browse checks the client
  // against the same values. A method or target not listed here ends in a 404, so a wrong path
  // shows up as a failed sign-in.
  testing::Reply answer(const RecordedRequest& r) {
    if (r.method == "GET" && r.target == "/v1/config") {
      return testing::json_reply(json::compact_ascii(
          Object{{"auth", Object{{"issuer", origin() + "/api/auth"}, {"audience", origin() + "/mcp"}}}}));
    }
    if (r.method == "POST" && r.target == "/api/auth/oauth2/token")
      return testing::json_reply(json::compact_ascii(Object{{"access_token", kAccessToken}, {"token_type", "Bearer"}}));
    if (r.method == "POST" && r.target == "/v1/receiver-pairing") {
      // wall() counts seconds and the reply needs milliseconds: at 1700000000 s with 600000 ms
      // granted, expiresAt is 1700000600000.
      const double expires = wall() * 1000 + share_ms.load();
      return testing::json_reply(json::compact_ascii(
          Object{{"receiverId", kReceiverId}, {"publisherToken", kPublisherToken}, {"expiresAt", expires}}), 201);
    }
    if ((r.method == "PUT" || r.method == "DELETE") && r.target == kReceiverPath)
      return testing::json_reply("{\"ok\":true}");
    return testing::json_reply("{}", 404);
  }
  testing::HttpsServer server_;
};

// Holds what both sides of the sign-in share. The order of the members matters: trust is built
// from ca and dir, so both must come before it.
class SignIn : public ::testing::Test {
 protected:
  // The browser: checks the authorization URL and lets the system start the forwarder.
  bool browse(const std::string& url, const std::string& origin) {
    const std::string prefix = origin + "/api/auth/oauth2/authorize?";
    // Expectations only, because the ASSERT macros return without a value and cannot be used in a
    // function returning bool. A query field that is missing altogether throws from at().
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    const auto query = testing::query_values(url);
    EXPECT_EQ(query.at("response_type"), "code");
    EXPECT_EQ(query.at("client_id"), "corvane-receiver");
    EXPECT_EQ(query.at("redirect_uri"), kRedirectUri);
    EXPECT_EQ(query.at("scope"), "openid pairing:manage");
    EXPECT_EQ(query.at("resource"), origin + "/mcp");
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    {
      // Guards only the append, and is released before the forwarder starts, so nobody waits for
      // the lock while another process runs.
      std::lock_guard lock(mutex);
      challenges.push_back(query.at("code_challenge"));
    }
    // form_encoded writes name=value pairs; with an empty name the result is "=value", and
    // substr(1) leaves just the encoded value. A state "a/b" would become "=a%2Fb" and then
    // "a%2Fb". The state goes back unchanged, and iss repeats the issuer that /v1/config
    // announced.
    const std::string callback = std::string(kRedirectUri) + "?code=" + kCode + "&state=" +
                                 form_encoded({{"", query.at("state")}}).substr(1) +
                                 "&iss=" + form_encoded({{"", origin + "/api/auth"}}).substr(1);
    // Lies under dir, so the search for secrets at the end of the test covers the forwarder's
    // output as well.
    const std::string output = (dir / "forwarder.out").string();
    // CORVANE_BIN must name the directory of the built executable. The callback is in single
    // quotes because the shell would otherwise take each & as the end of a command. The data
    // directory is the one given to the broker, which is how the forwarder finds it.
    const std::string command = std::string(std::getenv("CORVANE_BIN")) + "/corvane-receiver --data-dir '" +
                                (dir / "data").string() + "' '" + callback + "' >" + output + " 2>&1";
    // Blocks until the forwarder has exited, and returns a wait status, not the exit code. The
    // code may be read only after WIFEXITED has confirmed a normal exit.
    const int status = std::system(command.c_str());
    EXPECT_EQ(testing::read_bytes(output), "");  // a delivered callback ends quietly
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  testing::ScratchDir dir{"corvane-signin"};
  testing::TestCa ca;
  testing::TrustOnly trust{ca, dir.path()};
  std::mutex mutex;
  std::vector<std::string> challenges;
};

// The link in a PNG, as a phone's camera reads it.
std::string scanned(const std::string& png_base64, const std::filesystem::path& file) {
  // Needs the zbarimg tool. If it is missing or finds no code, the text is empty and the caller's
  // comparison with the invitation fails. The tool ends its output with a newline, which is
  // stripped below.
  const std::string decoded = base64_decode(png_base64);
  testing::write_bytes(file, decoded);
  std::string text = testing::command_output("zbarimg --raw -q '" + file.string() + "' 2>/dev/null");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(SignIn, ShareAcrossProcessesUntilStopAndUntilExpiry) {
  Service service(ca);
  const CloudService cloud_service{service.origin(), "cv_"};
  GuardedOutput output(std::make_unique<MemoryOutput>());
  const std::filesystem::path data = dir / "data";
  std::vector<std::string> notices;
  std::string verifier;
  testing::run_async([&](asio::io_context& io) -> awaitable<void> {
    std::shared_ptr<CloudPairing> cloud;
    testing::ServedReceiver served(io, output, dir.path(), [&](ReceiverServer::Options& options) {
      options.on_invitation = [&cloud, record = options.on_invitation](const std::string& link) {
        record(link);
        if (cloud) cloud->invitation_changed();
      };
    });
    ReceiverServer& server = *served.server;
    auto until = [](std::function<bool()> condition) -> awaitable<bool> {
      for (int i = 0; i < 1000 && !condition(); ++i) co_await loop::sleep(0.01);
      co_return condition();
    };
    EXPECT_TRUE(co_await until([&] { return !server.current_invitation().empty(); }));

    Background background;
    CallbackBroker broker(io.get_executor(), data, background, cloud_service.issuer());
    co_await broker.start();
    CloudPairingOptions cloud_options;
    cloud_options.open_browser = [&](const std::string& url) { return browse(url, service.origin()); };
    cloud_options.host_name = [] { return std::string(150, 'n'); };
    cloud_options.interval = 0.25;
    cloud = std::make_shared<CloudPairing>(io.get_executor(), broker, background, cloud_service,
                                           [&server] { return server.current_invitation(); },
                                           [&](const std::string& notice) { notices.push_back(notice); },
                                           cloud_options);

    // Sign-in, token exchange, registration, the first update with the current code.
    cloud->start();
    EXPECT_TRUE(co_await until([&] { return cloud->sharing() && notices.size() >= 2; }));
    EXPECT_EQ(notices[1], kCloudShared);
    const auto tokens = service.requests_to("POST", "/api/auth/oauth2/token");
    if (tokens.size() == 1) {
      EXPECT_EQ(tokens[0].header("content-type"), "application/x-www-form-urlencoded");
      EXPECT_FALSE(tokens[0].has_header("authorization"));
      const auto form = testing::query_values(tokens[0].body);
      EXPECT_EQ(tokens[0].body.rfind("grant_type=authorization_code&client_id=corvane-receiver&redirect_uri="
                                     "corvane-receiver%3A%2F%2Fcloud-auth%2Fcallback&code=" +
                                         std::string(kCode) + "&code_verifier=",
                                     0),
                0u);
      verifier = form.at("code_verifier");
      EXPECT_EQ(code_challenge(verifier), challenges.at(0));
      EXPECT_EQ(form.at("resource"), service.origin() + "/mcp");
    } else {
      ADD_FAILURE() << tokens.size() << " token exchanges";
    }
    const auto registrations = service.requests_to("POST", "/v1/receiver-pairing");
    EXPECT_EQ(registrations.size(), 1u);
    if (!registrations.empty()) {
      EXPECT_EQ(registrations[0].header("authorization"), std::string("Bearer ") + kAccessToken);
      EXPECT_EQ(registrations[0].body, "{\"name\":\"" + std::string(100, 'n') + "\"}");
    }
    auto updates = service.requests_to("PUT", kReceiverPath);
    EXPECT_EQ(updates.size(), 1u);
    if (!updates.empty()) {
      EXPECT_EQ(updates[0].header("authorization"), std::string("Bearer ") + kPublisherToken);
      const Value body = json::parse_json(updates[0].body);
      EXPECT_EQ(body.find("sequence")->as_int(), 1);
      EXPECT_FALSE(body.find("connected")->as_bool());
      EXPECT_EQ(body.find("expiresAt")->as_int(), server.invitation().expires * 1000);
      EXPECT_EQ(scanned(body.find("png")->as_string(), dir / "shared.png"), server.current_invitation());
    }

    // A phone pairs: the next update says so, without a code.
    const InvitationLink link = parse_invitation(server.current_invitation());
    auto phone = co_await PhoneClient::connect(link);
    co_await phone->pair(kPhone, link.token);
    EXPECT_TRUE(co_await until([&] { return notices.back() == kCloudPhonePaired; }));
    updates = service.requests_to("PUT", kReceiverPath);
    const Value paired = json::parse_json(updates.back().body);
    EXPECT_TRUE(paired.find("connected")->as_bool());
    EXPECT_EQ(paired.find("png"), nullptr);
    EXPECT_EQ(paired.find("expiresAt"), nullptr);
    // The sequence numbers run on without a gap (the upkeep sends updates too).
    for (std::size_t i = 0; i < updates.size(); ++i)
      EXPECT_EQ(json::parse_json(updates[i].body).find("sequence")->as_int(), static_cast<long long>(i + 1));

    // The user stops: the registration is removed with the publisher token.
    co_await cloud->stop();
    EXPECT_EQ(notices.back(), kCloudStopped);
    auto removals = service.requests_to("DELETE", kReceiverPath);
    EXPECT_EQ(removals.size(), 1u);
    if (!removals.empty()) {
      EXPECT_EQ(removals[0].header("authorization"), std::string("Bearer ") + kPublisherToken);
    }

    // The phone leaves; a second share, granted for a moment only, ends by itself at its expiry.
    co_await phone->close();
    EXPECT_TRUE(co_await until([&] { return !server.current_invitation().empty(); }));
    service.share_ms = 1500;
    notices.clear();
    cloud->start();
    EXPECT_TRUE(co_await until([&] { return cloud->sharing(); }));
    // The upkeep finds the share over: the removal, then the stop notice.
    EXPECT_TRUE(co_await until([&] { return !cloud->sharing() && notices.back() == kCloudStopped; }));
    EXPECT_EQ(service.requests_to("DELETE", kReceiverPath).size(), 2u);
    EXPECT_EQ(notices.front(), kCloudSigningIn);
    EXPECT_EQ(notices.back(), kCloudStopped);
    EXPECT_EQ(challenges.size(), 2u);  // a new share always signs in anew

    co_await cloud->stop();
    co_await cloud->close();
    co_await broker.close();
    served.stop.set();
    EXPECT_TRUE(co_await until([&] { return served.finished; }));
  });
  // Tokens, the code and the verifier went to no file and no notice.
  ASSERT_EQ(verifier.size(), 43u);
  const std::vector<std::string> secrets = {kAccessToken, kPublisherToken, kCode, verifier};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string content = testing::read_bytes(entry.path());
    for (const std::string& secret : secrets) EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
  }
  for (const std::string& notice : notices)
    for (const std::string& secret : secrets) EXPECT_EQ(notice.find(secret), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data / kRendezvousFile));
}

}  // namespace
}  // namespace corvane
