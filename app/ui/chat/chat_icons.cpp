/*
 * Draws the page's line icons as vector strokes, so one set of coordinates serves different sizes
 * and colours. The painting function maps a 24-unit grid onto the target box and then picks the
 * icon's shapes: circles, arcs and rounded rectangles are drawn at once, while lines and curves
 * gather in a path stroked at the end. The icon function runs the same drawing on a transparent
 * pixmap and wraps that in a QIcon. Neither keeps state between calls.
 */
#include "chat/chat_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace pelk {

// Changes to the painter stay between save() and restore(), so the caller goes on with its own
// settings. A case may draw directly, add to the path or do both. The switch has no default: a
// value without a case would leave the path empty and paint nothing.
void paintChatIcon(QPainter& p, ChatIcon icon, const QRectF& box, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 24-unit grid.
  p.translate(box.topLeft());
  // The pen scales along with the coordinates: in a box of 20 its width of 2 becomes 2 * 20 / 24,
  // about 1.7. A box that is not square stretches shape and stroke alike.
  p.scale(box.width() / 24.0, box.height() / 24.0);
  QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (icon) {
    case ChatIcon::back:
      path.moveTo(20, 12); path.lineTo(4, 12); path.moveTo(10, 6); path.lineTo(4, 12); path.lineTo(10, 18);
      break;
    case ChatIcon::search:
      p.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5); path.moveTo(15.5, 15.5); path.lineTo(20.5, 20.5);
      break;
    case ChatIcon::phone:
      path.moveTo(6, 3.5); path.lineTo(9.5, 3.5); path.lineTo(11, 8); path.lineTo(8.8, 9.6);
      path.cubicTo(10, 12, 12, 14, 14.4, 15.2); path.lineTo(16, 13); path.lineTo(20.5, 14.5); path.lineTo(20.5, 18);
      path.cubicTo(20.5, 19.5, 19.5, 20.5, 18, 20.5); path.cubicTo(10, 20, 4, 14, 3.5, 6);
      path.cubicTo(3.5, 4.5, 4.5, 3.5, 6, 3.5);
      break;
    case ChatIcon::video:
      p.drawRoundedRect(QRectF(2.5, 6, 13, 12), 2.5, 2.5); path.moveTo(15.5, 10.5); path.lineTo(21.5, 7);
      path.lineTo(21.5, 17); path.lineTo(15.5, 13.5);
      break;
    case ChatIcon::dots:
      // Filled discs without an outline. This brush and pen stay set until restore(), which does
      // not show, as this case adds nothing to the path.
      p.setBrush(color); p.setPen(Qt::NoPen);
      for (double y : {5.0, 12.0, 19.0}) p.drawEllipse(QPointF(12, y), 1.8, 1.8);
      break;
    case ChatIcon::close:
      path.moveTo(6, 6); path.lineTo(18, 18); path.moveTo(18, 6); path.lineTo(6, 18);
      break;
    case ChatIcon::reply:
      path.moveTo(10, 5); path.lineTo(3.5, 11); path.lineTo(10, 17); path.moveTo(3.5, 11); path.lineTo(14, 11);
      path.cubicTo(18, 11, 20.5, 13.5, 20.5, 19);
      break;
    case ChatIcon::copy:
      p.drawRoundedRect(QRectF(8, 8, 12, 13), 2, 2); path.moveTo(16, 8); path.lineTo(16, 5);
      path.cubicTo(16, 4, 15, 3, 14, 3); path.lineTo(6, 3); path.cubicTo(5, 3, 4, 4, 4, 5); path.lineTo(4, 15);
      path.cubicTo(4, 16, 5, 17, 6, 17); path.lineTo(8, 17);
      break;
    case ChatIcon::forward:
      path.moveTo(14, 5); path.lineTo(20.5, 11); path.lineTo(14, 17); path.moveTo(20.5, 11); path.lineTo(10, 11);
      path.cubicTo(6, 11, 3.5, 13.5, 3.5, 19);
      break;
    case ChatIcon::bookmark:
      path.moveTo(6, 3.5); path.lineTo(18, 3.5); path.lineTo(18, 20.5); path.lineTo(12, 16); path.lineTo(6, 20.5);
      path.closeSubpath();
      break;
    case ChatIcon::checkFilled:
      p.setBrush(color); p.setPen(Qt::NoPen); p.drawEllipse(QPointF(12, 12), 10, 10);
      // The tick is white whatever colour is passed. The brush has to be cleared again, or
      // drawPath() below would also fill the area between the tick's open ends.
      p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin)); p.setBrush(Qt::NoBrush);
      path.moveTo(7.5, 12.5); path.lineTo(10.5, 15.5); path.lineTo(16.5, 9);
      break;
    case ChatIcon::checkCircle:
      p.drawEllipse(QPointF(12, 12), 9, 9); path.moveTo(8, 12.5); path.lineTo(10.8, 15.2); path.lineTo(16, 9.5);
      break;
    case ChatIcon::circle:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      break;
    case ChatIcon::pencil:
      path.moveTo(4, 20); path.lineTo(5, 15.5); path.lineTo(15.5, 5); path.lineTo(19, 8.5); path.lineTo(8.5, 19);
      path.closeSubpath(); path.moveTo(13, 7.5); path.lineTo(16.5, 11);
      break;
    case ChatIcon::refresh:
      // drawArc() counts in sixteenths of a degree, counterclockwise from three o'clock. The arc
      // runs from 60 to 340 degrees, leaving a gap of 80 on the right; it starts near (16, 5.1),
      // beside the arrowhead.
      p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 280 * 16); path.moveTo(16, 3); path.lineTo(16.5, 7.5); path.lineTo(12, 8);
      break;
    case ChatIcon::bin:
      path.moveTo(4, 6.5); path.lineTo(20, 6.5); path.moveTo(9, 6.5); path.lineTo(9, 4); path.lineTo(15, 4);
      path.lineTo(15, 6.5); path.moveTo(6, 6.5); path.lineTo(7, 20); path.lineTo(17, 20); path.lineTo(18, 6.5);
      path.moveTo(10, 10); path.lineTo(10, 16.5); path.moveTo(14, 10); path.lineTo(14, 16.5);
      break;
    case ChatIcon::folder:
      path.moveTo(3, 6); path.lineTo(9, 6); path.lineTo(11, 8.5); path.lineTo(21, 8.5); path.lineTo(21, 19);
      path.lineTo(3, 19); path.closeSubpath();
      break;
    case ChatIcon::doubleTick:
      // The second tick starts at (10, 15), its short arm cut to a stub, because a full one would
      // run across the long arm of the first tick.
      path.moveTo(2, 12.5); path.lineTo(6, 16.5); path.lineTo(14, 7.5); path.moveTo(10, 15); path.lineTo(11.5, 16.5);
      path.lineTo(20, 7.5);
      break;
    case ChatIcon::chevronDown:
      path.moveTo(6, 9); path.lineTo(12, 15); path.lineTo(18, 9);
      break;
    case ChatIcon::shield:
      path.moveTo(12, 2.5); path.lineTo(20, 5.5); path.lineTo(20, 11); path.cubicTo(20, 16, 16.5, 19.5, 12, 21.5);
      path.cubicTo(7.5, 19.5, 4, 16, 4, 11); path.lineTo(4, 5.5); path.closeSubpath();
      path.moveTo(10, 9.5); path.cubicTo(10, 7, 14, 7, 14, 9.5); path.cubicTo(14, 11, 12, 11, 12, 13);
      // This segment is only 0.2 units long, so the round caps of the 2-unit pen turn it into a
      // dot.
      path.moveTo(12, 16); path.lineTo(12, 16.2);
      break;
    case ChatIcon::hourglass:
      path.moveTo(6, 3); path.lineTo(18, 3); path.moveTo(6, 21); path.lineTo(18, 21); path.moveTo(7, 3);
      path.cubicTo(7, 9, 12, 9, 12, 12); path.cubicTo(12, 15, 7, 15, 7, 21); path.moveTo(17, 3);
      path.cubicTo(17, 9, 12, 9, 12, 12); path.cubicTo(12, 15, 17, 15, 17, 21);
      break;
    case ChatIcon::clockLock:
      p.drawEllipse(QPointF(10, 10), 7, 7); path.moveTo(10, 6); path.lineTo(10, 10); path.lineTo(13, 12);
      p.drawRoundedRect(QRectF(14, 15, 8, 6), 1, 1); path.moveTo(16, 15); path.lineTo(16, 13.5);
      path.cubicTo(16, 11.5, 20, 11.5, 20, 13.5); path.lineTo(20, 15);
      break;
    case ChatIcon::upload:
      path.moveTo(12, 16); path.lineTo(12, 4); path.moveTo(7, 9); path.lineTo(12, 4); path.lineTo(17, 9);
      path.moveTo(4, 15); path.lineTo(4, 20); path.lineTo(20, 20); path.lineTo(20, 15);
      break;
    case ChatIcon::download:
      path.moveTo(12, 4); path.lineTo(12, 16); path.moveTo(7, 11); path.lineTo(12, 16); path.lineTo(17, 11);
      path.moveTo(4, 20); path.lineTo(20, 20);
      break;
    case ChatIcon::speaker:
    case ChatIcon::speakerOff:
      path.moveTo(3.5, 9); path.lineTo(7.5, 9); path.lineTo(12.5, 4.5); path.lineTo(12.5, 19.5); path.lineTo(7.5, 15);
      path.lineTo(3.5, 15); path.closeSubpath();
      if (icon == ChatIcon::speaker) {
        path.moveTo(16, 9); path.cubicTo(17.5, 10.5, 17.5, 13.5, 16, 15); path.moveTo(18.5, 6.5);
        path.cubicTo(21.5, 9.5, 21.5, 14.5, 18.5, 17.5);
      } else {
        path.moveTo(16, 9); path.lineTo(21, 15); path.moveTo(21, 9); path.lineTo(16, 15);
      }
      break;
    case ChatIcon::wallpaper:
      p.drawRoundedRect(QRectF(3, 4, 18, 16), 2.5, 2.5); path.moveTo(3.5, 17); path.lineTo(9, 11.5);
      path.lineTo(13, 15.5); path.lineTo(16, 12.5); path.lineTo(20.5, 17); p.drawEllipse(QPointF(15.5, 8.5), 1.5, 1.5);
      break;
    case ChatIcon::lock:
      p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2); path.moveTo(8, 10.5); path.lineTo(8, 7.5);
      path.cubicTo(8, 2.5, 16, 2.5, 16, 7.5); path.lineTo(16, 10.5);
      break;
    case ChatIcon::file:
      // A sheet with its corner folded and two lines of text.
      path.moveTo(14, 2.5); path.lineTo(7, 2.5); path.cubicTo(5.6, 2.5, 4.5, 3.6, 4.5, 5); path.lineTo(4.5, 19);
      path.cubicTo(4.5, 20.4, 5.6, 21.5, 7, 21.5); path.lineTo(17, 21.5); path.cubicTo(18.4, 21.5, 19.5, 20.4, 19.5, 19);
      path.lineTo(19.5, 8); path.closeSubpath();
      path.moveTo(14, 2.5); path.lineTo(14, 8); path.lineTo(19.5, 8);
      path.moveTo(8.5, 13); path.lineTo(15.5, 13); path.moveTo(8.5, 17); path.lineTo(13, 17);
      break;
  }
  // Stroked last, so the path lies over what a case drew directly. With no brush set, open lines
  // are not filled as if closed.
  p.drawPath(path);
  p.restore();
}

// Renders once into a pixmap of px * dpr device pixels a side: 20 at 2.0 gives 40. The product is
// truncated, so 15 at 1.5 gives 22. The colour is baked in, so a theme change needs a new icon.
QIcon chatIcon(ChatIcon icon, const QColor& color, int px, double dpr) {
  QPixmap pm(int(px * dpr), int(px * dpr));
  // Set before the painter opens, so that painting is in logical pixels and a box of px by px
  // covers the whole pixmap.
  pm.setDevicePixelRatio(dpr);
  // A new pixmap has undefined contents, which would show around the strokes.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintChatIcon(p, icon, QRectF(0, 0, px, px), color);
  p.end();
  return QIcon(pm);
}

}  // namespace pelk
