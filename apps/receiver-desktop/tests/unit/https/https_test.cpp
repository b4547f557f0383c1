#include "receiver/https/https.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/background.hpp"
#include "support/cloud_support.hpp"
#include "support/https_server.hpp"
#include "support/scratch_files.hpp"
#include "support/tls_fixture.hpp"

namespace corvane {
namespace {

using testing::HttpsServer;
using testing::json_reply;
using testing::RecordedRequest;
using testing::Reply;

class HttpsTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir{"corvane-https"};
  testing::TestCa ca;
  testing::TrustOnly trust{ca, dir.path()};
};

HttpsRequest at(std::string url) {
  HttpsRequest request;
  request.url = std::move(url);
  return request;
}

HttpsRequest get(const HttpsServer& server, const std::string& path = "/v1/config") {
  HttpsRequest request;
  request.url = server.origin() + path;
  return request;
}

TEST_F(HttpsTest, ReturnsTheObjectAndSendsTheFixedHeaders) {
  HttpsServer server(ca.server_context(), [](const RecordedRequest&) { return json_reply(R"({"a":1,"a":{"b":true}})"); });
  HttpsRequest request = get(server);
  request.url = "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/v1/config";  // scheme in any case
  const json::Object reply = request_json(request);
  // The ordinary reader: the last of two equal keys wins.
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply.at("a"), json::Value(json::Object{{"b", true}}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/config");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("cache-control"), "no-store");
  EXPECT_FALSE(seen[0].has_header("authorization"));
  EXPECT_FALSE(seen[0].has_header("cookie"));
  EXPECT_FALSE(seen[0].has_header("content-type"));
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpsTest, BodiesFormsTokensAndMethods) {
  HttpsServer server(ca.server_context(), [](const RecordedRequest&) { return json_reply("{}"); });
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> token;
    std::optional<json::Value> body;
    std::optional<FormFields> form;
    std::string content_type, sent, authorization;
  };
  const Case cases[] = {
      {"json body, compact with \\u escapes", "PUT", "cp_secret",
       json::Value(json::Object{{"name", "K\u00f6nig \U0001F3AE"}, {"n", json::Array{1, 2.5}}}), std::nullopt,
       "application/json", R"({"name":"K\u00f6nig \ud83c\udfae","n":[1,2.5]})", "Bearer cp_secret"},
      {"form wins over body", "POST", "", json::Value(json::Object{{"x", 1}}),
       FormFields{{"scope", "openid pairing:manage"}, {"a b", "\u00e9&="}}, "application/x-www-form-urlencoded",
       "scope=openid+pairing%3Amanage&a+b=%C3%A9%26%3D", ""},
      {"delete without body", "DELETE", "tok", std::nullopt, std::nullopt, "", "", "Bearer tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsRequest request = get(server, "/v1/receiver-pairing/x");
    request.method = c.method;
    request.token = c.token;
    request.body = c.body;
    request.form = c.form;
    request_json(request);
    const RecordedRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.sent);
    EXPECT_EQ(seen.header("content-type"), c.content_type);
    EXPECT_EQ(seen.has_header("authorization"), !c.authorization.empty());
    EXPECT_EQ(seen.header("authorization"), c.authorization);
    EXPECT_FALSE(seen.has_header("expect"));
  }
}

TEST_F(HttpsTest, RefusedBeforeAnythingIsSent) {
  HttpsServer server(ca.server_context(), [](const RecordedRequest&) { return json_reply("{}"); });
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    HttpsRequest request;
    const char* message;  // nullptr: the writer's own sentence
  };
  HttpsRequest nan = get(server);
  nan.method = "POST";
  nan.body = json::Object{{"x", std::numeric_limits<double>::quiet_NaN()}};
  HttpsRequest infinity = nan;
  infinity.body = json::Array{-std::numeric_limits<double>::infinity()};
  HttpsRequest injected = get(server);
  injected.token = "cp_abc\r\nX-Other: 1";
  const Case cases[] = {
      {"http", at("http://127.0.0.1:" + port + "/v1/config"), "HTTPS is required."},
      {"http upper case", at("HTTP://127.0.0.1:" + port + "/"), "HTTPS is required."},
      {"ftp", at("ftp://127.0.0.1:" + port + "/"), "HTTPS is required."},
      {"no scheme", at("127.0.0.1:" + port), nullptr},
      {"NaN", nan, nullptr},
      {"infinity", infinity, nullptr},
      {"token with a line break", injected, "The bearer token is not a header value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      request_json(c.request);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(HttpsTest, StatusOutsideTwoHundredsFailsWithTheStatusAndNoRedirectIsFollowed) {
  int status = 302;
  HttpsServer server(ca.server_context(), [&](const RecordedRequest& r) {
    if (r.target != "/start") return json_reply("{}");
    Reply reply = json_reply(R"({"ignored":true})", status);
    reply.headers.emplace_back("Location", "/elsewhere");
    return reply;
  });
  for (int code : {300, 301, 302, 307, 308, 404, 500}) {
    SCOPED_TRACE(code);
    status = code;
    try {
      request_json(get(server, "/start"));
      ADD_FAILURE() << "accepted";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), code);
    }
  }
  for (const RecordedRequest& r : server.requests()) EXPECT_EQ(r.target, "/start");
}

