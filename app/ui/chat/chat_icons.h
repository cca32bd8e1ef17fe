#pragma once
#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace pelk {

// The line icons of the conversation page, drawn with the painter.
enum class ChatIcon {
  back, search, phone, video, dots, close, reply, copy, forward, bookmark, checkCircle, checkFilled,
  circle, pencil, refresh, bin, folder, doubleTick, chevronDown, shield, hourglass, clockLock, upload,
  download, speaker, speakerOff, wallpaper, lock, file
};

void paintChatIcon(QPainter& p, ChatIcon icon, const QRectF& box, const QColor& color);
// An icon of side px logical pixels for buttons, sharp at the given device pixel ratio.
QIcon chatIcon(ChatIcon icon, const QColor& color, int px, double dpr = 2.0);

}  // namespace pelk
