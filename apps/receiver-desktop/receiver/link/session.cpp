#include "receiver/link/session.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "receiver/base/base64.hpp"
#include "receiver/base/crypto.hpp"

namespace corvane {

namespace {

json::Value typed(const char* type) { return json::Object{{"type", type}}; }

}  // namespace

// ---- Decoding --------------------------------------------------------------------------------

json::Value decode_frame(std::string_view frame, bool adoption, bool binary) {
  // A NUL byte can stand in no UTF-8 JSON text; refusing it also keeps the reader from taking a
  // frame for UTF-16 or UTF-32 by its zero-byte pattern.
  if (binary || frame.size() > (adoption ? kLargeFrame : kSmallFrame) ||
      frame.find('\0') != std::string_view::npos) {
    throw ProtocolError("Expected a small JSON text frame");
  }
  json::Value value = json::load_json(frame);
  if (!value.is_object()) throw ProtocolError("Expected object");
  if (frame.size() > kSmallFrame) {
    const std::string* type = json::text_member(value, "type");
    if (type == nullptr || *type != "profile-adopt") {
      throw ProtocolError("Only authenticated profile adoption accepts large messages");
    }
  }
  return value;
}

const std::string* request_id(const json::Value& message) {
  const std::string* id = json::text_member(message, "id");
  if (id == nullptr || id->empty() || id->size() > kMaxRequestId) return nullptr;
  return id;
}

// ---- Messages --------------------------------------------------------------------------------

namespace messages {

json::Value layout(std::int64_t revision, json::Value profile) {
  return json::Object{{"type", "layout"}, {"revision", static_cast<long long>(revision)}, {"profile", std::move(profile)}};
}

json::Value profiles_result(std::string_view id, json::Value catalog) {
  return json::Object{{"type", "profiles-result"}, {"id", id}, {"catalog", std::move(catalog)}};
}

json::Value profiles_error(std::string_view id, std::string_view error) {
  return json::Object{{"type", "profiles-result"}, {"id", id}, {"error", error}};
}

json::Value chat_result(std::string_view id) { return json::Object{{"type", "chat-result"}, {"id", id}}; }

json::Value chat_result(std::string_view id, std::string_view error) {
  return json::Object{{"type", "chat-result"}, {"id", id}, {"error", error}};
}

json::Value udp_offer(int port, std::string_view key) {
  if (key.size() != 32) throw ValueError("Expected a 256-bit datagram key");
  return json::Object{{"type", "udp-offer"}, {"port", port}, {"key", base64(key)}};
}

json::Value udp_ready() { return typed("udp-ready"); }

}  // namespace messages

// ---- Session ---------------------------------------------------------------------------------

Session::Session(GuardedOutput& output, Clock clock, bool chat_available, Clock wall_clock)
    : output_(output),
      clock_(std::move(clock)),
      wall_clock_(std::move(wall_clock)),
      chat_available_(chat_available),
      last_input_(clock_()),
      generation_(output.generation()) {}

json::Value Session::status() const {
  return json::Object{{"connected", true},
                      {"ready", !layout_pending_ && !paused_},
                      {"revision", static_cast<long long>(revision_)},
                      {"updatedAt", wall_clock_() * 1000.0}};
}

void Session::begin_chat(std::shared_ptr<CancelEvent> cancel) {
  chat_busy_ = true;
  chat_cancel_ = std::move(cancel);
}

void Session::cancel_chat() {
  if (chat_cancel_) chat_cancel_->set();
}

void Session::pause(bool revoke) {
  cancel_chat();
  output_.release();
  generation_ = output_.generation();
  if (revoke) lease_count_ = 0;
  paused_ = true;
}

// The table is a ring in order of expiry, oldest first: the expired leases are a prefix, and
// dropping them moves nothing.
Session::Lease& Session::lease_at(std::size_t i) { return leases_[(first_lease_ + i) % kMaxLeases]; }
const Session::Lease& Session::lease_at(std::size_t i) const { return leases_[(first_lease_ + i) % kMaxLeases]; }

void Session::prune(double now) {
  while (lease_count_ > 0 && lease_at(0).expiry <= now) {
    first_lease_ = (first_lease_ + 1) % kMaxLeases;
    --lease_count_;
  }
}

json::Value Session::ack(std::string_view kind) { return ack_at(kind, clock_()); }

const Session::Lease& Session::issue(double now) {
  prune(now);
  if (lease_count_ >= kMaxLeases) throw ProtocolError("Input rate exceeded");
  const double expiry = now + kLeaseLife;
  const UuidText text = lease_texts_.next();
  // Issued at the back; only a clock that went back in time puts one before others.
  std::size_t i = lease_count_++;
  for (; i > 0 && lease_at(i - 1).expiry > expiry; --i) lease_at(i) = lease_at(i - 1);
  Lease& lease = lease_at(i);
  lease.text = text;
  lease.expiry = expiry;
  return lease;
}

json::Value Session::ack_at(std::string_view kind, double now) {
  const Lease& lease = issue(now);
  json::Object message{{"type", kind},
                       {"seq", static_cast<long long>(sequence_)},
                       {"lease", std::string_view(lease.text.data(), lease.text.size())}};
  if (kind == "ready") {
    message.set("profiles", 1);
    message.set("cloudAdoption", 1);
    if (chat_available_) message.set("chat", 1);
  }
  return message;
}

// An `ack` or `paused` written out directly: its three members, in ack_at's order, need no escape.
std::string Session::ack_text(std::string_view kind, double now) {
  const Lease& lease = issue(now);
  char seq[24];
  const auto digits = std::to_chars(seq, seq + sizeof seq, sequence_);
  std::string text;
  text.reserve(96);
  text.append(R"({"type":")").append(kind).append(R"(","seq":)");
  text.append(seq, digits.ptr).append(R"(,"lease":")").append(lease.text.data(), lease.text.size()).append("\"}");
  return text;
}

