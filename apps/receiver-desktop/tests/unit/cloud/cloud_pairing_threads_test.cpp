// The publisher against a scripted web service (an injected request function, called on the worker
// threads), the real callback broker and a browser stand-in that forwards the callback through the
// real loopback listener; the wall clock is the test's.
#include "receiver/cloud/cloud_pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "receiver/base/base64.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/cloud/callback.hpp"
#include "receiver/https/form.hpp"
#include "receiver/pairing/pairing.hpp"
#include "support/async.hpp"
#include "support/cloud_support.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using json::Object;
using json::Value;

// The second value is the prefix a publisher token must carry: cv_t is accepted below and xy_t is
// refused.
const CloudService kService{"https://service.test", "cv_"};
// The service's expiresAt is in milliseconds, so tests multiply this by 1000 before comparing or
// adding.
constexpr double kNow = 2'000'000'000.0;  // the test's wall clock, seconds

// The web service: answers by path, records every request (from the worker threads).
class FakeService {
 public:
  using Answer = std::function<Object(const HttpsRequest&)>;
  // The default answers let a whole share succeed, so a test replaces only the step it is about.
  // Keys are URL paths without the leading slash. Updates and removals have a receiver id in their
  // path and therefore go under the fixed names "update" and "removal".
  FakeService() {
    answers_["v1/config"] = [](const HttpsRequest&) {
      return Object{{"auth", Object{{"issuer", kService.issuer()}, {"audience", kService.audience()}}}};
    };
    answers_["api/auth/oauth2/token"] = [](const HttpsRequest&) { return Object{{"access_token", "access-1"}}; };
    // The id comes in upper case and without hyphens on purpose: the later requests must use the
    // lower-case, hyphenated form. The expiry is 600000 ms ahead, the furthest that is accepted.
    answers_["v1/receiver-pairing"] = [](const HttpsRequest&) {
      return Object{{"receiverId", "0B7C6A523F1E4D7A9C552F8E1D3A4B6C"},
                    {"publisherToken", "cv_publisher-1"},
                    {"expiresAt", kNow * 1000 + 600000}};
    };
    answers_["update"] = [](const HttpsRequest&) { return Object{}; };
    answers_["removal"] = [](const HttpsRequest&) { return Object{}; };
  }
  // Takes effect for requests that arrive from now on; one that has already copied its answer
  // still uses the old one.
  void answer(const std::string& name, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[name] = std::move(answer);
  }
  Object operator()(const HttpsRequest& request) {
    std::string path = request.url.substr(kService.origin.size() + 1);
    if (request.method == "PUT") path = "update";
    if (request.method == "DELETE") path = "removal";
    Answer answer;
    {
      // Recording the request and copying its answer happen under one lock. Once a test sees a
      // request in the list, replacing the answer can no longer change that request's outcome.
      // Requests whose answer throws are recorded too.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      // A path with no answer makes at() throw, so an unexpected request fails instead of getting
      // an empty reply.
      answer = answers_.at(path);
    }
    // Runs on the copy after the lock is released, so a slow answer does not hold up other workers
    // or the test's own reads.
    return answer(request);
  }
  // Returns a copy, because workers may append to the list while the test is still reading it.
  std::vector<HttpsRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Gives method and path without the origin, such as "GET /v1/config", in the order in which the
  // requests arrived.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const HttpsRequest& r : requests()) out.push_back(r.method + " " + r.url.substr(kService.origin.size()));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<HttpsRequest> requests_;
};

enum class Browser { forwards, forwards_error, silent, absent };

// One publisher with its broker on the test's loop.
struct Rig {
  // `interval`: the upkeep's period (long by default: only the tests that want it see upkeep).
  explicit Rig(asio::io_context& io, double interval = 1000, std::string host = "desk")
      : invitation("10.0.0.5", 4000, std::string(64, 'a'), [this] { return now; }),
        broker(io.get_executor(), dir.path(), background, kService.issuer()) {
    // The publisher reads this member through a callback whenever it needs the link. Tests
    // therefore change link first and call invitation_changed() afterwards; an empty link means
    // that there is no code to show.
    link = invitation.renew();
    CloudPairingOptions options;
    options.request = [this](const HttpsRequest& r) { return service(r); };
    options.open_browser = [this](const std::string& url) { return browse(url); };
    // Captured by value, since the constructor's parameter is gone by the time the publisher asks
    // for the name.
    options.host_name = [host] { return host; };
    options.wall = [this] { return now; };
    options.interval = interval;
    cloud = std::make_shared<CloudPairing>(io.get_executor(), broker, background, kService,
                                           [this] { return link; },
                                           [this](const std::string& notice) { notices.push_back(notice); },
                                           options);
  }

