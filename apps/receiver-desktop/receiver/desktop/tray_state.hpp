// What the tray shows of the receiver's state: an icon with a coloured mark and a tool tip.
#pragma once

#include <QIcon>
#include <QString>

namespace corvane {

enum class TrayLook { waiting, connected, test_mode, error };

// The base icon with a mark in the corner: none while waiting, green for a phone, amber for test
// mode, red for a failure.
QIcon tray_icon(const QIcon& base, TrayLook look);

// "Corvane Receiver" and, on a second line, what the state means (with `detail`, when given).
QString tray_tooltip(TrayLook look, const QString& detail = {});

}  // namespace corvane
