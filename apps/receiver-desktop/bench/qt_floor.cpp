// The floor of the windowed receiver's memory: a bare Qt program that builds the pairing window's
// widget tree (the same widget kinds, texts, fonts, window icon, a QR-sized pixmap and the tray icon
// with its menu) without the receiver's core, shows it and idles. Built a second time without Qt
// (QT_FLOOR_BARE, `qt_floor_bare`) it only idles: the two programs' difference is Qt's own share,
// its libraries' loading included.
//
//   qt_floor ICON_PNG     qt_floor_bare     both run until a signal ends them
#include <unistd.h>

#include <cstdio>

#ifdef QT_FLOOR_BARE

int main() {
  for (;;) pause();
}

#else

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace {

QLabel* label(const char* content, QWidget* parent, bool wrap = true) {
  auto* l = new QLabel(QString::fromUtf8(content), parent);
  l->setWordWrap(wrap);
  return l;
}

QLabel* bold(QLabel* l, int points) {
  QFont font = l->font();
  font.setPointSize(points);
  font.setBold(true);
  l->setFont(font);
  return l;
}

QHBoxLayout* buttons(std::initializer_list<const char*> captions, QWidget* parent) {
  auto* row = new QHBoxLayout();
  for (const char* caption : captions) row->addWidget(new QPushButton(QString::fromUtf8(caption), parent));
  return row;
}

// A QR code's shape at the window's size: 41 modules a side (the invitation's version), scaled by
// nearest neighbour to 320 pixels as the window shows it.
QPixmap code_image() {
  QImage modules(41, 41, QImage::Format_Mono);
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) modules.setPixel(x, y, ((x * 7 + y * 13) % 5) < 2 ? 1 : 0);
  return QPixmap::fromImage(modules).scaled(320, 320, Qt::KeepAspectRatio, Qt::FastTransformation);
}

QWidget* stage(QWidget* parent) {
  auto* stack = new QStackedWidget(parent);
  auto* qr = new QLabel(stack);
  qr->setAlignment(Qt::AlignCenter);
  qr->setMinimumSize(300, 300);
  qr->setPixmap(code_image());
  stack->addWidget(qr);

  auto* connected = new QWidget(stack);
  auto* connected_column = new QVBoxLayout(connected);
  connected_column->addWidget(bold(label("Phone 01234567… connected", connected), 16));
  connected_column->addWidget(label("Since 12:00", connected));
  connected_column->addWidget(label("Input arriving", connected));
  connected_column->addLayout(buttons({"Disconnect", "Forget this phone…"}, connected));
  stack->addWidget(connected);

  auto* failure = new QWidget(stack);
  auto* failure_column = new QVBoxLayout(failure);
  failure_column->addWidget(label("", failure));
  failure_column->addWidget(new QPushButton(QStringLiteral("Try again"), failure));
  stack->addWidget(failure);
  return stack;
}

QWidget* column(QWidget* parent) {
  auto* central = new QWidget(parent);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  QLabel* banner = label(
      "Test mode (--dry-run): the phone pairs and sends input, but no controller exists and no "
      "game sees it.",
      central);
  banner->setStyleSheet(
      QStringLiteral("background:#fff3cd; color:#664d03; border:1px solid #e0b000;"
                     "border-radius:4px; padding:6px;"));
  column->addWidget(banner);
  column->addWidget(bold(label("Pair your phone", central, false), 22));
  column->addWidget(
      label("Open Corvane on your phone and scan this code.\nKeep both devices on the same Wi-Fi.", central));
  column->addWidget(label("Test mode · ready to pair · code expires in two minutes", central));
  column->addWidget(new QPushButton(QStringLiteral("Gamepad driver setup…"), central));
  column->addWidget(stage(central), 1);
  column->addLayout(buttons({"Copy pairing link", "Forget phone and pair again…"}, central));
  column->addWidget(label("ChatGPT pairing is off", central));
  column->addLayout(buttons({"Pair through ChatGPT…", "Stop sharing"}, central));
  column->addWidget(label("ConsolePort sync off", central));
  auto* sync = new QHBoxLayout();
  sync->addWidget(new QCheckBox(QStringLiteral("Sync ConsolePort after /reload"), central));
  sync->addWidget(new QPushButton(QStringLiteral("Choose WoW folder…"), central));
  column->addLayout(sync);
  auto* address_row = new QHBoxLayout();
  address_row->addWidget(label("Wi-Fi address", central, false));
  auto* address = new QComboBox(central);
  address->setEditable(true);
  address->addItem(QStringLiteral("10.77.0.1"));
  address_row->addWidget(address, 1);
  address_row->addWidget(new QPushButton(QStringLiteral("Restart here"), central));
  column->addLayout(address_row);
  column->addWidget(new QCheckBox(QStringLiteral("Start when I sign in"), central));
  return central;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qt_floor ICON_PNG\n");
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Corvane Receiver"));
  window.setWindowIcon(QIcon(QString::fromLocal8Bit(argv[1])));
  window.resize(520, 720);
  auto* scroll = new QScrollArea(&window);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(column(&window));
  window.setCentralWidget(scroll);

  QSystemTrayIcon tray(window.windowIcon());
  tray.setToolTip(QStringLiteral("Corvane Receiver"));
  QMenu menu;
  for (const char* item : {"Pair phone…", "Pair through ChatGPT…", "Stop ChatGPT sharing",
                           "Forget phone and pair again…", "Quit Corvane Receiver"})
    menu.addAction(QString::fromUtf8(item));
  tray.setContextMenu(&menu);
  tray.show();
  window.show();
  return QApplication::exec();
}

#endif
