// The window's middle while a phone is connected: which phone, since when, whether its input
// arrives, and a way to disconnect it or to forget it.
#pragma once

#include <QDateTime>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace corvane {

class ConnectedView : public QWidget {
  Q_OBJECT

 public:
  explicit ConnectedView(QWidget* parent = nullptr);

  // `phone`: the phone's id; `ready`: the controls are live; `input`: frames arrive now;
  // `test_mode`: no controller exists (--dry-run).
  void show_phone(const QString& phone, const QDateTime& since, bool ready, bool input, bool test_mode);

 Q_SIGNALS:
  void disconnect_requested();
  void forget_requested();

 private:
  QLabel* phone_ = nullptr;
  QLabel* since_ = nullptr;
  QLabel* input_ = nullptr;
};

// A short form of a phone id for people: the first 8 characters, then "…" when there are more.
QString short_phone_id(const QString& id);

}  // namespace corvane
