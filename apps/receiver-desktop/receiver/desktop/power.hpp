// Suspend detection for the windowed mode: calls a release action when the computer is about to
// sleep and again when it has woken up. On Linux the login manager's PrepareForSleep signal on the
// system bus, on Windows the power broadcasts of the native event loop; elsewhere nothing.
//
// Without a reachable system bus, or when the subscription is refused, the monitor stays silent:
// the guarded output's deadline remains the only guard. Everything runs on the window's thread.
#pragma once

#include <functional>
#include <memory>

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace corvane {

class PowerMonitor : public QObject {
  Q_OBJECT

 public:
  // Installs this system's watcher; `parent` is the main window.
  PowerMonitor(std::function<void()> release, QObject* parent);
  ~PowerMonitor() override;

  // Removes the Windows event filter from the application (if both still exist); idempotent.
  void close();

 public Q_SLOTS:
  // Before sleep (true) and after resume (false) alike: the release action.
  void sleep_changed(bool sleeping);

 private:
  void install();

  std::function<void()> release_;
  std::unique_ptr<QAbstractNativeEventFilter> filter_;  // Windows only, until close()
};

}  // namespace corvane
