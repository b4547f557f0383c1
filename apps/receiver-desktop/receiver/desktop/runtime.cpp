#include "receiver/desktop/runtime.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "receiver/base/errors.hpp"
#include "receiver/base/failures.hpp"
#include "receiver/base/loop.hpp"
#include "receiver/base/thread_name.hpp"
#include "receiver/desktop/share.hpp"
#include "receiver/link/server.hpp"
#include "receiver/link/task_group.hpp"
#include "receiver/output/output.hpp"

namespace corvane {

namespace asio = boost::asio;

Runtime::Runtime(Args& shared_args) : args(shared_args) {}

Runtime::~Runtime() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Runtime::start() {
  if (alive_) return;
  if (thread_.joinable()) thread_.join();  // the last run has ended; only its last steps remain
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = false;
  }
  alive_ = true;
  try {
    thread_ = std::thread([this, copy = args] { network_main(copy); });
  } catch (const std::system_error& e) {
    alive_ = false;
    Q_EMIT events.error(QString::fromStdString(e.what()));
    Q_EMIT events.finished();
  }
}

void Runtime::network_main(Args copy) {
  name_this_thread("corvane-network");
  WindowHooks hooks;
  hooks.invitation = [this](const std::string& link) { Q_EMIT events.invitation(QString::fromStdString(link)); };
  // Four records a second; only one that shows something new reaches the window's thread.
  hooks.status = [this, last = json::Value()](const json::Value& record) mutable {
    json::Value shown = record;
    if (shown.is_object()) shown.as_object().erase("updatedAt");
    if (shown == last) return;
    last = shown;
    Q_EMIT events.status(record);
  };
  hooks.notice = [this](const std::string& text) { Q_EMIT events.notice(QString::fromStdString(text)); };
  hooks.cloud = [this](const std::string& text) { Q_EMIT events.cloud(QString::fromStdString(text)); };
  hooks.attach = [this](asio::io_context& loop, ReceiverServer& server, loop::Event& stop, CloudPairing* cloud) {
    attach(loop, server, stop, cloud);
  };
  hooks.detach = [this] { return detach(); };
  try {
    run(copy, hooks);
  } catch (const std::exception& e) {  // every failure family; the window shows the text
    Q_EMIT events.error(QString::fromStdString(e.what()));
  } catch (...) {  // the thread's outermost frame
    Q_EMIT events.error(QStringLiteral("The receiver stopped after an unknown failure."));
  }
  {
    std::lock_guard lock(mutex_);
    attached_.reset();
    ++generation_;
    alive_ = false;
  }
  ended_.notify_all();
  Q_EMIT events.finished();
}

void Runtime::attach(asio::io_context& loop, ReceiverServer& server, loop::Event& stop, CloudPairing* cloud) {
  tasks_ = std::make_unique<TaskGroup>(loop.get_executor());
  std::lock_guard lock(mutex_);
  attached_ = Attached{&loop, &server, &stop, cloud};
  ++generation_;
  if (stop_requested_) stop.set();  // on the loop thread already
}

asio::awaitable<void> Runtime::detach() {
  {
    std::lock_guard lock(mutex_);
    attached_.reset();
    ++generation_;
  }
  if (!tasks_) co_return;
  detaching_ = true;
  tasks_->cancel();
  co_await tasks_->wait();
  tasks_.reset();
  detaching_ = false;
}

void Runtime::post_locked(std::function<void(const Attached&)> step) {
  asio::post(*attached_->loop, [this, generation = generation_, step = std::move(step)] {
    Attached target{};
    {
      std::lock_guard lock(mutex_);
      // Detached since (the run is releasing) or another run by now: the step is dropped.
      if (!attached_ || generation_ != generation) return;
      target = *attached_;
    }
    step(target);
  });
}

void Runtime::command(Operation operation) {
  std::lock_guard lock(mutex_);
  if (!attached_) return;
  post_locked([this, operation = std::move(operation)](const Attached& target) {
    tasks_->collect();  // forgets the ended ones; perform() never fails
    tasks_->spawn(perform(operation, target));
  });
}

asio::awaitable<void> Runtime::perform(Operation operation, Attached target) {
  bool failed = false;
  try {
    asio::awaitable<void> work = operation(*target.server, target.cloud);
    co_await std::move(work);
  } catch (const std::exception&) {  // whatever the failure, the user's action did not happen
    failed = true;
  }
  // An operation cut short because the run is releasing is no failure of the user's action.
  if (failed && !detaching_) Q_EMIT events.error(QString::fromUtf8(kActionFailed));
}

void Runtime::disconnect() {
  command([](ReceiverServer& server, CloudPairing*) { return server.reset_pairing(); });
}

void Runtime::disconnect_peer() {
  command([](ReceiverServer& server, CloudPairing*) { return server.disconnect_peer(); });
}

void Runtime::share() { command(sharing(true, events)); }

void Runtime::unshare() { command(sharing(false, events)); }

void Runtime::sync(std::vector<std::filesystem::path> roots) {
  command([roots = std::move(roots)](ReceiverServer& server, CloudPairing*) { return server.configure_sync(roots); });
}

void Runtime::stop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  if (attached_) post_locked([](const Attached& target) { target.stop->set(); });
}

void Runtime::pause_for_sleep() {
  {
    std::lock_guard lock(mutex_);
    if (!attached_) return;
    // The guarded output serialises its writers, so this thread may release it directly.
    // A failed release is absorbed: the disconnect below still goes out.
    absorb("release before sleep", [this] { attached_->server->output().release(); });
    // The session belongs to the loop thread: its chat delivery is cancelled there, first.
    post_locked([](const Attached& target) {
      const std::shared_ptr<Session>& session = target.server->session();
      if (session) session->cancel_chat();
    });
  }
  disconnect_peer();
}

bool Runtime::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [this] { return !alive_.load(); });
}

bool Runtime::shutdown(std::chrono::milliseconds limit) {
  stop();
  if (!wait(limit)) {
    thread_.detach();
    return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

bool Runtime::with_output(const std::function<void(GuardedOutput&)>& inspect) {
  std::lock_guard lock(mutex_);
  if (!attached_) return false;
  inspect(attached_->server->output());
  return true;
}

}  // namespace corvane
