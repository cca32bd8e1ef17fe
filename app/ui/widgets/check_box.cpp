/*
 * Paints a tick box straight from the current theme, with no widget or stored state, so the caller
 * repaints when the value or the theme changes.
 */
#include "widgets/check_box.h"

#include <QPainter>

#include "theme/theme.h"

namespace pelk {

void paintCheckBox(QPainter& p, const QRectF& r, bool checked) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  if (checked) {
    p.setPen(Qt::NoPen);
    p.setBrush(s.primary);
    p.drawRoundedRect(r, t.pxf(3), t.pxf(3));
    QPen pen(s.onPrimary, t.pxf(2));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    // The tick's corners are fractions of the box: for a 20 by 20 box at the origin they are (4.4,
    // 10.4), (8.4, 14.4) and (15.6, 6).
    const QPointF a(r.left() + r.width() * 0.22, r.top() + r.height() * 0.52),
        b(r.left() + r.width() * 0.42, r.top() + r.height() * 0.72), c(r.left() + r.width() * 0.78, r.top() + r.height() * 0.3);
    p.drawPolyline(QList<QPointF>{a, b, c});
  } else {
    p.setPen(QPen(s.onSurfaceVariant, t.pxf(2)));
    p.setBrush(Qt::NoBrush);
    // Inset by half the pen width, so that the stroke stays within the box.
    p.drawRoundedRect(r.adjusted(t.pxf(1), t.pxf(1), -t.pxf(1), -t.pxf(1)), t.pxf(2), t.pxf(2));
  }
  p.restore();
}

}  // namespace pelk