  // Plays the user's browser: it reads the state from the authorization URL and hands it back in
  // the callback, as the web service would after a sign-in.
  bool browse(const std::string& url) {
    std::lock_guard lock(browser_mutex);
    // Counted before the mode is looked at, so an attempt that finds no browser counts as well.
    ++browsers;
    authorization_url = url;
    const auto query = testing::query_values(url);
    const std::string state = query.at("state");
    const std::string error = mode == Browser::forwards_error ? "&error=access_denied" : "";
    if (mode == Browser::absent) return false;
    if (mode != Browser::silent) {
      // Encoding a pair with an empty name gives "=https%3A%2F%2F...", and substr(1) removes the
      // equals sign to leave just the encoded value. The directory is the one the broker was built
      // with, which is what ties the callback to this broker.
      forward_callback(dir.path(), "corvane-receiver://cloud-auth/callback?code=the-code&state=" + state +
                                       "&iss=" + form_encoded({{"", kService.issuer()}}).substr(1) + error);
    }
    return true;
  }

  awaitable<void> begin() { co_await broker.start(); }
  // The publisher is shut down before the broker it refers to. The stop() in here adds a
  // kCloudStopped notice even if the test has already stopped the share, so notices have to be
  // counted with that in mind.
  awaitable<void> end() {
    co_await cloud->stop();
    co_await cloud->close();
    co_await broker.close();
  }
  // Waits on the loop (at most 5 s) until `condition` holds.
  awaitable<bool> until(const std::function<bool()>& condition) {
    // Sleeping with co_await keeps the loop running, and the notices being waited for are
    // delivered there; a blocking wait would hold them up. The condition is evaluated once more at
    // the end, so a change during the last sleep still counts.
    for (int i = 0; i < 500 && !condition(); ++i) co_await loop::sleep(0.01);
    co_return condition();
  }
  // Drawn from the current link, so it matches an update only as long as link has not changed
  // since that update was sent.
  std::string png() const { return base64(pairing_png(link)); }

  // The order of the members matters, because they are built from top to bottom. The broker needs
  // dir and background, and the invitation's clock reads now. The publisher's pointer comes last
  // and is released first, while everything its callbacks use through this still exists.
  testing::ScratchDir dir{"corvane-cloud"};
  double now = kNow;
  Invitation invitation;
  std::string link;
  Background background;
  CallbackBroker broker;
  FakeService service;
  std::mutex browser_mutex;
  Browser mode = Browser::forwards;
  std::atomic<int> browsers = 0;
  std::string authorization_url;
  std::vector<std::string> notices;
  std::shared_ptr<CloudPairing> cloud;
};

