// Bounded HTTPS JSON requests to outside web services, and the forwarder's loopback POST.
//
// Both are blocking calls on libcurl: run them on a worker thread, never on the event loop.
// Redirects are never followed (a 3xx is a status failure like any other), no cookies are kept and
// no stored credentials are sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/https/form.hpp"

namespace corvane {

// The environment variable that names a PEM file of certificate authorities to trust instead of
// the system's (tests, or a service behind a private CA). When set, only those authorities are
// trusted.
inline constexpr const char* kCaFileVariable = "CORVANE_CA_FILE";

inline constexpr double kRequestTimeout = 10;
inline constexpr std::size_t kReplyLimit = 262144;

struct HttpsRequest {
  std::string url;                    // absolute; the scheme must be https
  std::string method = "GET";         // sent unchanged
  std::optional<std::string> token;   // bearer token; empty counts as absent
  std::optional<json::Value> body;    // sent as compact JSON with \u escapes
  std::optional<FormFields> form;     // sent as a form; wins over body
  double timeout = kRequestTimeout;   // seconds: connection set-up (TLS included) and each wait for data
  std::size_t limit = kReplyLimit;    // largest reply body accepted, in bytes
};

// A reply status outside 200..299, redirects included: an operating-system (network) failure that
// carries the status. Its body was not read.
class HttpStatusError : public OsError {
 public:
  explicit HttpStatusError(long status);
  long status() const { return status_; }

 private:
  long status_;
};

// Sends the request and returns the reply's top-level JSON object (ordinary reader: a repeated key
// keeps its last value). Failures, each in its family:
// - ValueError "HTTPS is required." for any other scheme (nothing is sent), "Invalid URL." for a URL
//   that cannot be split, and the JSON writer's ValueError for NaN or an infinity in the body
//   (refused before sending);
// - ValueError "The bearer token is not a header value." for a token with characters outside
//   visible ASCII (it could otherwise add header lines);
// - HttpStatusError for a status outside 200..299;
// - ValueError "The reply exceeds the size limit." for a body over `limit` bytes (at most limit + 1
//   bytes are taken from the connection);
// - ValueError from the JSON reader for a body that is not JSON (an empty one included), and
//   "A JSON object was expected." for any other top-level value;
// - TimeoutError when the connection is not set up in time or the reply stalls for longer than the
//   time-out; OsError for every other network failure (name resolution, connection, certificate
//   verification); both with libcurl's description;
// - RuntimeFailure "Receiver is stopping" when it runs as a job of a Background pool that is being
//   destroyed (nobody awaits the reply any more; the pool's end is not held up by a slow server).
// The user's proxy settings (https_proxy, all_proxy, no_proxy) are honoured: the TLS session runs
// end to end through the proxy's tunnel and the certificate is still checked against the host.
json::Object request_json(const HttpsRequest& request);

// The request function that the publisher and the icon lookup use (tests inject their own).
using RequestJson = std::function<json::Object(const HttpsRequest&)>;

// The callback forwarder's request: POST `path` to http://127.0.0.1:port with a JSON body, never
// through a proxy, no redirects, the whole exchange bounded by `timeout` seconds. Returns the reply's
// status; the reply body is discarded. A refused or broken connection is an OsError (TimeoutError
// when the time runs out).
long post_loopback(std::uint16_t port, const std::string& path, const std::string& json_body, double timeout);

}  // namespace corvane
