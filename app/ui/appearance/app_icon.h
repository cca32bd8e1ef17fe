#pragma once
#include <QByteArray>
#include <QString>

#include "appearance/appearance.h"

namespace pelk {

// The style's icon as a 256 × 256 PNG: a gradient disc with a ring and a dot.
QByteArray renderAppIcon(AppIconStyle style);
// An icon file holding one 256 × 256 PNG.
QByteArray icoFromPng(const QByteArray& png);
// Makes the style the window and tray icon. Night restores the built-in icon; any other style is
// drawn again into `folder`/icons/pelk-<name>.ico (the application data folder when empty).
// Never throws: failures are logged and the icon stays as it was.
void applyAppIcon(AppIconStyle style, const QString& folder = {});

}  // namespace pelk