TEST(CloudPairing, AShareFromSignInToStop) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    // The 150-character host name is there for the registration check below, which expects it cut
    // to 100.
    Rig rig(io, 1000, std::string(150, 'h'));
    co_await rig.begin();
    rig.cloud->start();
    EXPECT_TRUE(co_await rig.until([&] { return rig.notices.size() == 2; }));
    EXPECT_TRUE(rig.cloud->sharing());
    EXPECT_EQ(rig.notices, (std::vector<std::string>{kCloudSigningIn, kCloudShared}));

    // The browser saw the authorization URL with the S256 challenge of the verifier exchanged later.
    const auto authorization = testing::query_values(rig.authorization_url);
    EXPECT_EQ(rig.authorization_url.rfind("https://service.test/api/auth/oauth2/authorize?response_type=code&", 0), 0u);
    EXPECT_EQ(authorization.at("resource"), kService.audience());
    const auto requests = rig.service.requests();
    EXPECT_EQ(rig.service.calls(), (std::vector<std::string>{"GET /v1/config", "POST /api/auth/oauth2/token",
                                                              "POST /v1/receiver-pairing",
                                                              "PUT /v1/receiver-pairing/0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c"}));
    // The checks below index into the list and the form, so a wrong count must end the test here.
    // ASSERT macros cannot be used, because their plain return is not allowed in a coroutine. The
    // rig is shut down before it goes out of scope.
    if (requests.size() != 4 || !requests[1].form || requests[1].form->size() != 6) {
      ADD_FAILURE() << "unexpected requests";
      co_await rig.end();
      co_return;
    }
    EXPECT_FALSE(requests[0].token);
    const FormFields& form = *requests[1].form;
    // These four fields have fixed values and can be compared as text. The verifier differs on
    // each run, so it is checked below through its challenge.
    EXPECT_EQ(form_encoded({form[0], form[1], form[2], form[3]}),
              "grant_type=authorization_code&client_id=corvane-receiver"
              "&redirect_uri=corvane-receiver%3A%2F%2Fcloud-auth%2Fcallback&code=the-code");
    EXPECT_EQ(form[4].first, "code_verifier");
    // Ties the two halves of the sign-in together: hashing the verifier sent to the token endpoint
    // must give the challenge that the browser saw.
    EXPECT_EQ(code_challenge(form[4].second), authorization.at("code_challenge"));
    EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"resource", kService.audience()}));
    EXPECT_FALSE(requests[1].token);
    // The access token from the sign-in is used for the registration alone; updates and the
    // removal carry the publisher token it returns.
    EXPECT_EQ(requests[2].token, "access-1");
    EXPECT_EQ(json::compact_ascii(*requests[2].body), "{\"name\":\"" + std::string(100, 'h') + "\"}");
    EXPECT_EQ(requests[3].token, "cv_publisher-1");
    // The update carries the invitation's own expiry, not the one granted to the share, converted
    // from seconds to milliseconds.
    EXPECT_EQ(json::compact_ascii(*requests[3].body),
              "{\"sequence\":1,\"connected\":false,\"expiresAt\":" + std::to_string(rig.invitation.expires * 1000) +
                  ",\"png\":\"" + rig.png() + "\"}");

    // A phone pairs: the code is withdrawn; it leaves: a new code.
    rig.link = "";
    rig.cloud->invitation_changed();
    EXPECT_TRUE(co_await rig.until([&] { return rig.notices.size() == 3; }));
    EXPECT_EQ(rig.notices.back(), kCloudPhonePaired);
    // While a phone is connected, the update has neither a picture nor an expiry.
    EXPECT_EQ(json::compact_ascii(*rig.service.requests().back().body), R"({"sequence":2,"connected":true})");
    rig.now += 30;
    rig.link = rig.invitation.renew();
    rig.cloud->invitation_changed();
    EXPECT_TRUE(co_await rig.until([&] { return rig.notices.size() == 4; }));
    EXPECT_EQ(rig.notices.back(), kCloudShared);
    EXPECT_EQ(json::compact_ascii(*rig.service.requests().back().body),
              "{\"sequence\":3,\"connected\":false,\"expiresAt\":" + std::to_string(rig.invitation.expires * 1000) +
                  ",\"png\":\"" + rig.png() + "\"}");
    // A failed update uses up its number and is not reported from the hook.
    rig.service.answer("update", [](const HttpsRequest&) -> Object { throw HttpStatusError(503); });
    rig.cloud->invitation_changed();
    // Six requests have gone out so far: configuration, token, registration and three updates. The
    // seventh is the failing update with number 4. Waiting for it here ensures that it has already
    // picked up the throwing answer before the next line replaces it.
    EXPECT_TRUE(co_await rig.until([&] { return rig.service.requests().size() == 7; }));
    rig.service.answer("update", [](const HttpsRequest&) { return Object{}; });
    rig.cloud->invitation_changed();
    EXPECT_TRUE(co_await rig.until([&] { return rig.notices.size() == 5; }));
    // Number 4 went to the failed update and is not used again, so the service sees 5 after 3.
    EXPECT_EQ(rig.service.requests().back().body->find("sequence")->as_int(), 5);

    // A second start while sharing does nothing.
    rig.cloud->start();
    // A wrongly started second share would need a moment to show itself, so the loop runs for 50
    // ms before the count is checked.
    co_await loop::sleep(0.05);
    EXPECT_EQ(rig.notices.size(), 5u);
    co_await rig.cloud->stop();
    EXPECT_FALSE(rig.cloud->sharing());
    EXPECT_EQ(rig.notices.back(), kCloudStopped);
    EXPECT_EQ(rig.service.calls().back(), "DELETE /v1/receiver-pairing/0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c");
    EXPECT_EQ(rig.service.requests().back().token, "cv_publisher-1");
    co_await rig.end();
    // Every stop notifies, also with nothing shared; nothing more is removed.
    EXPECT_EQ(rig.notices.back(), kCloudStopped);
    EXPECT_EQ(rig.service.calls().back().rfind("DELETE", 0), 0u);
    // Five updates, the three requests before them and one removal make nine; the second stop,
    // inside end(), sent nothing.
    EXPECT_EQ(rig.service.requests().size(), 9u);
  });
}