bool Session::live(const json::Value* lease) const {
  return lease != nullptr && lease->is_string() && live_at(lease->as_string(), clock_());
}

// A lease is live until its expiry; at the expiry itself it is dead, as the pruning has it.
bool Session::live_at(std::string_view text, double now) const {
  if (text.size() != 36) return false;
  // Newest first: a phone sends with the lease of the last answer it read, the last one issued.
  for (std::size_t i = lease_count_; i-- > 0;) {
    const Lease& l = lease_at(i);
    if (l.expiry > now && std::memcmp(l.text.data(), text.data(), 36) == 0) return true;
  }
  return false;
}

Messages Session::activate(const json::Value& active) {
  if (!active.is_object()) return {};
  const json::Value* revision = active.find("revision");
  if (revision == nullptr || !revision->is_int64() || !integer(*revision, 1) || revision->as_int() <= revision_) {
    return {};
  }
  const json::Value* profile = active.find("profile");
  if (profile == nullptr) return {};

  pause(true);
  revision_ = revision->as_int();
  profile_ = *profile;
  layout_pending_ = true;
  layout_deadline_ = clock_() + kLayoutTimeout;
  Messages out;
  out.push_back(messages::layout(revision_, profile_));
  return out;
}

Messages Session::handle(const json::Value& message, bool udp) {
  const std::string* type = json::text_member(message, "type");
  if (type == nullptr) throw ProtocolError("Unknown message");
  const double now = clock_();

  if (*type == "input") return input(message, udp, now);
  if (*type == "latency") return {};
  if (*type == "bye") throw ProtocolError("Phone disconnected");
  if (*type == "layout-ready") {
    const json::Value* revision = message.find("revision");
    if (revision == nullptr || !revision->is_int64() || !integer(*revision) || revision->as_int() > revision_) {
      throw ProtocolError("Invalid layout acknowledgement");
    }
    // A late acknowledgement of an older layout is harmless.
    if (revision->as_int() != revision_ || !layout_pending_) return {};
    layout_pending_ = false;
    pause(true);
    last_input_ = now;  // the input time-out starts afresh
    Messages out;
    out.push_back(ack_at("paused", now));
    return out;
  }
  throw ProtocolError("Unknown message");
}

