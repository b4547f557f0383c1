#include "receiver/desktop/connected_view.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane {

namespace {

QLabel* line(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

QString short_phone_id(const QString& id) { return id.size() > 8 ? id.left(8) + QStringLiteral("…") : id; }

ConnectedView::ConnectedView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("connected_view"));
  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  phone_ = line("connected_phone", this);
  QFont big = phone_->font();
  big.setPointSize(16);
  big.setBold(true);
  phone_->setFont(big);
  column->addWidget(phone_);
  since_ = line("connected_since", this);
  column->addWidget(since_);
  input_ = line("connected_input", this);
  column->addWidget(input_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* disconnect = new QPushButton(QStringLiteral("Disconnect"), this);
  disconnect->setObjectName(QStringLiteral("disconnect_phone"));
  disconnect->setToolTip(QStringLiteral("Ends the connection; the phone stays remembered and can reconnect"));
  connect(disconnect, &QPushButton::clicked, this, &ConnectedView::disconnect_requested);
  auto* forget = new QPushButton(QStringLiteral("Forget this phone…"), this);
  forget->setObjectName(QStringLiteral("forget_phone"));
  connect(forget, &QPushButton::clicked, this, &ConnectedView::forget_requested);
  buttons->addWidget(disconnect);
  buttons->addWidget(forget);
  buttons->addStretch(1);
  column->addLayout(buttons);
  column->addStretch(1);
}

void ConnectedView::show_phone(const QString& phone, const QDateTime& since, bool ready, bool input,
                               bool test_mode) {
  phone_->setText(QStringLiteral("Phone ") + short_phone_id(phone) + QStringLiteral(" connected"));
  phone_->setToolTip(phone);
  since_->setText(QStringLiteral("Since ") + since.toString(QStringLiteral("HH:mm")));
  QString state;
  if (!ready) {
    state = QStringLiteral("Controls paused: the phone sends no input right now");
  } else if (input) {
    state = QStringLiteral("Input arriving");
  } else {
    state = QStringLiteral("Connected, no input in the last second");
  }
  if (test_mode) state += QStringLiteral(" · test mode: no controller, no game sees it");
  input_->setText(state);
}

}  // namespace corvane
