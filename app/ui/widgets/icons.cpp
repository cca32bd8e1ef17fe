#include "widgets/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace pelk {

QPixmap drawIcon(IconKind kind, const QColor& color, int px, double dpr) {
  QPixmap pm(QSize(px, px) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 24 x 24 grid.
  p.scale(px / 24.0, px / 24.0);
  QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto lock = [&] {
    p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
    QPainterPath shackle;
    shackle.moveTo(8, 11);
    shackle.lineTo(8, 8);
    shackle.arcTo(QRectF(8, 4, 8, 8), 180, -180);
    shackle.lineTo(16, 11);
    p.drawPath(shackle);
  };
  switch (kind) {
    case IconKind::at: {
      p.drawEllipse(QPointF(12, 12), 3.5, 3.5);
      QPainterPath path;
      path.moveTo(15.5, 9);
      path.lineTo(15.5, 13.5);
      path.cubicTo(15.5, 16.5, 20, 16.5, 20, 12);
      path.arcTo(QRectF(4, 4, 16, 16), 0, 300);
      p.drawPath(path);
      break;
    }
    case IconKind::person:
      p.drawEllipse(QPointF(12, 8), 4, 4);
      p.drawArc(QRectF(4, 14, 16, 14), 0, 180 * 16);
      break;
    case IconKind::lock:
      lock();
      break;
    case IconKind::lockReset:
      lock();
      p.drawArc(QRectF(9.5, 13.5, 5, 5), 90 * 16, 270 * 16);
      break;
    case IconKind::mail:
      p.drawRoundedRect(QRectF(3, 6, 18, 13), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(4, 8), QPointF(12, 13), QPointF(20, 8)}));
      break;
    case IconKind::eye:
    case IconKind::eyeOff: {
      QPainterPath eye;
      eye.moveTo(2, 12);
      eye.quadTo(12, 2, 22, 12);
      eye.quadTo(12, 22, 2, 12);
      p.drawPath(eye);
      p.drawEllipse(QPointF(12, 12), 3, 3);
      if (kind == IconKind::eyeOff) p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    }
    case IconKind::devices:
      p.drawRoundedRect(QRectF(2, 5, 14, 10), 1.5, 1.5);
      p.drawLine(QPointF(6, 18), QPointF(12, 18));
      p.drawRoundedRect(QRectF(17, 9, 5, 11), 1.5, 1.5);
      break;
    case IconKind::info:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
      p.drawPoint(QPointF(12, 7.5));
      break;
    case IconKind::chat: {
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
      p.drawPath(bubble);
      p.drawPolyline(QPolygonF({QPointF(8, 17), QPointF(7, 21), QPointF(12, 17)}));
      break;
    }
    case IconKind::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
  }
  return pm;
}

}  // namespace pelk
