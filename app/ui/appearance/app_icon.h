#pragma once
#include <QByteArray>
#include <QString>

#include "appearance/appearance.h"

namespace pelk {

// The style's icon as a 256 × 256 PNG: a gradient disc with a ring and a dot.
QByteArray renderAppIcon(AppIconStyle style);
// An icon file holding one 256 × 256 PNG.
QByteArray icoFromPng(const QByteArray& png);

}  // namespace pelk
