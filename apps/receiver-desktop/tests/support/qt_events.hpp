// Waiting in the window's thread: queued signals, timers and repaints keep being delivered.
#pragma once

#include <functional>

#include <QCoreApplication>
#include <QThread>

namespace corvane::testing {

// Delivers Qt events until `ready()` holds or `seconds` have passed; returns ready().
inline bool eventually_qt(const std::function<bool()>& ready, double seconds = 10) {
  for (int i = 0; i < seconds * 100; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (ready()) return true;
    QThread::msleep(10);
  }
  return ready();
}

}  // namespace corvane::testing
