// The browser sign-in's loopback exchange: the listener's parse of one request (pure), and one whole
// exchange with the real listener over 127.0.0.1 (connect, request, the 400 reply, close) while an
// authorization waits with another state, so every check up to the callback's runs.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "receiver/base/json.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/cloud/broker.hpp"
#include "receiver/cloud/callback.hpp"

namespace {

using namespace corvane;
namespace asio = boost::asio;

// Both measurements send text built by request_for. The parse benchmark passes it through the
// header, body and code steps with the matching state. The exchange benchmark runs the broker on
// its own io thread and drives it with blocking sockets from the benchmark thread, so starting,
// waiting and closing must happen in a fixed order.
constexpr const char* kIssuer = "https://service.test/api/auth";
const std::string kState = "S7ZbC2v_kq0-9uZwQe1mYl3nT8pAaBbCcDdEeFfGgHh";

std::string request_for(const std::string& state) {
  // The iss parameter is kIssuer percent-encoded; change the two together, because callback_code
  // is given kIssuer to compare with.
  const std::string uri = "corvane-receiver://cloud-auth/callback?code=" + std::string(64, 'c') + "&state=" + state +
                          "&iss=https%3A%2F%2Fservice.test%2Fapi%2Fauth";
  // The body is serialized first so that Content-Length counts its real bytes.
  const std::string body = json::compact_ascii(json::Object{{"callback", uri}});
  return "POST /oauth/callback HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_CallbackRequestParse(benchmark::State& state) {
  const std::string request = request_for(kState);
  for (auto _ : state) {
    // block is the length of the headers and so also the offset where the body starts; the next
    // two lines split the request there.
    const std::size_t block = header_block_length(request);
    const std::size_t length = callback_body_length(std::string_view(request).substr(0, block));
    const json::Object body = callback_body(std::string_view(request).substr(block, length));
    benchmark::DoNotOptimize(callback_code(body.at("callback").as_string(), kState, kIssuer));
  }
}
BENCHMARK(BM_CallbackRequestParse);

void BM_ListenerExchange(benchmark::State& state) {
  const std::filesystem::path dir = make_private_temp_directory("corvane-bench-");
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending.
  auto guard = asio::make_work_guard(io);
  Background background;
  CallbackBroker broker(io.get_executor(), dir, background, kIssuer);
  std::thread loop([&] { io.run(); });
  // Waits until the broker has started, since port() is read below; a failed start is rethrown
  // here.
  asio::co_spawn(io, broker.start(), asio::use_future).get();
  asio::co_spawn(io, broker.authorize("https://service.test/a", kState, [](const std::string&) { return true; }),
                 [](std::exception_ptr, std::string) {});
  // Same length as kState but a different value, so the request keeps its size and the waiting
  // authorization is not completed by it.
  const std::string request = request_for(std::string(kState.size(), 'x'));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(broker.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char reply[256];
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Drains the reply until the peer closes or an error occurs, which makes the close part of the
    // measured time.
    while (::recv(fd, reply, sizeof reply, 0) > 0) {
    }
    ::close(fd);
  }
  // close() needs the loop still running. Only then is the guard dropped, so that run() can return
  // and the join can finish before the directory is removed.
  asio::co_spawn(io, broker.close(), asio::use_future).get();
  guard.reset();
  loop.join();
  std::filesystem::remove_all(dir);
}
// Much of the work happens on the loop thread, which the benchmark thread's CPU time would leave
// out.
BENCHMARK(BM_ListenerExchange)->UseRealTime();

}  // namespace
