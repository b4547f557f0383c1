// The server's refresh loop: every kRefreshInterval seconds it renews an expired invitation, has the
// ConsolePort follower poll, follows the profile store's active record to the phone, writes the
// status record and keeps the pairing image in step. A failure ends that pass only.
#include "receiver/base/failures.hpp"
#include "receiver/link/message_fields.hpp"
#include "receiver/link/server.hpp"

namespace corvane {

namespace asio = boost::asio;
using fields::record_revision;
using json::Value;

asio::awaitable<void> ReceiverServer::refresh_loop() {
  for (std::uint64_t pass = 1;; ++pass) {
    // A failure ends the pass only (a closed connection, a send time-out, a broken store.json, a
    // pairing image that cannot be rendered): the next pass writes the status again.
    if (auto failure = co_await absorb_async("refresh", refresh_pass(pass))) last_refresh_error_ = *failure;
    co_await loop::sleep(kRefreshInterval);  // cancellation ends the loop here
  }
}

asio::awaitable<void> ReceiverServer::refresh_pass(std::uint64_t pass) {
  if (!peer_ && wall_() > static_cast<double>(invitation_.expires)) renew();
  if ((pass % kSyncPollEvery == 0 || sync_->due()) && sync_->enabled()) {
    auto poll = [sync = sync_] { sync->poll(false); };
    co_await work(std::move(poll));
  }
  // The first pass publishes the image at once, so the local agent has the code right after start.
  const bool image = pass % kPairingImageEvery == 1;
  // Mostly the store has no newer active record: then the store check, the status and the image
  // are one job, one round trip to the worker. The status is taken before the check, which is
  // right exactly when the check finds nothing to hand over; when it does, that job writes nothing
  // and the steps run one by one, the status after the hand-over.
  Value status = session_ ? session_->status() : disconnected_status();
  PassJob job{this, record_revision(active_), active_.is_null(), status, image, current_invitation_,
              invitation_.expires};
  const StoreCheck check = co_await work(std::move(job));
  if (check.written) {
    report_status(std::move(status));
    co_return;
  }
  co_await follow_store(*check.store);
  co_await publish_status();
  if (image) co_await publish_pairing_image();
}

ReceiverServer::StoreCheck ReceiverServer::PassJob::operator()() const {
  StoreCheck check{server->profiles_->read_shared(), false};
  if (newer(*check.store)) return check;
  server->profiles_->write_status(status);
  if (image) server->pairing_image_.publish(link, expires);
  check.written = true;
  return check;
}

bool ReceiverServer::PassJob::newer(const Value& store) const {
  const Value* active = store.find("active");
  return active != nullptr && !active->is_null() && (none_seen || record_revision(*active) > seen);
}

// A higher activation revision in the store becomes the phone's next layout. Only the active record
// is needed here, so the pass makes no catalogue (a large one costs milliseconds).
asio::awaitable<void> ReceiverServer::follow_store(const Value& store) {
  const Value active = ProfileStore::active_record(store);
  if (active.is_null() || (!active_.is_null() && record_revision(active) <= record_revision(active_))) co_return;
  active_ = active;
  if (!peer_ || !session_) co_return;
  auto connection = peer_;
  Messages layout;
  // The release before the hand-over can fail: the output is gone, and like any output failure
  // that ends the connection, but not the refresh loop.
  if (auto failure = absorb("layout hand-over", [&] { layout = session_->activate(active_); })) {
    last_refresh_error_ = *failure;
    co_await connection->close(ws::kPolicy);
    co_return;
  }
  co_await send(*connection, layout);
}

asio::awaitable<void> ReceiverServer::publish_status() {
  Value status = session_ ? session_->status() : disconnected_status();
  auto write = [this, status] { profiles_->write_status(status); };
  co_await work(std::move(write));
  report_status(std::move(status));
}

void ReceiverServer::report_status(Value status) {
  if (!on_status) return;
  // What only the window and the terminal show: the remembered phone and whether input arrives.
  json::Object& shown = status.as_object();
  shown.set("sync", sync_->detail());
  shown.set("phone", remembered_phone_);
  shown.set("input", session_ != nullptr && clock_() - session_->last_input() < kInputShown);
  on_status(status);
}

asio::awaitable<void> ReceiverServer::publish_pairing_image() {
  auto publish = [this, link = current_invitation_, expires = invitation_.expires] {
    pairing_image_.publish(link, expires);
  };
  co_await work(std::move(publish));
}

}  // namespace corvane
