#pragma once
#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace pelk {

enum class CallIcon {
  mic, micOff, cam, camOff, flip, screen, screenStop, hangup, phone, minimize, tune, lock, speaker, monitor,
  window, wave, refresh, close, back
};

// Drawn on the icons' 24 x 24 grid scaled into box.
void paintCallIcon(QPainter& p, CallIcon icon, const QRectF& box, const QColor& color);
QIcon callIcon(CallIcon icon, const QColor& color, int px);

// A transparent scroll area with a thin light bar, for the call's dark panels.
QString callScrollStyle();

}  // namespace pelk
