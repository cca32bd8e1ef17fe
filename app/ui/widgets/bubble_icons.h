#pragma once
#include <QColor>
#include <QPainter>
#include <QRectF>

namespace pelk {

// Line icons of the message rows, drawn with the painter into a square box.
enum class BubbleIcon { tick, doubleTick, clock, error, arrowOut, arrowIn, camera, phone, addReaction, backspace, search };

void paintBubbleIcon(QPainter& p, BubbleIcon icon, const QRectF& box, const QColor& color);

}  // namespace pelk
