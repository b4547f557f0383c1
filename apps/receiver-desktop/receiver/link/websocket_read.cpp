// Reading with a time-out, outside the stream's translation unit (it needs no stream type).
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "receiver/base/errors.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/link/websocket.hpp"

namespace corvane::ws {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct Outcome {
  std::optional<Message> message;
  std::exception_ptr failure;
};

// The race below waits for the first operation that succeeds, so the read must not fail: its
// failure travels as a value and is raised afterwards.
asio::awaitable<Outcome> settled_read(Connection& connection) {
  Outcome out;
  try {
    out.message = co_await connection.read();
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::optional<Message>> read_within(Connection& connection, double seconds) {
  auto result = co_await (settled_read(connection) || loop::sleep(seconds));
  if (result.index() == 1) throw TimeoutError("No message arrived in time");
  Outcome& out = std::get<0>(result);
  if (out.failure) std::rethrow_exception(out.failure);
  co_return std::move(out.message);
}

}  // namespace corvane::ws
