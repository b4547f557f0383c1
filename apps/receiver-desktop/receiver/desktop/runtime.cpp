#include "receiver/desktop/runtime.hpp"

#include <string>

namespace corvane {

namespace {

QString text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

RunReports signalled(Signals& events) {
  RunReports reports;
  reports.invitation = [&events](const std::string& link) { Q_EMIT events.invitation(text(link)); };
  reports.status = [&events](const json::Value& record) { Q_EMIT events.status(record); };
  reports.cloud = [&events](const std::string& notice) { Q_EMIT events.cloud(text(notice)); };
  reports.notice = [&events](const std::string& notice) { Q_EMIT events.notice(text(notice)); };
  reports.error = [&events](const std::string& failure) { Q_EMIT events.error(text(failure)); };
  reports.finished = [&events] { Q_EMIT events.finished(); };
  return reports;
}

}  // namespace

Runtime::Runtime(Args& shared_args) : args(shared_args), thread_(shared_args, signalled(events)) {}

}  // namespace corvane
