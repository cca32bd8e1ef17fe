/*
 * Paints the call's icons, either straight into a painter or as a QIcon. Some kinds are handed to
 * the shared paintIcon; the others are stroked here in 24 x 24 coordinates that IconGrid fits to
 * the target box, so the small helpers do no scaling of their own. callIcon runs the same painting
 * into pixmaps at two densities. The style sheet for scroll areas stands apart from all this.
 */
#include "calls/call_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "widgets/icons.h"

namespace pelk {

namespace {

void slash(QPainter& p) { p.drawLine(QPointF(4, 3), QPointF(20, 21)); }

void mic(QPainter& p) {
  p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
  // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: 180 onwards by 180
  // gives the lower half, whose lowest point (12, 17) is where the stem starts.
  p.drawArc(QRectF(5.5, 7, 13, 10), 180 * 16, 180 * 16);
  p.drawLine(QPointF(12, 17), QPointF(12, 21));
}

void camera(QPainter& p) {
  p.drawRoundedRect(QRectF(3, 7, 12, 10), 2, 2);
  p.drawPolygon(QPolygonF({QPointF(15, 11), QPointF(21, 7.5), QPointF(21, 16.5), QPointF(15, 13)}));
}

void monitor(QPainter& p) {
  p.drawRoundedRect(QRectF(3, 4, 18, 12), 2, 2);
  p.drawLine(QPointF(12, 16), QPointF(12, 20));
  p.drawLine(QPointF(8, 20), QPointF(16, 20));
}

void hangup(QPainter& p) {
  QPainterPath h;
  h.moveTo(3, 14.5);
  h.cubicTo(3, 11, 7, 9, 12, 9);
  h.cubicTo(17, 9, 21, 11, 21, 14.5);
  h.lineTo(17.5, 15.5);
  h.lineTo(16.5, 12.5);
  h.cubicTo(13.5, 11.6, 10.5, 11.6, 7.5, 12.5);
  h.lineTo(6.5, 15.5);
  h.closeSubpath();
  // The brush stays set after this returns; paintCallIcon's restore() takes it off again.
  p.setBrush(p.pen().color());
  p.drawPath(h);
}

}  // namespace

void paintCallIcon(QPainter& p, CallIcon icon, const QRectF& box, const QColor& color) {
  switch (icon) {
    case CallIcon::phone: paintIcon(p, IconKind::phone, box, color); return;
    case CallIcon::tune: paintIcon(p, IconKind::tune, box, color); return;
    case CallIcon::lock: paintIcon(p, IconKind::lock, box, color); return;
    case CallIcon::speaker: paintIcon(p, IconKind::speaker, box, color); return;
    case CallIcon::refresh: paintIcon(p, IconKind::sync, box, color); return;
    case CallIcon::close: paintIcon(p, IconKind::close, box, color); return;
    case CallIcon::back: paintIcon(p, IconKind::back, box, color); return;
    default: break;
  }
  // Keeps the grid's setup and hangup's brush from leaking into what the caller paints next. The
  // icons above have returned before this point.
  p.save();
  IconGrid grid(p, box, color);
  switch (icon) {
    case CallIcon::mic: mic(p); break;
    case CallIcon::micOff:
      mic(p);
      slash(p);
      break;
    case CallIcon::cam: camera(p); break;
    case CallIcon::camOff:
      camera(p);
      slash(p);
      break;
    case CallIcon::flip:
      camera(p);
      // Starts at 30 degrees and ends at 300, which leaves a quarter of the circle open.
      p.drawArc(QRectF(6, 9, 6, 6), 30 * 16, 270 * 16);
      break;
    case CallIcon::screen:
      monitor(p);
      p.drawLine(QPointF(12, 13), QPointF(12, 7));
      p.drawPolyline(QPolygonF({QPointF(9.5, 9.5), QPointF(12, 7), QPointF(14.5, 9.5)}));
      break;
    case CallIcon::screenStop:
      monitor(p);
      p.drawLine(QPointF(9.5, 7.5), QPointF(14.5, 12.5));
      p.drawLine(QPointF(14.5, 7.5), QPointF(9.5, 12.5));
      break;
    case CallIcon::monitor: monitor(p); break;
    case CallIcon::window:
      p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
      p.drawLine(QPointF(3, 8.5), QPointF(21, 8.5));
      break;
    case CallIcon::hangup: hangup(p); break;
    case CallIcon::minimize: p.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(12, 15), QPointF(18, 9)})); break;
    case CallIcon::wave:
      for (int i = 0; i < 5; ++i) {
        // Bars stand at x = 4, 8, 12, 16 and 20, centred on y = 12; the middle one, 16 high, runs
        // from 4 to 20.
        const double h = QList<double>{4, 10, 16, 10, 4}[i];
        const double x = 4 + i * 4;
        p.drawLine(QPointF(x, 12 - h / 2), QPointF(x, 12 + h / 2));
      }
      break;
    default: break;
  }
  p.restore();
}

QIcon callIcon(CallIcon icon, const QColor& color, int px) {
  QIcon out;
  // For px = 24 the pixmaps are 24 and 48 pixels wide. With the ratio set, both are painted in the
  // same 24-unit box.
  for (double dpr : {1.0, 2.0}) {
    QPixmap pm(QSize(px, px) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    paintCallIcon(p, icon, QRectF(0, 0, px, px), color);
    p.end();
    out.addPixmap(pm);
  }
  return out;
}

QString callScrollStyle() {
  return QStringLiteral(
      "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
      "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
      "QScrollBar::handle:vertical { background: rgba(255,255,255,0.25); border-radius: 3px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
}

}  // namespace pelk
