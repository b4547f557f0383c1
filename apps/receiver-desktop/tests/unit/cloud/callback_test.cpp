#include "receiver/cloud/callback.hpp"

#include <gtest/gtest.h>

#include <set>

#include "receiver/base/utf8.hpp"
#include "receiver/https/form.hpp"

namespace corvane {
namespace {

// The issuer a callback has to name in full; a row below shows that its origin alone is refused.
constexpr const char* kIssuer = "https://service.test/api/auth";
constexpr const char* kState = "S7ZbC2v_kq0-9uZwQe1mYl3nT8pAaBbCcDdEeFfGgHh";

// Takes the query as it stands, without encoding, so the cases can pass broken or repeated
// parameters.
std::string uri(const std::string& query) { return "corvane-receiver://cloud-auth/callback?" + query; }
// A callback that passes every check, with code abc. The extra text goes after the last parameter,
// so good("&code=b") yields a second code and good("#") an empty fragment.
std::string good(const std::string& more = "") {
  return uri("code=abc&state=" + std::string(kState) + "&iss=https%3A%2F%2Fservice.test%2Fapi%2Fauth" + more);
}

TEST(RandomText, FortyThreeUrlSafeCharactersEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string text = random_text();
    ASSERT_EQ(text.size(), 43u);
    // find_first_not_of gives npos only if no character lies outside the list, so padding such as
    // = would fail here.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(text);
  }
  // The set drops duplicates, so a single repeated text would leave fewer than 50 entries.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(AuthorizationUrl, EightParametersInOrderWithTheS256Challenge) {
  // RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The whole string is compared, so a change in parameter order fails as well. The blank in the
  // state shows the form encoding: "st ate" is sent as st+ate.
  EXPECT_EQ(authorization_url("https://service.test", "https://service.test/mcp", verifier, "st ate"),
            "https://service.test/api/auth/oauth2/authorize?response_type=code&client_id=corvane-receiver"
            "&redirect_uri=corvane-receiver%3A%2F%2Fcloud-auth%2Fcallback&scope=openid+pairing%3Amanage"
            "&resource=https%3A%2F%2Fservice.test%2Fmcp&state=st+ate&code_challenge_method=S256"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CallbackCheck, AcceptsTheExactFormAndCollectsValues) {
  // The scheme matches in any case, the order of parameters is free and the empty piece between
  // two ampersands is skipped. Repeated names keep their values in order, so x holds "1" and then
  // "". A name without an equals sign gets one empty value, and names are decoded like values, so
  // a+b is found as "a b".
  const CallbackValues values = callback_values(
      "CORVANE-Receiver://cloud-auth/callback?state=" + std::string(kState) +
          "&&iss=https%3A%2F%2Fservice.test%2Fapi%2Fauth&x=1&x=&flag&a+b=c%2Bd&code=q%3D",
      kState, kIssuer);
  EXPECT_EQ(values.at("x"), (std::vector<std::string>{"1", ""}));
  EXPECT_EQ(values.at("flag"), (std::vector<std::string>{""}));
  EXPECT_EQ(values.at("a b"), (std::vector<std::string>{"c+d"}));
  EXPECT_EQ(callback_code(good(), kState, kIssuer), "abc");
}

TEST(CallbackCheck, RefusedCallbacks) {
  const std::string iss = "&iss=https%3A%2F%2Fservice.test%2Fapi%2Fauth";
  const std::string state = "&state=" + std::string(kState);
  std::string one_off = kState;
  // kState ends in h, so this copy has the right length and differs in the last character alone.
  one_off.back() = 'i';
  struct Case {
    const char* name;
    std::string url;
    bool values_pass;  // callback_values accepts it (only the code rules refuse it)
  };
  // Each row changes one thing in an otherwise valid callback, so the refusal can be traced to
  // that rule. An escaped %23 is ordinary data, while a bare # starts a fragment and is refused
  // even with nothing after it. In the "no code" row substr(1) drops the leading ampersand of the
  // state.
  const Case cases[] = {
      {"other scheme", "corvane://cloud-auth/callback?code=a" + state + iss, false},
      {"authority with a port", "corvane-receiver://cloud-auth:80/callback?code=a" + state + iss, false},
      {"user information", "corvane-receiver://u@cloud-auth/callback?code=a" + state + iss, false},
      {"other path", "corvane-receiver://cloud-auth/callback/?code=a" + state + iss, false},
      {"no authority", "corvane-receiver:/callback?code=a" + state + iss, false},
      {"fragment", good("#"), false},
      {"hash inside the query", good("&x=%23#y"), false},
      {"over 8192 characters", good("&pad=" + std::string(8192, 'p')), false},
      {"state one character off", uri("code=a&state=" + one_off + iss), false},
      {"two states", good(state), false},
      {"no iss", uri("code=a" + state), false},
      {"iss is the origin alone", uri("code=a" + state + "&iss=https%3A%2F%2Fservice.test"), false},
      {"two iss", good(iss), false},
      {"two codes", good("&code=b"), true},
      {"empty code", uri("code=" + state + iss), true},
      {"no code", uri(state.substr(1) + iss), true},
      {"code of 4097 characters", uri("code=" + std::string(4097, 'c') + state + iss), true},
      {"error", good("&error=access_denied"), true},
      {"empty error", good("&error"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.values_pass) {
      EXPECT_NO_THROW(callback_values(c.url, kState, kIssuer));
    } else {
      EXPECT_THROW(callback_values(c.url, kState, kIssuer), ValueError);
    }
    // callback_code has to refuse every row, also those that callback_values accepts.
    EXPECT_THROW(callback_code(c.url, kState, kIssuer), ValueError);
  }
  // The bounds themselves pass: 8192 characters (counted as characters, not bytes) and a code of 4096.
  std::string at_limit = good("&pad=");
  while (utf8::code_points(at_limit) < 8192) at_limit += "\u00e9";
  // The padding character is one code point but two bytes in UTF-8, so this URL is about 16,000
  // bytes long. A bound applied to size() would refuse it.
  EXPECT_EQ(utf8::code_points(at_limit), 8192u);
  EXPECT_EQ(callback_code(at_limit, kState, kIssuer), "abc");
  EXPECT_EQ(callback_code(uri("code=" + std::string(4096, 'c') + state + iss), kState, kIssuer), std::string(4096, 'c'));
}

TEST(CallbackRequest, HeaderBlockRules) {
  const std::string line = "POST /oauth/callback HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string block;
    long length;  // -1: refused
  };
  // Accepted lengths run from 1 to 12288, in plain digits. An empty Origin counts as none, but an
  // empty Transfer-Encoding is still refused. Names are compared without regard to case, so X-A
  // and x-a are duplicates, and a repeated length is refused even when both values agree.
  const Case cases[] = {
      {"minimal", line + "Content-Length: 12\r\n\r\n", 12},
      {"names lower-cased, values trimmed", line + "CONTENT-length:\t 7 \r\nHost: x\r\n\r\n", 7},
      {"empty origin is no origin", line + "Origin: \r\nContent-Length: 1\r\n\r\n", 1},
      {"the largest body", line + "Content-Length: 12288\r\n\r\n", 12288},
      {"leading zeros", line + "Content-Length: 0005\r\n\r\n", 5},
      {"origin null", line + "Origin: null\r\nContent-Length: 1\r\n\r\n", -1},
      {"transfer-encoding", line + "Transfer-Encoding: identity\r\nContent-Length: 1\r\n\r\n", -1},
      {"empty transfer-encoding", line + "Transfer-Encoding:\r\nContent-Length: 1\r\n\r\n", -1},
      {"length 0", line + "Content-Length: 0\r\n\r\n", -1},
      {"no length", line + "Host: x\r\n\r\n", -1},
      {"length over 12288", line + "Content-Length: 12289\r\n\r\n", -1},
      {"huge length", line + "Content-Length: 99999999999999999999999\r\n\r\n", -1},
      {"signed length", line + "Content-Length: +5\r\n\r\n", -1},
      {"length with letters", line + "Content-Length: 5a\r\n\r\n", -1},
      {"two lengths differing in case", line + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n", -1},
      {"any other name twice", line + "X-A: 1\r\nx-a: 1\r\nContent-Length: 5\r\n\r\n", -1},
      {"name with a blank is another name", line + "Content-Length : 5\r\n\r\n", -1},
      {"line without a colon", line + "Content-Length: 5\r\nbroken\r\n\r\n", -1},
      {"HTTP/1.0", "POST /oauth/callback HTTP/1.0\r\nContent-Length: 5\r\n\r\n", -1},
      {"lower-case method", "post /oauth/callback HTTP/1.1\r\nContent-Length: 5\r\n\r\n", -1},
      {"other path", "POST /oauth/callback/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n", -1},
      {"non-ASCII byte", line + "X-Name: caf\xc3\xa9\r\nContent-Length: 5\r\n\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is already attached here, yet the result covers the block alone, up to and
    // including its empty line. A reader can therefore split the received bytes at that position.
    ASSERT_EQ(header_block_length(c.block + "{\"b\":1}"), c.block.size());
    if (c.length < 0) {
      EXPECT_THROW(callback_body_length(c.block), ValueError);
    } else {
      EXPECT_EQ(callback_body_length(c.block), static_cast<std::size_t>(c.length));
    }
  }
  // Zero means that more bytes are needed, whereas an exception means that no further bytes could
  // help.
  EXPECT_EQ(header_block_length(line + "Content-Length: 5\r\n"), 0u);  // not complete yet
  // The block may be 8192 bytes, its empty line included; one byte more, or no end within the bound,
  // is refused without waiting for more.
  const std::string head = line + "X-Pad: ";
  const std::string tail = "\r\nContent-Length: 5\r\n\r\n";
  // The padding fills whatever the fixed parts leave of 8192, so the total stays exact if either
  // of them is edited.
  const std::string at_limit = head + std::string(8192 - head.size() - tail.size(), 'p') + tail;
  EXPECT_EQ(header_block_length(at_limit), 8192u);
  EXPECT_THROW(header_block_length(head + std::string(8193 - head.size() - tail.size(), 'p') + tail), ValueError);
  EXPECT_THROW(header_block_length(std::string(8192, 'p')), ValueError);
  EXPECT_EQ(callback_reply(false), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(callback_reply(true), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace corvane