TEST(CloudPairing, StopDuringSignInAndASecondStart) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    rig.mode = Browser::silent;
    co_await rig.begin();
    rig.cloud->start();
    // A pending broker means that the sign-in has reached the wait for its callback, which the
    // silent browser never sends.
    EXPECT_TRUE(co_await rig.until([&] { return rig.broker.pending(); }));
    rig.cloud->start();  // while signing in: nothing, not even a notice
    co_await rig.cloud->stop();
    EXPECT_TRUE(co_await rig.until([&] { return !rig.broker.pending(); }));
    EXPECT_EQ(rig.notices, (std::vector<std::string>{kCloudSigningIn, kCloudStopped}));
    // The sign-in was cut off before the token exchange, so nothing was registered and there is
    // nothing to remove.
    EXPECT_EQ(rig.service.calls(), std::vector<std::string>{"GET /v1/config"});
    EXPECT_FALSE(rig.cloud->starting());
    EXPECT_EQ(rig.browsers, 1);
    co_await rig.end();
  });
}

TEST(CloudPairing, StartsThatCannotStart) {
  using Reply = std::function<Object(const HttpsRequest&)>;
  // A null argument leaves the auth member out altogether, which is a different case from one of
  // the wrong type.
  auto config = [](Value auth) {
    return [auth](const HttpsRequest&) { return auth.is_null() ? Object{} : Object{{"auth", auth}}; };
  };
  // The defaults for id and token are valid, so a row that passes only an expiry tests the expiry
  // alone. A null expiry leaves the member out.
  auto registration = [](Value expires, Value id = "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c",
                         Value token = "cv_t") -> Reply {
    return [=](const HttpsRequest&) {
      Object reply{{"receiverId", id}, {"publisherToken", token}};
      if (!expires.is_null()) reply.set("expiresAt", expires);
      return reply;
    };
  };
  const double ms = kNow * 1000;
  struct Case {
    const char* name;
    std::string path;
    // An empty function keeps the service's default answer; those rows fail through the browser's
    // behaviour instead.
    Reply reply;
    Browser browser = Browser::forwards;
    // Shows how far the start got: 1 stops at the configuration or the browser, 2 at the token
    // exchange and 3 at the registration.
    std::size_t requests = 0;  // requests sent before giving up
  };
  const Value issuer = kService.issuer();
  // The expiry must be a number later than now and at most 600000 ms ahead, so both "now" and
  // 600001 are refused. The configuration has to match exactly, down to a trailing slash. The row
  // with misplaced hyphens still has 32 hexadecimal digits, so counting digits is not enough.
  const Case cases[] = {
      {"audience one character longer", "v1/config",
       config(Object{{"issuer", issuer}, {"audience", kService.audience() + "/"}}), Browser::forwards, 1},
      {"issuer of another service", "v1/config",
       config(Object{{"issuer", "https://other.test/api/auth"}, {"audience", kService.audience()}}), Browser::forwards,
       1},
      {"no auth member", "v1/config", config(nullptr), Browser::forwards, 1},
      {"auth not an object", "v1/config", config(Value("x")), Browser::forwards, 1},
      {"configuration unreachable", "v1/config",
       [](const HttpsRequest&) -> Object { throw OsError(ECONNREFUSED, "Couldn't connect to server"); },
       Browser::forwards, 1},
      {"no browser", "v1/config", nullptr, Browser::absent, 1},
      {"sign-in denied", "v1/config", nullptr, Browser::forwards_error, 1},
      {"empty access token", "api/auth/oauth2/token",
       [](const HttpsRequest&) { return Object{{"access_token", ""}}; }, Browser::forwards, 2},
      {"access token not a text", "api/auth/oauth2/token",
       [](const HttpsRequest&) { return Object{{"access_token", 7}}; }, Browser::forwards, 2},
      {"expiresAt one millisecond too late", "v1/receiver-pairing", registration(ms + 600001), Browser::forwards, 3},
      {"expiresAt now", "v1/receiver-pairing", registration(ms), Browser::forwards, 3},
      {"expiresAt a text", "v1/receiver-pairing", registration(std::to_string(ms + 1000)), Browser::forwards, 3},
      {"expiresAt a boolean", "v1/receiver-pairing", registration(true), Browser::forwards, 3},
      {"no expiresAt", "v1/receiver-pairing", registration(nullptr), Browser::forwards, 3},
      {"receiverId not a UUID", "v1/receiver-pairing", registration(ms + 1000, "0b7c6a52-3f1e"), Browser::forwards, 3},
      {"hyphens misplaced", "v1/receiver-pairing",
       registration(ms + 1000, "0b7c6a523-f1e-4d7a-9c55-2f8e1d3a4b6c"), Browser::forwards, 3},
      {"token of another prefix", "v1/receiver-pairing", registration(ms + 1000, "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c", "xy_t"),
       Browser::forwards, 3},
      {"token not a text", "v1/receiver-pairing", registration(ms + 1000, "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c", 5),
       Browser::forwards, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_async([&](asio::io_context& io) -> awaitable<void> {
      // A new loop and rig for each row, so requests, notices and browser attempts start from
      // zero.
      Rig rig(io);
      rig.mode = c.browser;
      if (c.reply) rig.service.answer(c.path, c.reply);
      co_await rig.begin();
      rig.cloud->start();
      EXPECT_TRUE(co_await rig.until([&] { return rig.notices.size() == 2; }));
      co_await loop::sleep(0.02);
      EXPECT_EQ(rig.notices, (std::vector<std::string>{kCloudSigningIn, kCloudCouldNotStart}));
      EXPECT_FALSE(rig.cloud->sharing());
      EXPECT_FALSE(rig.cloud->starting());
      EXPECT_FALSE(rig.broker.pending());
      // Nothing after the failing step; an invalid registration is never removed.
      EXPECT_EQ(rig.service.requests().size(), c.requests);
      // A configuration that is refused or cannot be fetched ends the start before any browser
      // opens, hence 0. The rows "no browser" and "sign-in denied" also send one request, but they
      // do reach the browser and expect 1.
      EXPECT_EQ(rig.browsers, c.requests == 1 && c.browser == Browser::forwards ? 0 : 1);
      co_await rig.end();
      // Counted again because end() calls stop(), the other point at which a removal could have
      // been sent.
      EXPECT_EQ(rig.service.requests().size(), c.requests);
    });
  }
}

TEST(CloudPairing, ExpiryBoundsAndTheUpkeep) {
  // The latest expiry the service may grant is accepted; the upkeep stops the share once it passes.
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io, 0.05);
    rig.service.answer("v1/receiver-pairing", [](const HttpsRequest&) {
      // The expiry is an integer here and a floating-point number in the default answer; the
      // publisher accepts both.
      return Object{{"receiverId", "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c"},
                    {"publisherToken", "cv_p"},
                    {"expiresAt", static_cast<long long>(kNow * 1000) + 600000}};
    });
    co_await rig.begin();
    rig.cloud->start();
    EXPECT_TRUE(co_await rig.until([&] { return rig.cloud->sharing(); }));
    // Upkeep updates follow while the share lasts, each with the next number.
    EXPECT_TRUE(co_await rig.until([&] { return rig.cloud->sequence() >= 3; }));
    // Puts the clock exactly on the granted expiry, 2,000,000,600 s, so reaching the moment is
    // enough to end the share.
    rig.now += 600;  // the share's end
    EXPECT_TRUE(co_await rig.until([&] { return !rig.cloud->sharing(); }));
    // Two upkeep periods pass, enough for a further update or a second stop to appear if the
    // upkeep were still running.
    co_await loop::sleep(0.1);
    EXPECT_EQ(rig.service.calls().back(), "DELETE /v1/receiver-pairing/0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c");
    EXPECT_EQ(std::count(rig.notices.begin(), rig.notices.end(), std::string(kCloudStopped)), 1);
    EXPECT_EQ(rig.notices.back(), kCloudStopped);
    co_await rig.end();
  });
  // A first update that fails: the retry notice, and the upkeep's next update succeeds.
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io, 0.05);
    // The answer is copied for each request, so the counter is shared between the copies, and it
    // is atomic because they run on worker threads.
    auto failures = std::make_shared<std::atomic<int>>(1);
    rig.service.answer("update", [failures](const HttpsRequest&) -> Object {
      // fetch_sub returns the value before the subtraction: the first update sees 1 and fails, the
      // second sees 0 and succeeds, and later ones see negative numbers and succeed too.
      if (failures->fetch_sub(1) > 0) throw TimeoutError("Timeout was reached");
      return Object{};
    });
    co_await rig.begin();
    rig.cloud->start();
    EXPECT_TRUE(co_await rig.until([&] { return rig.notices.size() == 3; }));
    // A failing first update is reported as a retry, unlike the failure after invitation_changed()
    // in the first test, which gave no notice.
    EXPECT_EQ(rig.notices, (std::vector<std::string>{kCloudSigningIn, kCloudRetrying, kCloudShared}));
    co_await rig.end();
  });
}

