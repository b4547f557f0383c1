// Arbitrary phone frames through decode and a session's handle and tick; each one the direct
// input-frame reader takes must decode to the same fields.
//
// Input: records separated by the byte 0x1E. A record's first byte steers it: bit 0 datagram,
// bit 1 adoption limit, bit 2 binary frame, bits 3-5 a clock step before it, bit 6 a tick after it,
// bit 7 a new layout before it. The rest is the frame. A `lease` of "L" is replaced by the latest
// lease the session handed out and a `revision` of "R" by the session's revision, so that frames
// can get past those checks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "receiver/output/output.hpp"
#include "receiver/link/input_frame.hpp"
#include "receiver/link/session.hpp"

namespace {

using namespace corvane;

std::atomic<double> g_now{1000.0};

GuardedOutput& output() {
  static GuardedOutput* out = new GuardedOutput(std::make_unique<MemoryOutput>(), [] { return g_now.load(); });
  return *out;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void note(const Messages& replies, const Session& session, std::string& lease) {
  for (const auto& r : replies) {
    check(r.is_object());
    const json::Value* type = r.find("type");
    check(type != nullptr && type->is_string());
    const std::string& t = type->as_string();
    check(t == "ack" || t == "paused" || t == "layout");
    if (t == "ack" || t == "paused") {
      check(r.find("seq")->as_int() == session.sequence());
      lease = r.find("lease")->as_string();
      check(session.live(r.find("lease")));
    }
    if (t == "ack") {
      check(!session.paused());
      const double deadline = output().deadline();
      check(deadline > g_now.load() && deadline <= g_now.load() + kInputDeadline);
    }
  }
}

// A frame the direct reader takes must decode, as a small frame, to exactly the fields it read.
void same_as_decoded(std::string_view record) {
  const std::optional<InputFrame> frame = read_input_frame(record);
  if (!frame) return;
  json::Value message;
  try {
    message = decode_frame(record);
  } catch (const ValueError&) {
    check(false);
  }
  check(message.as_object().size() == 5 && message.find("type")->as_string() == "input");
  check(message.find("seq")->is_int64() && message.find("seq")->as_int() == frame->seq);
  check(message.find("revision")->is_int64() && message.find("revision")->as_int() == frame->revision);
  check(message.find("lease")->as_string() == frame->lease);
  const State state = State::parse(*message.find("state"));
  check(state.buttons == frame->state.buttons);
  const double a[6] = {state.lx, state.ly, state.rx, state.ry, state.lt, state.rt};
  const double b[6] = {frame->state.lx, frame->state.ly, frame->state.rx, frame->state.ry, frame->state.lt, frame->state.rt};
  check(std::memcmp(a, b, sizeof a) == 0);  // bit for bit: a -0.0 or a rounding apart would show
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr double kSteps[] = {0, 0.01, 0.05, 0.1, 0.3, 0.5, 1.0, 2.5};
  Session session(output(), [] { return g_now.load(); }, true);
  std::string lease = session.ack("ready").find("lease")->as_string();
  std::int64_t next_revision = session.revision() + 1;

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  try {
    while (!rest.empty()) {
      const std::size_t end = rest.find('\x1e');
      std::string_view record = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (record.empty()) continue;
      const auto flags = static_cast<std::uint8_t>(record[0]);
      record.remove_prefix(1);

      g_now.store(g_now.load() + kSteps[(flags >> 3) & 7]);
      output().expire();
      if (flags & 0x80) {
        const Messages layout = session.activate(
            json::Object{{"revision", static_cast<long long>(next_revision++)}, {"profile", json::Object{}}});
        check(layout.size() == 1 && session.layout_pending() && session.paused());
      }

      same_as_decoded(record);
      json::Value message = decode_frame(record, flags & 2, flags & 4);
      check(message.is_object());
      json::Object& object = message.as_object();
      if (json::Value* l = object.find("lease"); l && l->is_string() && l->as_string() == "L") *l = lease;
      if (json::Value* r = object.find("revision"); r && r->is_string() && r->as_string() == "R") {
        *r = static_cast<long long>(session.revision());
      }
      const std::int64_t sequence = session.sequence();
      note(session.handle(message, flags & 1), session, lease);
      check(session.sequence() >= sequence);
      check(session.tcp_sequence() <= session.sequence());
      if (flags & 0x40) note(session.tick(), session, lease);
    }
  } catch (const ValueError&) {
    // A protocol violation: the connection would end here.
  }
  session.pause();
  return 0;
}
