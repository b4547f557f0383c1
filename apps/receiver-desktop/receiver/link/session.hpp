// The phone protocol: decoding a phone frame, the messages the receiver sends, and the
// per-connection protocol state (`Session`).
//
// The session is transport-free: the server feeds it WebSocket frames, the datagram endpoint feeds
// it datagram input, and both send whatever it returns, in order, on the transport the message came
// from. It runs on the event-loop thread only and has no lock; the guarded output it drives locks
// internally and is shared with its watchdog.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "receiver/base/cancel_event.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/link/input_frame.hpp"
#include "receiver/output/output.hpp"
#include "receiver/output/state.hpp"

namespace corvane {

// ---- Protocol constants ----------------------------------------------------------------------

inline constexpr int kProtocolVersion = 3;
inline constexpr std::size_t kSmallFrame = 4096;   // every frame but an authenticated adoption
inline constexpr std::size_t kLargeFrame = 65536;  // a `profile-adopt` from the paired phone
inline constexpr double kLeaseLife = 0.5;          // seconds a lease stays live after its issue
inline constexpr std::size_t kMaxLeases = 256;     // live leases at most
inline constexpr double kInputDeadline = 0.3;      // an applied state is withdrawn this much later
inline constexpr double kInputTimeout = 2.0;       // silence that ends the connection
inline constexpr double kLayoutTimeout = 5.0;      // time the phone has to acknowledge a layout
inline constexpr double kPauseInterval = 0.08;     // the tick re-sends `paused` at most this often
inline constexpr std::size_t kMaxRequestId = 80;   // bytes of a request `id`

using Messages = std::vector<json::Value>;

// One message to send (a braced list would copy it). Call sites name the result before awaiting:
// g++ 12 mishandles temporaries with destructors inside co_await expressions (braced ones fail to
// compile, others may be destroyed twice).
inline Messages one(json::Value message) {
  Messages out;
  out.push_back(std::move(message));
  return out;
}

// ---- Decoding --------------------------------------------------------------------------------

// Decodes one phone frame into a JSON object. `adoption` allows frames of up to kLargeFrame bytes,
// but only for `profile-adopt`; `binary` marks a binary WebSocket frame, which is always refused.
// Fails with ProtocolError ("Expected a small JSON text frame", "Expected object", "Only
// authenticated profile adoption accepts large messages") or with the strict reader's ValueError.
json::Value decode_frame(std::string_view frame, bool adoption = false, bool binary = false);

// The `id` of a request when it is valid (text of 1 to 80 bytes), else nullptr: a request without a
// valid id is ignored entirely.
const std::string* request_id(const json::Value& message);

// ---- Messages the receiver sends -------------------------------------------------------------
// (`ready`, `paused` and `ack` carry a fresh lease and are made by Session::ack.)

namespace messages {

json::Value layout(std::int64_t revision, json::Value profile);
json::Value profiles_result(std::string_view id, json::Value catalog);
json::Value profiles_error(std::string_view id, std::string_view error);
json::Value chat_result(std::string_view id);  // delivered
json::Value chat_result(std::string_view id, std::string_view error);
// `key` is the raw 32-byte datagram key; it is sent in standard base64 with padding.
json::Value udp_offer(int port, std::string_view key);
json::Value udp_ready();

}  // namespace messages

// ---- Session ---------------------------------------------------------------------------------

class Session {
 public:
  // `clock` is the elapsed clock of leases, deadlines and time-outs; `wall_clock` stamps status().
  Session(GuardedOutput& output, Clock clock = monotonic, bool chat_available = false,
          Clock wall_clock = wall);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Layout hand-over: `active` is the store's active record (an object with `revision`,
  // `profileRevision`, `profile`), or null when no profile is active. Returns the `layout` to send
  // when its revision is above the session's (the session then pauses and awaits `layout-ready`),
  // else nothing.
  Messages activate(const json::Value& active);

  // {connected: true, ready, revision, updatedAt (wall-clock milliseconds)}.
  json::Value status() const;
  // When the last input frame (or the resume) came, on the session's clock.
  double last_input() const { return last_input_; }

