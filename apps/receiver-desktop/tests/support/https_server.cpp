/*
 * Accepts TLS connections on a loopback port and gives each its own thread, which does the
 * handshake, reads and records one request, then sends what the handler returns for it. One mutex
 * guards the stop flag, handler, records, socket set and thread list, which those threads share
 * with the test's calls. Destruction sets the stop flag, wakes whatever is blocked, and joins the
 * accept thread before the connection threads.
 */
#include "support/https_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace corvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& field) { return field.first == name; });
}

Reply json_reply(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

struct HttpsServer::Impl {
  std::shared_ptr<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::set<int> open_sockets;
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Held from the stop check until the thread is stored: either this loop sees the stop, or
      // the destructor finds the socket in the set.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      ++connections;
      open_sockets.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) exchange(stream);
    {
      // Erased before the close, because a closed descriptor's number can be reused at once by a
      // new connection, whose entry would then be lost.
      std::lock_guard lock(mutex);
      open_sockets.erase(fd);
    }
    stream.next_layer().close(ec);
  }

  void exchange(asio::ssl::stream<tcp::socket>& stream) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      record.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    record.body = request.body();
    Handler current;
    {
      // Recorded before the handler runs, so a handler that calls requests() finds its own request
      // there. The handler is copied and called outside the lock, so it can use the server's
      // methods without deadlock.
      std::lock_guard lock(mutex);
      requests.push_back(record);
      current = handler;
    }
    const Reply reply = current(record);
    if (reply.silence > 0) {
      std::unique_lock lock(mutex);
      // The wait releases the mutex and ends early on a stop; returning then lets serve() close
      // the connection with no reply.
      stopped_cv.wait_for(lock, std::chrono::duration<double>(reply.silence), [this] { return stopping; });
      return;
    }
    http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    // Set after the handler's fields, so it replaces a Connection header of theirs. set() also
    // means that a repeated name keeps its last value.
    response.set(http::field::connection, "close");
    response.body() = reply.body;
    if (reply.chunked) {
      response.chunked(true);
    } else if (reply.status != 204 && reply.status != 304) {
      response.content_length(reply.body.size());
    }
    http::write(stream, response, ec);
    stream.shutdown(ec);
  }
};

HttpsServer::HttpsServer(std::shared_ptr<asio::ssl::context> tls, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->tls = std::move(tls);
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose a free one. It is read back before the accept thread starts and
  // never changes, so port() and origin() need no lock.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Changed under the lock so that a silent reply cannot miss the wake-up between testing the
    // flag and going to sleep.
    impl_->stopping = true;
    // Wakes every connection blocked in a read; their threads then end.
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  // One more connection wakes the blocked accept, which then sees the stop.
  {
    boost::system::error_code ec;
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  // Once this thread has ended, no further connection threads can be added.
  impl_->acceptor_thread.join();
  std::vector<std::thread> threads;
  {
    // Swapped out so the joins run without the lock: serve() needs it to erase its socket, and
    // holding it here would deadlock.
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  for (auto& thread : threads) thread.join();
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void HttpsServer::set_handler(Handler handler) {
  // A request that has already copied the old handler is still answered by it.
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

}  // namespace corvane::testing
