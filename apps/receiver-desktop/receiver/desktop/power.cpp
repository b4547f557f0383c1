/*
 * Ties the watcher to the object's lifetime: construction runs install(), destruction runs
 * close(), and sleep_changed() calls release_.
 */
#include "receiver/desktop/power.hpp"

#include <utility>

namespace corvane {

PowerMonitor::PowerMonitor(std::function<void()> release, QObject* parent)
    : QObject(parent), release_(std::move(release)) {
  install();
}

PowerMonitor::~PowerMonitor() { close(); }

void PowerMonitor::sleep_changed(bool) { release_(); }

}  // namespace corvane
