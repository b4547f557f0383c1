#include "receiver/app/run_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "receiver/base/failures.hpp"
#include "receiver/base/thread_name.hpp"
#include "receiver/cloud/cloud_pairing.hpp"
#include "receiver/link/server.hpp"

namespace corvane {

namespace asio = boost::asio;

// What the network thread shares with its owner. The thread keeps it by shared ownership, so it
// stays valid for a thread that was let go.
struct RunThread::State {
  mutable std::mutex mutex;
  std::condition_variable ended;
  RunReports reports;                 // under mutex; emptied when the owner lets go
  std::shared_ptr<RunHandle> handle;  // under mutex: the attached run's, until the thread ends
  bool stop_requested = false;        // under mutex
  bool alive = false;                 // under mutex

  // Calls one report under the lock, so that its receiver cannot be muted and go meanwhile.
  template <class Member, class... A>
  void report(Member member, const A&... values) {
    std::lock_guard lock(mutex);
    if (reports.*member) (reports.*member)(values...);
  }
  void mute() {
    std::lock_guard lock(mutex);
    reports = {};
  }
};

RunThread::RunThread(Args& args, RunReports reports, Perform perform)
    : args_(args), perform_(std::move(perform)), state_(std::make_shared<State>()) {
  state_->reports = std::move(reports);
}

RunThread::~RunThread() {
  state_->mute();
  stop();
  if (thread_.joinable()) thread_.join();
}

RunThread::Perform RunThread::default_perform() {
  return [](const Args& args, WindowHooks& hooks) { run(args, hooks); };
}

void RunThread::start() {
  if (alive()) return;
  if (thread_.joinable()) thread_.join();  // the last run has ended; only its last steps remain
  {
    std::lock_guard lock(state_->mutex);
    state_->stop_requested = false;
    state_->alive = true;
  }
  try {
    thread_ = std::thread(
        [state = state_, perform = perform_, copy = args_] { network_main(state, perform, copy); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(state_->mutex);
      state_->alive = false;
    }
    state_->report(&RunReports::error, std::string(e.what()));
    state_->report(&RunReports::finished);
  }
}

bool RunThread::alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

void RunThread::network_main(const std::shared_ptr<State>& state, const Perform& perform, const Args& copy) {
  name_this_thread("corvane-network");
  WindowHooks hooks;
  hooks.invitation = [&state](const std::string& link) { state->report(&RunReports::invitation, link); };
  // Four records a second; only one that shows something new is reported.
  hooks.status = [&state, last = json::Value()](const json::Value& record) mutable {
    json::Value shown = record;
    if (shown.is_object()) shown.as_object().erase("updatedAt");
    if (shown == last) return;
    last = shown;
    state->report(&RunReports::status, record);
  };
  hooks.notice = [&state](const std::string& text) { state->report(&RunReports::notice, text); };
  hooks.cloud = [&state](const std::string& text) { state->report(&RunReports::cloud, text); };
  hooks.attach = [&state](std::shared_ptr<RunHandle> handle) {
    std::lock_guard lock(state->mutex);
    state->handle = std::move(handle);
    if (state->stop_requested) state->handle->stop();  // on the loop thread: at once
  };
  try {
    perform(copy, hooks);
  } catch (const std::exception& e) {  // every failure family; the window shows the text
    state->report(&RunReports::error, std::string(e.what()));
  } catch (...) {  // the thread's outermost frame
    state->report(&RunReports::error, std::string("The receiver stopped after an unknown failure."));
  }
  {
    std::lock_guard lock(state->mutex);
    state->handle.reset();
    state->alive = false;
  }
  state->ended.notify_all();
  state->report(&RunReports::finished);
}

std::shared_ptr<RunHandle> RunThread::handle() const {
  std::lock_guard lock(state_->mutex);
  return state_->handle;
}

void RunThread::command(RunHandle::Operation operation) {
  const std::shared_ptr<RunHandle> target = handle();
  if (!target) return;
  target->post(std::move(operation),
               [state = state_] { state->report(&RunReports::error, std::string(kActionFailed)); });
}

void RunThread::disconnect() {
  command([](ReceiverServer& server, CloudPairing*) { return server.reset_pairing(); });
}

void RunThread::disconnect_peer() {
  command([](ReceiverServer& server, CloudPairing*) { return server.disconnect_peer(); });
}

namespace {

constexpr const char* kNoPublisher = "ChatGPT pairing is not available in this receiver.";

}  // namespace

// The publisher's start returns at once (sign-in and sharing go on as its tasks and report on the
// cloud line); its stop is awaited. The report goes through the state, which the thread keeps.
void RunThread::share() {
  command([state = state_](ReceiverServer&, CloudPairing* cloud) -> asio::awaitable<void> {
    if (cloud) {
      cloud->start();
    } else {
      state->report(&RunReports::cloud, std::string(kNoPublisher));
    }
    co_return;
  });
}

void RunThread::unshare() {
  command([state = state_](ReceiverServer&, CloudPairing* cloud) -> asio::awaitable<void> {
    if (cloud) {
      co_await cloud->stop();
    } else {
      state->report(&RunReports::cloud, std::string(kNoPublisher));
    }
  });
}

void RunThread::sync(std::vector<std::filesystem::path> roots) {
  command([roots = std::move(roots)](ReceiverServer& server, CloudPairing*) {
    return server.configure_sync(roots);
  });
}

void RunThread::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop_requested = true;
  if (state_->handle) state_->handle->stop();
}

namespace {

// On the loop thread, which owns the session.
asio::awaitable<void> cancel_chat(ReceiverServer& server, CloudPairing*) {
  const std::shared_ptr<Session>& session = server.session();
  if (session) session->cancel_chat();
  co_return;
}

}  // namespace

void RunThread::pause_for_sleep() {
  const std::shared_ptr<RunHandle> target = handle();
  if (!target) return;
  // The guarded output serialises its writers, so this thread may release it directly; when that
  // fails, the disconnect below still goes out.
  absorb("the release before sleep", [&] { target->release_output(); });
  // The phone's chat delivery is cancelled first.
  target->post(cancel_chat, nullptr);
  disconnect_peer();
}

bool RunThread::with_output(const std::function<void(GuardedOutput&)>& inspect) {
  const std::shared_ptr<RunHandle> target = handle();
  return target && target->with_output(inspect);
}

bool RunThread::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, limit, [this] { return !state_->alive; });
}

bool RunThread::shutdown(std::chrono::milliseconds limit) {
  stop();
  if (wait(limit)) {
    if (thread_.joinable()) thread_.join();
    return true;
  }
  // The caller may destroy what the reports reach as soon as this returns.
  state_->mute();
  thread_.detach();
  return false;
}

}  // namespace corvane
