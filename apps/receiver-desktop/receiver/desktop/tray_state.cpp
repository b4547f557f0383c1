#include "receiver/desktop/tray_state.hpp"

#include <QColor>
#include <QPainter>
#include <QPixmap>

namespace corvane {

QIcon tray_icon(const QIcon& base, TrayLook look) {
  if (look == TrayLook::waiting) return base;
  const QColor mark = look == TrayLook::connected ? QColor(0x2e, 0xa0, 0x43)
                      : look == TrayLook::test_mode ? QColor(0xe0, 0x9b, 0x00)
                                                    : QColor(0xd0, 0x30, 0x30);
  QIcon icon;
  for (int side : {16, 22, 32, 48, 64}) {
    QPixmap pixmap = base.pixmap(side, side);
    if (pixmap.isNull()) pixmap = QPixmap(side, side), pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const int dot = side / 2;
    painter.setPen(QPen(Qt::white, side / 16.0 + 1));
    painter.setBrush(mark);
    painter.drawEllipse(side - dot - 1, side - dot - 1, dot, dot);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QString tray_tooltip(TrayLook look, const QString& detail) {
  QString state;
  switch (look) {
    case TrayLook::waiting:
      state = QStringLiteral("Waiting for a phone to pair");
      break;
    case TrayLook::connected:
      state = QStringLiteral("Phone connected");
      break;
    case TrayLook::test_mode:
      state = QStringLiteral("Test mode: no controller");
      break;
    case TrayLook::error:
      state = QStringLiteral("Not running");
      break;
  }
  if (!detail.isEmpty()) state += QStringLiteral(": ") + detail;
  return QStringLiteral("Corvane Receiver\n") + state;
}

}  // namespace corvane
