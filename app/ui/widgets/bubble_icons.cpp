/*
 * Draws a small line icon into a box by one of two routes. Five kinds are handed to the shared
 * icon set and return at once; the rest are drawn here by hand, in the units of an IconGrid built
 * over the box. The first switch therefore has to let the hand-drawn kinds fall through to the
 * second.
 */
#include "widgets/bubble_icons.h"

#include <QPainterPath>

#include "widgets/icons.h"

namespace pelk {

void paintBubbleIcon(QPainter& p, BubbleIcon icon, const QRectF& box, const QColor& color) {
  // Shapes the interface already has come from its icon set.
  switch (icon) {
    case BubbleIcon::tick: return paintIcon(p, IconKind::tick, box, color);
    case BubbleIcon::doubleTick: return paintIcon(p, IconKind::doubleTick, box, color);
    case BubbleIcon::clock: return paintIcon(p, IconKind::clock, box, color);
    case BubbleIcon::phone: return paintIcon(p, IconKind::phone, box, color);
    case BubbleIcon::search: return paintIcon(p, IconKind::search, box, color);
    default: break;
  }
  // The fixed coordinates below are grid units, not pixels, and the centre of the drawing is (12,
  // 12). Most cases set no pen or brush of their own, so the grid has to be built before them.
  const IconGrid grid(p, box, color);
  switch (icon) {
    case BubbleIcon::error:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 12), 10, 10);
      p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(12, 7), QPointF(12, 13));
      p.drawPoint(QPointF(12, 17));
      break;
    case BubbleIcon::arrowOut:
      p.drawLine(QPointF(6, 18), QPointF(18, 6));
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(18, 6), QPointF(18, 15)}));
      break;
    case BubbleIcon::arrowIn:
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      p.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(6, 18), QPointF(15, 18)}));
      break;
    case BubbleIcon::camera:
      p.drawRoundedRect(QRectF(2.5, 6.5, 13, 11), 2.5, 2.5);
      // The lens meets the body at x = 15.5, which is the body's left edge 2.5 plus its width 13.
      p.drawPolygon(QPolygonF({QPointF(15.5, 10.5), QPointF(21.5, 7), QPointF(21.5, 17), QPointF(15.5, 13.5)}));
      break;
    case BubbleIcon::addReaction:
      p.drawEllipse(QPointF(11, 13), 8, 8);
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so
      // this runs from 200 to 340 degrees: the lower part of the ellipse, a smile.
      p.drawArc(QRectF(7, 11, 8, 6), 200 * 16, 140 * 16);
      p.drawPoint(QPointF(8.5, 11));
      p.drawPoint(QPointF(13.5, 11));
      p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(20, 2), QPointF(20, 8));
      p.drawLine(QPointF(17, 5), QPointF(23, 5));
      break;
    case BubbleIcon::backspace:
      p.drawPolygon(QPolygonF({QPointF(8, 5), QPointF(21, 5), QPointF(21, 19), QPointF(8, 19), QPointF(2, 12)}));
      p.drawLine(QPointF(11, 9), QPointF(17, 15));
      p.drawLine(QPointF(17, 9), QPointF(11, 15));
      break;
    default: break;
  }
}

}  // namespace pelk
