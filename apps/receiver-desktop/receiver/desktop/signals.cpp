#include "receiver/desktop/signals.hpp"

namespace corvane {

Signals::Signals(QObject* parent) : QObject(parent) {
  // Queued deliveries copy their arguments through the meta-type system.
  qRegisterMetaType<json::Value>();
}

}  // namespace corvane