  // Stops a running chat delivery, releases the controls (a neutral report, always) and records the
  // output's new generation; `revoke` forgets every lease. Output failures propagate.
  void pause(bool revoke = true);

  // A `ready`, `paused` or `ack` message with the applied sequence and a new lease. Fails with
  // ProtocolError "Input rate exceeded" when kMaxLeases leases are live.
  json::Value ack(std::string_view kind);

  // Handles a non-request message; `udp` marks input that arrived in a datagram. Returns the
  // replies. Fails with ProtocolError (or the State parser's ValueError) on a protocol violation,
  // and with the output's failures; the connection then ends.
  Messages handle(const json::Value& message, bool udp = false);

  // The same as handle() of the frame's decoded object, for a frame read by read_input_frame; the
  // one reply an input frame can have (`ack` or `paused`) comes as its text, as compact_utf8 would
  // write it, and no reply as an empty text.
  std::string input_frame(const InputFrame& frame, bool udp = false);

  // The periodic check, which the server makes at next_tick(). Fails with ProtocolError when the
  // layout was not acknowledged in time or input timed out.
  Messages tick();

  // The earliest clock reading at which tick() can do anything: before it, tick() returns nothing
  // and changes nothing, unless the output is released meanwhile (then the answer is now). Handling
  // a message, a pause or a layout never moves it before the earlier of its former value and
  // now + kInputDeadline, so a tick that never sleeps longer than that misses nothing.
  double next_tick() const;

  // True for a lease the session issued that is still live (`lease` may be null or of any type).
  bool live(const json::Value* lease) const;

  // Read-only views of the protocol state, for the request handlers and for inspection.
  std::int64_t revision() const { return revision_; }
  const json::Value& profile() const { return profile_; }
  bool layout_pending() const { return layout_pending_; }
  bool paused() const { return paused_; }
  bool chat_available() const { return chat_available_; }
  std::int64_t sequence() const { return sequence_; }
  std::int64_t tcp_sequence() const { return tcp_sequence_; }
  std::uint64_t generation() const { return generation_; }
  std::size_t lease_count() const { return lease_count_; }

  // A chat delivery's hold on the protocol: taken by the chat request handler for as long as a
  // delivery runs; while held, applied frames write kNeutralState. Every pause and cancel_chat() set the
  // delivery's `cancel`. (What else the connection keeps for its requests is the server's.)
  void begin_chat(std::shared_ptr<CancelEvent> cancel);
  void end_chat() { chat_busy_ = false; }
  bool chat_busy() const { return chat_busy_; }
  // Stops the running chat delivery, if any (no output change, unlike pause()).
  void cancel_chat();

 private:
  struct Lease {
    std::array<char, 36> text;
    double expiry;
  };

  enum class Reply { none, ack, paused };

  Messages input(const json::Value& message, bool udp, double now);
  bool in_sequence(bool current_revision, bool counter, std::int64_t seq, bool udp);
  Reply admit(const State& state, std::string_view lease, std::int64_t seq, bool udp, double now);
  json::Value ack_at(std::string_view kind, double now);
  std::string ack_text(std::string_view kind, double now);
  const Lease& issue(double now);
  void prune(double now);
  Lease& lease_at(std::size_t i);
  const Lease& lease_at(std::size_t i) const;
  bool live_at(std::string_view lease, double now) const;

  GuardedOutput& output_;
  UuidSource lease_texts_;
  Clock clock_;
  Clock wall_clock_;
  bool chat_available_;

  std::int64_t sequence_ = -1;
  double last_input_;
  double last_pause_ = 0;
  std::int64_t tcp_sequence_ = -1;
  std::array<Lease, kMaxLeases> leases_;  // a ring: lease_count_ from first_lease_ on
  std::size_t first_lease_ = 0;
  std::size_t lease_count_ = 0;
  bool paused_ = true;
  std::uint64_t generation_;
  std::int64_t revision_ = 0;
  json::Value profile_;
  bool layout_pending_ = false;
  double layout_deadline_ = 0;
  bool chat_busy_ = false;
  std::shared_ptr<CancelEvent> chat_cancel_;  // the last delivery's
};

}  // namespace corvane
