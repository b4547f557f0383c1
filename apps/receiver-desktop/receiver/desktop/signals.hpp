// The network side's reports to the window.
#pragma once

#include <QObject>
#include <QString>

#include "receiver/base/json.hpp"

Q_DECLARE_METATYPE(corvane::json::Value)

namespace corvane {

// Created and owned on the window's thread, emitted from the network thread. The window connects
// every signal queued, so each arrives on its thread in the order of emission.
class Signals : public QObject {
  Q_OBJECT

 public:
  explicit Signals(QObject* parent = nullptr);

 Q_SIGNALS:
  // The current invitation link, or "" when there is none.
  void invitation(const QString& link);
  // The server's status record with the extra text field `sync`.
  void status(const corvane::json::Value& record);
  // A notice of the cloud publisher.
  void cloud(const QString& text);
  // Something the run chose for the user (another port), shown until the user acts.
  void notice(const QString& text);
  // A run failed, or an operation posted onto the run's loop did.
  void error(const QString& text);
  // A run has ended (after `error`, when it failed).
  void finished();
};

}  // namespace corvane
