// A small HTTPS server on 127.0.0.1 for tests of outside web services: it records every request and
// answers each through a handler. One request per connection; each connection on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace corvane::testing {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // path and query as sent
  HeaderFields headers;  // names lower-cased, in arrival order
  std::string body;

  // The first value of the header `name` (lower case), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  HeaderFields headers;
  std::string body;
  bool chunked = false;  // no Content-Length: the body in chunked encoding
  // > 0: read the request, then answer nothing for this many seconds (or until the server stops)
  // and close the connection.
  double silence = 0;
};

// A JSON reply with `status`.
Reply json_reply(std::string body, int status = 200);

class HttpsServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  HttpsServer(std::shared_ptr<boost::asio::ssl::context> tls, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // Every request read so far, in order.
  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far (also those that never sent a request).
  std::size_t connections() const;
  // Replaces the handler for later requests.
  void set_handler(Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing
