// End-to-end latency of an input frame: the phone client sends `input` frames at a steady rate and
// times each until its `ack` is back. Measured against the receiver itself, and against the floor:
// a bare TLS WebSocket server that answers every frame at once with an ack-shaped message of the
// same size, spoken to by the same client. Figures only; nothing is asserted.
//
//   tool_latency floor-server [--host H]
//       runs the bare server; prints "PORT PIN" on one line, then serves until killed
//   tool_latency floor    [--rate R] [--frames N] [--host H] [--port P --pin X]
//       measures against a floor-server at P, or against one on a thread of its own
//   tool_latency receiver --link LINK [--rate R] [--frames N]
//       pairs with a running receiver through its invitation link and measures against it
//   tool_latency inproc   [--rate R] [--frames N] [--host H] [--store typical|largest]
//       runs the receiver's server (dry-run output, a fresh data directory) on its own thread in
//       this process and measures against it: the same server code without the executable around it
//   tool_latency phone    --link LINK --rate R --seconds S
//       pairs and then sends frames for S seconds without measuring (a load for resource figures);
//       rate 1 with --neutral keeps a connected phone idle and paused
//   tool_latency store    typical|largest PATH
//       writes a store.json of that size class
//   tool_latency idle-floor --seconds S DIR
//       the floor of an idle receiver: only the periodic work it must do, done bare on one thread
//       (the status record written and synced into DIR 4 times a second, the pairing code once)
//   tool_latency pad      --link LINK [--rate R] [--frames N]
//       (Linux, a receiver with its native output) pairs and times each frame from before the send
//       until the pad's event device delivers the frame's SYN_REPORT, read as a game reads it
//   tool_latency uinput-floor [--rate R] [--frames N] [--full-pad]
//       the floor for `pad`: a tiny uinput device of the tool's own (one axis), written one event
//       and SYN_REPORT at a time and read back from its event device; --full-pad writes whole pad
//       frames to a pad of the receiver's kind instead
//
// --rate 0 sends each frame as soon as the previous ack arrived. The receiver issues one lease per
// applied frame and ends a connection that holds more than 256 live leases (0.5 s each), so no
// phone can keep up more than about 510 frames/s; the highest rate measured is 500.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <unistd.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "bench/bench_fixtures.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/pairing/pairing_image.hpp"
#include "receiver/link/message_fields.hpp"
#include "receiver/link/phone_client.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/link/server.hpp"
#include "receiver/output/output.hpp"
#include "receiver/output/gamepad_report.hpp"
#include "receiver/output/output_linux.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace corvane;

struct Options {
  std::string mode;
  std::string link;
  std::string host = "127.0.0.1";
  double rate = 120;
  int frames = 3000;
  double seconds = 10;
  bool neutral = false;
  std::uint16_t port = 0;
  std::string pin;
  std::string store;  // inproc: "typical" or "largest"; empty: no store.json
  std::vector<std::string> rest;
};

// ---- The floor: a bare TLS WebSocket server ---------------------------------------------------

// What the receiver answers to an applied frame, with a lease of the same length.
std::string ack_shaped(std::int64_t seq) {
  return R"({"type":"ack","seq":)" + std::to_string(seq) + R"(,"lease":"6f1c2a8e-4b3d-4e7a-9c21-0d5e8f7a6b4c"})";
}

asio::awaitable<void> floor_session(tcp::socket socket, asio::ssl::context& tls) {
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await ws.async_accept(asio::use_awaitable);
  ws.text(true);
  beast::flat_buffer buffer;
  std::int64_t seq = 0;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.consume(n);
    const std::string reply = ack_shaped(seq++);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> floor_accept(tcp::acceptor& acceptor, asio::ssl::context& tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), floor_session(std::move(socket), tls), asio::detached);
  }
}

// ---- The measuring phone ----------------------------------------------------------------------

struct Sample {
  std::vector<double> rtt;  // milliseconds
  int paused = 0;           // frames answered with `paused` instead of `ack`
  int missed = 0;           // acked frames that never reached the event device (within 1 s)
  double seconds = 0;       // from the first frame due to the last one answered
  std::string failure;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

json::Value moving_state(int i) {
  // A thumb on the left stick and a button held now and then: a realistic, changing state.
  const double x = ((i % 200) - 100) / 100.0;
  return json::Object{{"buttons", (i / 30) % 2 ? 1 : 0}, {"lx", x}, {"ly", -x / 2}, {"rx", 0},
                      {"ry", 0},                            {"lt", 0}, {"rt", (i % 50) / 50.0}};
}

// Waits for the `ack` of frame `seq`, or a `paused`, answering a `layout` on the way.
asio::awaitable<std::string> next_answer(PhoneClient& phone, std::int64_t seq) {
  for (;;) {
    std::optional<json::Value> message = co_await phone.receive(5);
    if (!message) throw std::runtime_error("connection ended or went silent");
    const json::Value* type = message->find("type");
    if (!type || !type->is_string()) continue;
    const std::string& t = type->as_string();
    const json::Value* acked = message->find("seq");
    if (t == "ack" && acked && acked->is_int64() && acked->as_int() == seq) co_return t;
    if (t == "paused") co_return t;
    if (t == "layout") {
      json::Value ready = json::Object{{"type", "layout-ready"}, {"revision", phone.revision()}};
      co_await phone.send(ready);
    }
  }
}

// Discards whatever the event device holds (a neutral report the guard wrote, an earlier frame).
void drain(int fd) {
  input_event events[64];
  while (::read(fd, events, sizeof events) > 0) {
  }
}

// Blocks until the event device delivers a SYN_REPORT; false after `timeout_ms` without one.
bool wait_report(int fd, int timeout_ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    input_event events[64];
    const ssize_t n = ::read(fd, events, sizeof events);
    if (n > 0) {
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
        if (events[i].type == EV_SYN && events[i].code == SYN_REPORT) return true;
      }
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// Sends frames at `rate` (0: back to back) and times each round trip; `measure` false only loads.
// With `evdev` >= 0 the time runs until that event device delivers the frame (the ack is read after).
asio::awaitable<void> drive(PhoneClient& phone, const Options& o, bool measure, bool answered, Sample& out,
                            int evdev = -1) {
  const auto start = std::chrono::steady_clock::now();
  const auto interval = o.rate > 0 ? std::chrono::duration<double>(1.0 / o.rate) : std::chrono::duration<double>(0);
  const double stop_after = measure ? 1e300 : o.seconds;
  const json::Value neutral = PhoneClient::neutral_state();
  for (int i = 0; measure ? i < o.frames : true; ++i) {
    if (o.rate > 0) {
      // Until the frame is due, read what the receiver sends (the tick's `paused` with its fresh
      // lease, while paused), as a phone does; the frame then carries the newest lease.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * i);
      for (;;) {
        const double left = std::chrono::duration<double>(due - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        if (!co_await phone.receive(left) && !phone.connection().is_open()) {
          throw std::runtime_error("the receiver closed the connection");
        }
      }
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > stop_after) break;
    const json::Value state = o.neutral ? neutral : moving_state(i);
    if (evdev >= 0) drain(evdev);
    const auto sent = std::chrono::steady_clock::now();
    const std::int64_t seq = phone.next_seq();
    co_await phone.input(state);
    if (!answered) continue;
    auto back = std::chrono::steady_clock::now();
    bool seen = true;
    // Blocking here is fine: this thread has nothing else to do, and the ack waits in the socket.
    if (evdev >= 0) {
      seen = wait_report(evdev, 1000);
      back = std::chrono::steady_clock::now();
    }
    const std::string answer = co_await next_answer(phone, seq);
    if (evdev < 0) back = std::chrono::steady_clock::now();
    if (answer == "ack" && !seen) ++out.missed;
    if (answer == "paused") {
      ++out.paused;  // the next frame must be neutral again
      const std::int64_t again = phone.next_seq();
      co_await phone.input(neutral);
      co_await next_answer(phone, again);
      continue;
    }
    if (measure && seen) out.rtt.push_back(std::chrono::duration<double, std::milli>(back - sent).count());
    out.seconds = std::chrono::duration<double>(back - start).count();
  }
}

// Pairs through the link and brings the session live (layout acknowledged, a neutral frame in).
asio::awaitable<std::unique_ptr<PhoneClient>> pair(const std::string& link_text) {
  const InvitationLink link = parse_invitation(link_text);
  auto phone = co_await PhoneClient::connect(link);
  co_await phone->pair("8b3f6c2e-1d4a-4f5b-9e7c-2a1b3c4d5e6f", link.token);
  // A `layout` may follow `ready`: answer it. Either way a `paused` comes once the session is
  // ready for a neutral frame.
  for (;;) {
    std::optional<json::Value> message = co_await phone->receive(5);
    if (!message) throw std::runtime_error("no paused after ready");
    const json::Value* type = message->find("type");
    if (!type || !type->is_string()) continue;
    if (type->as_string() == "paused") break;
    if (type->as_string() == "layout") {
      json::Value ready = json::Object{{"type", "layout-ready"}, {"revision", phone->revision()}};
      co_await phone->send(ready);
    }
  }
  // Until the neutral frame is applied, the tick's `paused` messages may still be on their way.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::int64_t seq = phone->next_seq();
    co_await phone->input(PhoneClient::neutral_state());
    if (co_await next_answer(*phone, seq) == "ack") co_return phone;
  }
  throw std::runtime_error("the neutral frame was never applied");
}

void report(const char* label, const Options& o, const Sample& s) {
  if (!s.failure.empty()) {
    std::printf("%-10s rate %4s  FAILED: %s\n", label, o.rate > 0 ? std::to_string(static_cast<int>(o.rate)).c_str() : "max",
                s.failure.c_str());
    return;
  }
  double mean = 0;
  for (double x : s.rtt) mean += x;
  if (!s.rtt.empty()) mean /= static_cast<double>(s.rtt.size());
  std::string notes;
  if (s.paused) notes += "  (" + std::to_string(s.paused) + " paused)";
  if (s.missed) notes += "  (" + std::to_string(s.missed) + " never reached the device)";
  // When a round trip outlasts the interval, frames go out back to back, slower than asked.
  const double sent = static_cast<double>(s.rtt.size() + static_cast<std::size_t>(s.paused + s.missed));
  if (o.rate > 0 && s.seconds > 0 && sent / s.seconds < 0.95 * o.rate) {
    notes += "  (sent at " + std::to_string(static_cast<int>(sent / s.seconds + 0.5)) + "/s)";
  }
  std::printf("%-10s rate %4s/s frames %5zu  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  mean %7.3f ms%s\n", label,
              o.rate > 0 ? std::to_string(static_cast<int>(o.rate)).c_str() : "max", s.rtt.size(),
              quantile(s.rtt, 0.5), quantile(s.rtt, 0.99), s.rtt.empty() ? 0 : *std::max_element(s.rtt.begin(), s.rtt.end()),
              mean, notes.c_str());
  std::fflush(stdout);
}

int run_floor_server(const Options& o) {
  TlsIdentity identity = corvane::tls_identity();
  asio::io_context loop;
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address(o.host), 0));
  std::printf("%u %s\n", static_cast<unsigned>(acceptor.local_endpoint().port()), identity.fingerprint.c_str());
  std::fflush(stdout);
  asio::co_spawn(loop, floor_accept(acceptor, *identity.context), asio::detached);
  loop.run();
  return 0;
}

int run_floor(const Options& o) {
  TlsIdentity identity = corvane::tls_identity();
  asio::io_context server_loop;
  tcp::acceptor acceptor(server_loop, tcp::endpoint(asio::ip::make_address(o.host), 0));
  const auto port = o.port ? o.port : acceptor.local_endpoint().port();
  const std::string pin = o.port ? o.pin : identity.fingerprint;
  if (!o.port) asio::co_spawn(server_loop, floor_accept(acceptor, *identity.context), asio::detached);
  std::thread server([&server_loop] { server_loop.run(); });

  asio::io_context loop;
  Sample sample;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          auto phone = co_await PhoneClient::connect(o.host, port, "/controller", pin);
          // The same warm-up the receiver gets: one frame before measuring.
          co_await phone->input(PhoneClient::neutral_state());
          co_await next_answer(*phone, 0);
          co_await drive(*phone, o, true, true, sample);
          co_await phone->close();
        } catch (const std::exception& e) {
          sample.failure = e.what();
        }
      },
      asio::detached);
  loop.run();
  asio::post(server_loop, [&] { acceptor.close(); });
  server_loop.stop();
  server.join();
  report("floor", o, sample);
  return sample.failure.empty() ? 0 : 1;
}

int run_phone(const Options& o, bool measure) {
  asio::io_context loop;
  Sample sample;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          auto phone = co_await pair(o.link);
          co_await drive(*phone, o, measure, true, sample);
          co_await phone->close();
        } catch (const std::exception& e) {
          sample.failure = e.what();
        }
      },
      asio::detached);
  loop.run();
  if (measure) report(o.mode == "inproc" ? "server" : "receiver", o, sample);
  else if (!sample.failure.empty()) std::fprintf(stderr, "phone: %s\n", sample.failure.c_str());
  return sample.failure.empty() ? 0 : 1;
}

// The receiver's server in this process, as the run composes it for --dry-run.
int run_inproc(Options o) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("corvane-latency-" + std::to_string(getpid()));
  fs::create_directories(dir / "profiles");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const fs::path builtins = dir / "BuiltInProfiles.json";
  std::ofstream(builtins, std::ios::binary)
      << json::encoded(json::Array{bench::typical_profile("builtin-a"), bench::typical_profile("builtin-b")});
  if (!o.store.empty()) {
    const json::Value store = o.store == "largest" ? bench::largest_store() : bench::typical_store();
    std::ofstream(dir / "profiles" / "store.json", std::ios::binary) << bench::store_text(store);
  }

  GuardedOutput output(std::make_unique<MemoryOutput>());
  TlsIdentity identity = corvane::tls_identity();
  asio::io_context server_loop;
  loop::Event stop(server_loop.get_executor());
  std::promise<std::string> first_link;
  bool announced = false;
  ReceiverServer::Options options;
  options.on_invitation = [&](const std::string& link) {
    if (!link.empty() && !announced) {
      announced = true;
      first_link.set_value(link);
    }
  };
  options.profiles = std::make_shared<ProfileStore>(dir / "profiles", builtins);
  ReceiverServer server(server_loop.get_executor(), output, dir, Invitation(o.host, 0, identity.fingerprint),
                        std::move(options));
  std::string failure;
  asio::co_spawn(
      server_loop,
      [&]() -> asio::awaitable<void> {
        try {
          co_await server.run(o.host, 0, *identity.context, stop);
        } catch (const std::exception& e) {
          failure = e.what();
          if (!announced) {
            announced = true;
            first_link.set_value("");
          }
        }
      },
      asio::detached);
  std::thread thread([&server_loop] { server_loop.run(); });

  o.link = first_link.get_future().get();
  int status = 1;
  if (!o.link.empty()) status = run_phone(o, true);
  asio::post(server_loop, [&stop] { stop.set(); });
  thread.join();
  output.close();
  if (!failure.empty()) std::fprintf(stderr, "tool_latency: receiver server: %s\n", failure.c_str());
  return status;
}

// The event device of the input device named `name` (the first one evdev bound), waiting up to 5 s.
std::optional<std::string> event_device_named(const std::string& name) {
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/input", ec)) {
      const std::string node = entry.path().filename().string();
      if (node.rfind("event", 0) != 0) continue;
      std::ifstream file(entry.path() / "device" / "name");
      std::string line;
      if (std::getline(file, line) && line == name && fs::exists("/dev/input/" + node)) return "/dev/input/" + node;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

int open_event_device(const std::string& path) {
  // devtmpfs makes the node as the kernel registers the handler; the first open may still race it.
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
}

// A receiver with its native output: input sent until the pad's event device delivers it.
int run_pad(const Options& o) {
  const auto path = event_device_named(kPadName);
  if (!path) throw std::runtime_error(std::string("no input device named ") + kPadName);
  const int fd = open_event_device(*path);
  asio::io_context loop;
  Sample sample;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          auto phone = co_await pair(o.link);
          co_await drive(*phone, o, true, true, sample, fd);
          co_await phone->close();
        } catch (const std::exception& e) {
          sample.failure = e.what();
        }
      },
      asio::detached);
  loop.run();
  ::close(fd);
  report("pad", o, sample);
  return sample.failure.empty() ? 0 : 1;
}

// A tiny device of one axis (ABS_X), so the floor is uinput and evdev alone.
class TinyDevice {
 public:
  TinyDevice() {
    fd_ = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot open /dev/uinput: ") + std::strerror(errno));
    uinput_abs_setup abs{};
    abs.code = ABS_X;
    abs.absinfo.minimum = -32768;
    abs.absinfo.maximum = 32767;
    uinput_setup setup{};
    std::strncpy(setup.name, "Corvane latency floor", UINPUT_MAX_NAME_SIZE - 1);
    setup.id.bustype = BUS_VIRTUAL;
    char sysname[64] = {};
    if (::ioctl(fd_, UI_SET_EVBIT, EV_ABS) < 0 || ::ioctl(fd_, UI_SET_ABSBIT, ABS_X) < 0 ||
        ::ioctl(fd_, UI_ABS_SETUP, &abs) < 0 || ::ioctl(fd_, UI_DEV_SETUP, &setup) < 0 ||
        ::ioctl(fd_, UI_DEV_CREATE) < 0 || ::ioctl(fd_, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) {
      const int code = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("uinput refused the floor device: ") + std::strerror(code));
    }
    sysname_ = sysname;
  }
  ~TinyDevice() { ::close(fd_); }
  TinyDevice(const TinyDevice&) = delete;
  TinyDevice& operator=(const TinyDevice&) = delete;

  std::optional<std::string> event_device() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/virtual/input/" + sysname_, ec)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("event", 0) == 0 && name.size() > 5) return "/dev/input/" + name;
    }
    return std::nullopt;
  }

  void write(int value) {
    input_event events[2] = {};
    events[0].type = EV_ABS;
    events[0].code = ABS_X;
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    if (::write(fd_, events, sizeof events) != static_cast<ssize_t>(sizeof events)) {
      throw std::runtime_error(std::string("uinput write failed: ") + std::strerror(errno));
    }
  }

 private:
  int fd_ = -1;
  std::string sysname_;
};

// The floor for `pad`: a write to uinput until the event device delivers it, at the same rates.
int run_uinput_floor(const Options& o) {
  const bool full = std::find(o.rest.begin(), o.rest.end(), "--full-pad") != o.rest.end();
  std::unique_ptr<TinyDevice> tiny;
  std::unique_ptr<LinuxOutput> pad;
  std::optional<std::string> path;
  if (full) {
    pad = std::make_unique<LinuxOutput>();
    path = pad->event_device();
  } else {
    tiny = std::make_unique<TinyDevice>();
    path = tiny->event_device();
  }
  if (!path) throw std::runtime_error("evdev bound no event device to the floor device");
  const int fd = open_event_device(*path);
  Sample sample;
  const auto start = std::chrono::steady_clock::now();
  const auto interval = o.rate > 0 ? std::chrono::duration<double>(1.0 / o.rate) : std::chrono::duration<double>(0);
  for (int i = 0; i < o.frames; ++i) {
    if (o.rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * i));
    }
    // The same changing left stick the phone sends: evdev drops a report that changes nothing.
    const double x = ((i % 200) - 100) / 100.0;
    drain(fd);
    const auto sent = std::chrono::steady_clock::now();
    if (full) {
      State state;
      state.lx = x;
      state.ly = -x / 2;
      pad->write(state);
    } else {
      tiny->write(static_cast<int>(x * 32767));
    }
    if (wait_report(fd, 1000)) {
      sample.rtt.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    } else {
      ++sample.missed;
    }
    sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fd);
  if (pad) pad->close();
  report(full ? "pad-floor" : "uinput", o, sample);
  return 0;
}