// Holds a request of the scripted service on its worker thread until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    opened_.wait(lock, [this] { return open_; });
  }
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool reached_ = false, open_ = false;
};

// A stop while the registration's reply is on its way: once the reply is in, the registration is
// removed with its own token instead of being left at the service until it expires.
TEST(CloudPairing, ARegistrationAStopOvertookIsRemoved) {
  for (const bool close_only : {false, true}) {
    SCOPED_TRACE(close_only ? "the run ends without a stop" : "a stop");
    testing::run_async([&](asio::io_context& io) -> awaitable<void> {
      Gate gate;  // outlives the rig's worker threads
      Rig rig(io);
      rig.service.answer("v1/receiver-pairing", [&gate](const HttpsRequest&) {
        gate.pass();
        return Object{{"receiverId", "0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c"},
                      {"publisherToken", "cv_publisher-2"},
                      {"expiresAt", kNow * 1000 + 600000}};
      });
      co_await rig.begin();
      rig.cloud->start();
      EXPECT_TRUE(co_await rig.until([&] { return gate.reached(); }));
      if (close_only) {
        gate.open();
        co_await rig.cloud->close();  // returns once the reply is in and the registration removed
      } else {
        co_await rig.cloud->stop();
        EXPECT_EQ(rig.notices, (std::vector<std::string>{kCloudSigningIn, kCloudStopped}));
        gate.open();
        EXPECT_TRUE(co_await rig.until([&] { return rig.service.requests().size() == 4; }));
      }
      EXPECT_EQ(rig.service.calls(), (std::vector<std::string>{"GET /v1/config", "POST /api/auth/oauth2/token",
                                                                "POST /v1/receiver-pairing",
                                                                "DELETE /v1/receiver-pairing/0b7c6a52-3f1e-4d7a-9c55-2f8e1d3a4b6c"}));
      EXPECT_EQ(rig.service.requests().back().token, "cv_publisher-2");
      EXPECT_FALSE(rig.cloud->sharing());
      EXPECT_FALSE(rig.cloud->starting());
      co_await rig.end();
      // Nothing was shared: no update, no second removal.
      EXPECT_EQ(rig.service.requests().size(), 4u);
    });
  }
}

TEST(CloudPairing, WithoutAnInvitationNothingStarts) {
  testing::run_async([](asio::io_context& io) -> awaitable<void> {
    Rig rig(io);
    rig.link = "";
    co_await rig.begin();
    rig.cloud->start();
    // Checked without waiting: with an empty link, start() gives its notice before it returns.
    EXPECT_EQ(rig.notices, std::vector<std::string>{kCloudUnavailable});
    EXPECT_FALSE(rig.cloud->starting());
    co_await rig.end();
    EXPECT_EQ(rig.notices, (std::vector<std::string>{kCloudUnavailable, kCloudStopped}));
    EXPECT_TRUE(rig.service.requests().empty());
  });
}

}  // namespace
}  // namespace corvane