Messages Session::input(const json::Value& message, bool udp, double now) {
  const json::Value* revision = message.find("revision");
  const json::Value* seq_value = message.find("seq");
  const bool counter = seq_value != nullptr && seq_value->is_int64() && integer(*seq_value);
  const bool current = revision != nullptr && revision->is_int64() && revision->as_int() == revision_;
  const std::int64_t seq = counter ? seq_value->as_int() : -1;
  if (!in_sequence(current, counter, seq, udp)) return {};

  // 3. A malformed state breaks the protocol even when the frame would be ignored.
  const json::Value* state_value = message.find("state");
  const State state = State::parse(state_value != nullptr ? *state_value : json::Value());

  // 4. (A lease that is not text is no lease.)
  const json::Value* lease = message.find("lease");
  if (lease == nullptr || !lease->is_string()) return {};
  switch (admit(state, lease->as_string(), seq, udp, now)) {
    case Reply::none: return {};
    case Reply::ack: return one(ack_at("ack", now));
    case Reply::paused: break;
  }
  return one(ack_at("paused", now));
}

std::string Session::input_frame(const InputFrame& frame, bool udp) {
  const double now = clock_();
  if (!in_sequence(frame.revision == revision_, true, frame.seq, udp)) return {};
  switch (admit(frame.state, frame.lease, frame.seq, udp, now)) {
    case Reply::none: return {};
    case Reply::ack: return ack_text("ack", now);
    case Reply::paused: break;
  }
  return ack_text("paused", now);
}

// Steps 1 and 2: true when the frame goes on to its state and lease.
bool Session::in_sequence(bool current_revision, bool counter, std::int64_t seq, bool udp) {
  // 1. Input for another layout, or while one is being handed over, could be innocent.
  if (layout_pending_ || !current_revision) return false;
  // 2. The two sequence counters.
  if (udp && counter && seq <= sequence_) return false;  // a late or repeated datagram
  if (!counter || (!udp && seq <= tcp_sequence_)) throw ProtocolError("Invalid or stale sequence");
  if (!udp && seq <= sequence_) {  // this frame already arrived, and was applied, by datagram
    tcp_sequence_ = seq;
    return false;
  }
  return true;
}

// Steps 4 to 8 for a frame in sequence with a valid state; the caller makes the reply (step 9, or
// `paused`) once the state has changed.
Session::Reply Session::admit(const State& state, std::string_view lease, std::int64_t seq, bool udp, double now) {
  // 4.
  if (!live_at(lease, now)) return Reply::none;

  // 5. Released behind the session's back, or input resuming after a gap: pause first.
  if (output_.generation() != generation_ || (!paused_ && now >= last_input_ + kInputDeadline)) {
    pause(true);
    return Reply::paused;
  }

  // 6. After a pause, control resumes only from a neutral frame.
  if (paused_ && !(state == kNeutralState)) return Reply::none;

  // 7.
  paused_ = false;
  sequence_ = seq;
  last_input_ = now;
  if (!udp) tcp_sequence_ = seq;

  // 8.
  if (!output_.apply(chat_busy_ ? kNeutralState : state, last_input_ + kInputDeadline, generation_)) {
    pause(true);
    return Reply::paused;
  }
  return Reply::ack;
}

// Intervals are compared as `now >= start + interval`, the same sum the output's deadline is, so the
// session and the watchdog agree on the instant a state becomes stale.
Messages Session::tick() {
  const double now = clock_();
  if (layout_pending_) {
    if (now >= layout_deadline_) throw ProtocolError("Phone did not acknowledge the layout");
    return {};
  }
  if (now > last_input_ + kInputTimeout) throw ProtocolError("Input timed out");

  Messages out;
  const bool moved = output_.generation() != generation_;
  if (moved || now >= last_input_ + kInputDeadline) {
    if (!paused_ || moved) pause(true);
    if (now >= last_pause_ + kPauseInterval) {
      out.push_back(ack_at("paused", now));
      last_pause_ = now;
    }
  }
  return out;
}

// Each bound is the same sum tick() compares with, so the two never disagree by a rounding.
double Session::next_tick() const {
  if (layout_pending_) return layout_deadline_;
  if (output_.generation() != generation_) return clock_();
  double due = last_input_ + kInputDeadline;  // a live session pauses, a paused one re-sends
  if (paused_) due = std::max(due, last_pause_ + kPauseInterval);
  // The time-out strikes once the clock is past it.
  const double timeout = std::nextafter(last_input_ + kInputTimeout, std::numeric_limits<double>::infinity());
  return std::min(due, timeout);
}

}  // namespace corvane