TEST_F(HttpsTest, ReplyBodyBoundAndShape) {
  constexpr std::size_t kLimit = 1000;
  // A JSON object padded with blanks to exactly `size` bytes.
  auto padded = [](std::size_t size) {
    std::string body = R"({"ok":true})";
    body.append(size - body.size(), ' ');
    return body;
  };
  Reply reply;
  HttpsServer server(ca.server_context(), [&](const RecordedRequest&) { return reply; });
  struct Case {
    const char* name;
    Reply reply;
    const char* failure;  // nullptr: accepted; "" any ValueError from the reader
  };
  Reply chunked_over = json_reply(padded(200000));
  chunked_over.chunked = true;
  Reply chunked_at = json_reply(padded(kLimit));
  chunked_at.chunked = true;
  const Case cases[] = {
      {"exactly the limit", json_reply(padded(kLimit)), nullptr},
      {"one byte over", json_reply(padded(kLimit + 1)), "The reply exceeds the size limit."},
      {"chunked, exactly the limit", chunked_at, nullptr},
      {"chunked and far over, no length", chunked_over, "The reply exceeds the size limit."},
      {"204 with no body", json_reply("", 204), ""},
      {"an array", json_reply("[1,2]"), "A JSON object was expected."},
      {"a string", json_reply("\"x\""), "A JSON object was expected."},
      {"not JSON", json_reply("{\"a\":"), ""},
      {"NaN token", json_reply("{\"a\":NaN}"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    HttpsRequest request = get(server);
    request.limit = kLimit;
    try {
      const json::Object object = request_json(request);
      EXPECT_EQ(c.failure, nullptr);
      EXPECT_EQ(object.at("ok"), json::Value(true));
    } catch (const ValueError& e) {
      ASSERT_NE(c.failure, nullptr) << e.what();
      if (*c.failure) {
        EXPECT_STREQ(e.what(), c.failure);
      }
    }
  }
}

TEST_F(HttpsTest, StalledReplyTimesOut) {
  Reply silent = json_reply("{}");
  silent.silence = 5;  // far longer than the bound: closing first would fail differently
  HttpsServer server(ca.server_context(), [&](const RecordedRequest&) { return silent; });
  HttpsRequest request = get(server);
  request.timeout = 0.3;
  EXPECT_THROW(request_json(request), TimeoutError);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsTest, AStalledExchangeEndsWithItsPoolNotAtItsTimeOut) {
  Reply silent = json_reply("{}");
  silent.silence = 60;
  HttpsServer server(ca.server_context(), [&](const RecordedRequest&) { return silent; });
  HttpsRequest request = get(server);
  request.timeout = 60;
  std::string outcome;
  std::atomic<bool> sent{false};
  {
    boost::asio::io_context io;  // outlives the pool, whose job hands its end to it
    Background background(1);
    const std::function<void()> job = [&] {
      sent = true;
      try {
        request_json(request);
        outcome = "a reply";
      } catch (const RuntimeFailure& e) {
        outcome = e.what();
      } catch (const std::system_error& e) {
        outcome = std::string("network failure: ") + e.what();
      }
    };
    boost::asio::co_spawn(io, background.run(job), boost::asio::detached);
    io.poll();
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The awaiting side is gone (a run that ends); the pool goes with it.
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(outcome, "Receiver is stopping");  // not the 60 s time-out
  // Outside a pool's job nothing counts as stopping.
  EXPECT_FALSE(Background::stopping());
}

TEST_F(HttpsTest, SilentPeerDuringTheHandshakeTimesOut) {
  // A listener that never accepts: the kernel completes the TCP handshake and then nothing answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  HttpsRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  request.timeout = 0.3;
  EXPECT_THROW(request_json(request), TimeoutError);
  ::close(fd);
}

TEST_F(HttpsTest, CertificateFromAnotherAuthorityIsRefused) {
  testing::TestCa other("Another CA");
  HttpsServer server(other.server_context(), [](const RecordedRequest&) { return json_reply("{}"); });
  try {
    request_json(get(server));
    ADD_FAILURE() << "accepted";
  } catch (const HttpStatusError&) {
    ADD_FAILURE() << "reached HTTP";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 60) << e.what();  // the peer's certificate failed verification
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsTest, NoListenerIsANetworkFailure) {
  std::uint16_t port;
  { port = HttpsServer(ca.server_context(), [](const RecordedRequest&) { return json_reply("{}"); }).port(); }
  HttpsRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_THROW(request_json(request), std::system_error);
}

}  // namespace
}  // namespace corvane
