#pragma once
#include <QColor>
#include <QPixmap>

namespace pelk {

// Small line icons drawn with the painter (no icon font is needed).
enum class IconKind { at, person, lock, lockReset, mail, eye, eyeOff, devices, info, chat, close };

// A pixmap of side `px` device-independent pixels at the given device pixel ratio.
QPixmap drawIcon(IconKind kind, const QColor& color, int px, double dpr = 1.0);

}  // namespace pelk
