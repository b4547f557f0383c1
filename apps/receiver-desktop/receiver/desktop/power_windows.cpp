/*
 * Turns Windows power broadcasts into calls of the release action. install() gives a filter its
 * own copy of the action and registers it with the application, whose native messages then pass
 * through it until close() takes it out.
 */
#include <windows.h>

#include <QByteArray>
#include <QCoreApplication>

#include "receiver/desktop/power.hpp"

namespace corvane {

namespace {

static_assert(WM_POWERBROADCAST == 0x218 && PBT_APMSUSPEND == 0x4 && PBT_APMRESUMESUSPEND == 0x7 &&
              PBT_APMRESUMEAUTOMATIC == 0x12);

// Sees every native message of the application and never consumes one.
class WindowsEvents : public QAbstractNativeEventFilter {
 public:
  explicit WindowsEvents(std::function<void()> release) : release_(std::move(release)) {}

  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override {
    if (result) *result = 0;
    if ((event_type != "windows_generic_MSG" && event_type != "windows_dispatcher_MSG") || !message) return false;
    const MSG& msg = *static_cast<const MSG*>(message);
    if (msg.message != WM_POWERBROADCAST) return false;
    // One wake-up can bring both resume messages, so the action has to tolerate being called twice
    // in a row.
    if (msg.wParam == PBT_APMSUSPEND || msg.wParam == PBT_APMRESUMESUSPEND || msg.wParam == PBT_APMRESUMEAUTOMATIC) {
      release_();
    }
    return false;
  }

 private:
  std::function<void()> release_;
};

}  // namespace

void PowerMonitor::install() {
  filter_ = std::make_unique<WindowsEvents>(release_);
  if (QCoreApplication* app = QCoreApplication::instance()) app->installNativeEventFilter(filter_.get());
}

void PowerMonitor::close() {
  if (!filter_) return;
  // The application keeps a bare pointer to the filter, so it is unregistered before reset() frees
  // it.
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(filter_.get());
  filter_.reset();
}

}  // namespace corvane