int run_idle_floor(const Options& o) {
  if (o.rest.size() != 1) {
    std::fprintf(stderr, "usage: tool_latency idle-floor --seconds S DIR\n");
    return 2;
  }
  const std::filesystem::path dir = o.rest[0];
  std::filesystem::create_directories(dir / "profiles");
  const std::filesystem::path builtins = dir / "BuiltInProfiles.json";
  std::ofstream(builtins, std::ios::binary) << json::encoded(json::Array{bench::typical_profile("builtin-a")});
  // The typical store the receiver is measured with: each pass looks at it as the receiver must.
  std::ofstream(dir / "profiles" / "store.json", std::ios::binary) << bench::store_text(bench::typical_store());
  ProfileStore store(dir / "profiles", builtins);
  PairingImage image(dir / "profiles");
  Invitation invitation(o.host, 4000, std::string(64, 'a'));
  std::string link = invitation.renew();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
  for (int pass = 0; std::chrono::steady_clock::now() < end; ++pass) {
    if (wall() > static_cast<double>(invitation.expires)) link = invitation.renew();
    const std::int64_t revision = fields::record_revision(ProfileStore::active_record(*store.read_shared()));
    store.write_status(json::Object{{"connected", false}, {"ready", false}, {"revision", revision}, {"updatedAt", wall() * 1000.0}});
    if (pass % 4 == 0) image.publish(link, invitation.expires);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return 0;
}

int write_store(const Options& o) {
  if (o.rest.size() != 2) {
    std::fprintf(stderr, "usage: tool_latency store typical|largest PATH\n");
    return 2;
  }
  const json::Value store = o.rest[0] == "largest" ? bench::largest_store() : bench::typical_store();
  std::ofstream(o.rest[1], std::ios::binary) << bench::store_text(store);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: tool_latency floor|floor-server|receiver|inproc|phone|store|idle-floor|pad|uinput-floor [options]\n");
    return 2;
  }
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--link" && has_value) o.link = argv[++i];
    else if (a == "--host" && has_value) o.host = argv[++i];
    else if (a == "--rate" && has_value) o.rate = std::atof(argv[++i]);
    else if (a == "--frames" && has_value) o.frames = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seconds" && has_value) o.seconds = std::atof(argv[++i]);
    else if (a == "--neutral") o.neutral = true;
    else if (a == "--store" && has_value) o.store = argv[++i];
    else if (a == "--port" && has_value) o.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    else if (a == "--pin" && has_value) o.pin = argv[++i];
    else o.rest.push_back(a);
  }
  try {
    if (o.mode == "floor") return run_floor(o);
    if (o.mode == "floor-server") return run_floor_server(o);
    if (o.mode == "receiver") return run_phone(o, true);
    if (o.mode == "phone") return run_phone(o, false);
    if (o.mode == "inproc") return run_inproc(o);
    if (o.mode == "store") return write_store(o);
    if (o.mode == "idle-floor") return run_idle_floor(o);
    if (o.mode == "pad") return run_pad(o);
    if (o.mode == "uinput-floor") return run_uinput_floor(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tool_latency: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "tool_latency: unknown mode %s\n", o.mode.c_str());
  return 2;
}
