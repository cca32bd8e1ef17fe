/*
 * Draws each icon as strokes and fills on a 24 x 24 grid, at whatever size the caller's box has.
 * IconGrid saves the painter, maps the grid onto the box and sets the pen, and its destructor
 * restores everything. paintIcon() holds one for the whole drawing, so a case may change the brush
 * freely and need not put it back. drawIcon() wraps the same drawing in a transparent pixmap.
 */
#include "widgets/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace pelk {

// The pixmap holds px * dpr device pixels a side: 20 at a ratio of 1.5 gives 30. Setting the ratio
// before the painter opens lets the drawing go on in units of px.
QPixmap drawIcon(IconKind kind, const QColor& color, int px, double dpr) {
  QPixmap pm(QSize(px, px) * dpr);
  pm.setDevicePixelRatio(dpr);
  // A new pixmap's contents are undefined, so it is cleared before the strokes are blended in.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintIcon(p, kind, QRectF(0, 0, px, px), color);
  return pm;
}

// The shorter side sets the scale, and the drawing starts at the box's top-left without centring.
// A 48 x 36 box gives a scale of 1.5, so icons cover 36 x 36 and the 2-unit pen becomes 3 wide.
IconGrid::IconGrid(QPainter& p, const QRectF& box, const QColor& color) : _p(p) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(box.topLeft());
  const double s = std::min(box.width(), box.height()) / 24.0;
  p.scale(s, s);
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
}

// Pairs with the save() in the constructor, so saves made on the painter in between must be
// balanced before the grid goes out of scope.
IconGrid::~IconGrid() { _p.restore(); }

// Angles come in two units: drawArc() takes sixteenths of a degree, hence the * 16, while
// QPainterPath::arcTo() takes whole degrees. Both start at three o'clock and run counterclockwise
// for positive sweeps. A kind without a case would draw nothing.
void paintIcon(QPainter& p, IconKind kind, const QRectF& box, const QColor& color) {
  const IconGrid grid(p, box, color);
  auto lock = [&] {
    p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
    QPainterPath shackle;
    shackle.moveTo(8, 11);
    shackle.lineTo(8, 8);
    // The negative sweep runs clockwise from (8, 8) over the top at y = 4 to (16, 8), from where
    // the right leg drops to the body.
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
      // The curve ends at (20, 12), the circle's 0 degree point, so arcTo() adds no joining line;
      // its 300 degrees leave a gap at the lower right.
      path.cubicTo(15.5, 16.5, 20, 16.5, 20, 12);
      path.arcTo(QRectF(4, 4, 16, 16), 0, 300);
      p.drawPath(path);
      break;
    }
    case IconKind::person:
      p.drawEllipse(QPointF(12, 8), 4, 4);
      // The upper half of an ellipse centred at y = 21 makes the shoulders; its lower half would
      // reach y = 28, outside the grid.
      p.drawArc(QRectF(4, 14, 16, 14), 0, 180 * 16);
      break;
    case IconKind::lock:
      lock();
      break;
    case IconKind::lockReset:
      lock();
      // A three-quarter turn inside the body, from the top counterclockwise to the right, leaving
      // the upper right quarter open.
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
      // A quadratic curve reaches halfway to its control point, so the lids peak at y = 7 and y =
      // 17, not at 2 and 22.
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
      // A point takes the pen's width and round cap, so it shows as a dot 2 units across.
      p.drawPoint(QPointF(12, 7.5));
      break;
    case IconKind::chat: {
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
      p.drawPath(bubble);
      // The tail starts and ends at y = 17, the bubble's bottom edge, so its open side is closed
      // by that edge.
      p.drawPolyline(QPolygonF({QPointF(8, 17), QPointF(7, 21), QPointF(12, 17)}));
      break;
    }
    case IconKind::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case IconKind::search:
      p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
      // The handle starts just outside the lens: at 45 degrees the circle passes through about
      // (14.7, 14.7).
      p.drawLine(QPointF(15, 15), QPointF(20, 20));
      break;
    case IconKind::menu:
      for (double y : {6.0, 12.0, 18.0}) p.drawLine(QPointF(4, y), QPointF(20, y));
      break;
    case IconKind::pencil: {
      p.drawPolygon(QPolygonF({QPointF(4, 20), QPointF(5, 15), QPointF(16, 4), QPointF(20, 8), QPointF(9, 19)}));
      p.drawLine(QPointF(13.5, 6.5), QPointF(17.5, 10.5));
      break;
    }
    case IconKind::pin:
    case IconKind::pinFilled: {
      QPainterPath head;
      head.moveTo(9, 3);
      head.lineTo(15, 3);
      head.lineTo(14, 10);
      head.lineTo(17, 14);
      head.lineTo(7, 14);
      head.lineTo(10, 10);
      head.closeSubpath();
      // Only the head takes the fill; the needle below is a plain line, so both kinds share the
      // outline.
      if (kind == IconKind::pinFilled) p.setBrush(color);
      p.drawPath(head);
      p.drawLine(QPointF(12, 14), QPointF(12, 21));
      break;
    }
    case IconKind::speaker:
    case IconKind::speakerOff: {
      p.drawPolygon(QPolygonF({QPointF(3, 9), QPointF(7, 9), QPointF(12, 5), QPointF(12, 19), QPointF(7, 15), QPointF(3, 15)}));
      if (kind == IconKind::speaker) {
        // Both waves span 60 degrees either side of three o'clock; the wider box puts the outer
        // one at x = 21 against 17 for the inner.
        p.drawArc(QRectF(10, 8, 7, 8), -60 * 16, 120 * 16);
        p.drawArc(QRectF(9, 5, 12, 14), -60 * 16, 120 * 16);
      } else {
        p.drawLine(QPointF(15, 9), QPointF(21, 15));
        p.drawLine(QPointF(21, 9), QPointF(15, 15));
      }
      break;
    }
    case IconKind::tick:
      p.drawPolyline(QPolygonF({QPointF(4, 12.5), QPointF(9, 17.5), QPointF(20, 6.5)}));
      break;
    case IconKind::doubleTick:
      p.drawPolyline(QPolygonF({QPointF(1.5, 12.5), QPointF(6.5, 17.5), QPointF(16.5, 6.5)}));
      // The second tick's short arm is cut to one unit; at the first tick's full five it would
      // cross that tick's long arm.
      p.drawPolyline(QPolygonF({QPointF(11, 16.5), QPointF(12, 17.5), QPointF(22.5, 6.5)}));
      break;
    case IconKind::bookmark:
    case IconKind::bookmarkFilled:
      if (kind == IconKind::bookmarkFilled) p.setBrush(color);
      // The point at (12, 16) lies 5 units above the lower corners and cuts the notch in the
      // ribbon.
      p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(18, 3), QPointF(18, 21), QPointF(12, 16), QPointF(6, 21)}));
      break;
    case IconKind::folder:
    case IconKind::folderOpen:
    case IconKind::folderAdd: {
      QPainterPath f;
      f.moveTo(3, 6);
      f.lineTo(9, 6);
      f.lineTo(11, 8);
      f.lineTo(21, 8);
      f.lineTo(21, 19);
      f.lineTo(3, 19);
      f.closeSubpath();
      p.drawPath(f);
      // The variants add to the shared outline: a line under the tab for the open folder, a plus
      // centred at (12, 13.5) for adding.
      if (kind == IconKind::folderOpen) p.drawLine(QPointF(3, 11), QPointF(21, 11));
      if (kind == IconKind::folderAdd) {
        p.drawLine(QPointF(12, 10.5), QPointF(12, 16.5));
        p.drawLine(QPointF(9, 13.5), QPointF(15, 13.5));
      }
      break;
    }
    case IconKind::trash:
      p.drawLine(QPointF(4, 6), QPointF(20, 6));
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(9, 3.5), QPointF(15, 3.5), QPointF(15, 6)}));
      // The sides lean in by one unit from top to bottom, and the top edge coincides with the lid
      // line at y = 6.
      p.drawPolygon(QPolygonF({QPointF(6, 6), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6)}));
      p.drawLine(QPointF(10, 10), QPointF(10, 17));
      p.drawLine(QPointF(14, 10), QPointF(14, 17));
      break;
    case IconKind::group:
    case IconKind::groupAdd:
      p.drawEllipse(QPointF(9, 8), 3.5, 3.5);
      p.drawArc(QRectF(2, 14, 14, 12), 0, 180 * 16);
      // The front figure is shared; the space at its right holds either a smaller second figure or
      // a plus.
      if (kind == IconKind::group) {
        p.drawEllipse(QPointF(16.5, 9), 2.5, 2.5);
        p.drawArc(QRectF(14, 15, 8, 9), 0, 180 * 16);
      } else {
        p.drawLine(QPointF(19, 7), QPointF(19, 13));
        p.drawLine(QPointF(16, 10), QPointF(22, 10));
      }
      break;
    case IconKind::sliders:
    case IconKind::tune:
      p.drawLine(QPointF(4, 7), QPointF(20, 7));
      p.drawLine(QPointF(4, 17), QPointF(20, 17));
      // The filled knobs hide the line beneath them. With half the pen added, each reaches 3.2
      // units from its centre.
      p.setBrush(color);
      p.drawEllipse(QPointF(9, 7), 2.2, 2.2);
      p.drawEllipse(QPointF(15, 17), 2.2, 2.2);
      break;
    case IconKind::phone: {
      QPainterPath ph;
      ph.moveTo(6, 3.5);
      ph.lineTo(9.5, 3.5);
      ph.lineTo(11, 8);
      ph.lineTo(8.5, 10);
      ph.cubicTo(9.5, 12.5, 11.5, 14.5, 14, 15.5);
      ph.lineTo(16, 13);
      ph.lineTo(20.5, 14.5);
      ph.lineTo(20.5, 18);
      ph.cubicTo(20.5, 19.5, 19, 20.5, 17.5, 20.5);
      ph.cubicTo(10, 20, 4, 14, 3.5, 6.5);
      // The outline returns to its starting point (6, 3.5) without closing the subpath; the round
      // caps cover the seam.
      ph.cubicTo(3.5, 5, 4.5, 3.5, 6, 3.5);
      p.drawPath(ph);
      break;
    }
    case IconKind::moon: {
      QPainterPath outer, cut;
      outer.addEllipse(QPointF(12, 12), 8.5, 8.5);
      cut.addEllipse(QPointF(16.5, 8), 7, 7);
      // Subtracting the paths before stroking gives one crescent outline; stroking two circles
      // would show the hidden arcs as well.
      p.drawPath(outer.subtracted(cut));
      break;
    }
    case IconKind::qr:
      // Three corner squares; the short strokes that follow fill the fourth quarter.
      for (QPointF c : {QPointF(4, 4), QPointF(14, 4), QPointF(4, 14)}) p.drawRect(QRectF(c, QSizeF(6, 6)));
      p.drawLine(QPointF(14, 14), QPointF(14, 20));
      p.drawLine(QPointF(17, 14), QPointF(20, 14));
      p.drawLine(QPointF(17, 17), QPointF(20, 20));
      break;
    case IconKind::sync:
      // Two arcs of 150 degrees leave gaps of 30 between them. The arrowheads bend at (19, 8) and
      // (5, 16), close to the arcs' ends at 30 and 210 degrees.
      p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 150 * 16);
      p.drawArc(QRectF(4, 4, 16, 16), 210 * 16, 150 * 16);
      p.drawPolyline(QPolygonF({QPointF(17, 3.5), QPointF(19, 8), QPointF(14.5, 8.5)}));
      p.drawPolyline(QPolygonF({QPointF(7, 20.5), QPointF(5, 16), QPointF(9.5, 15.5)}));
      break;
    case IconKind::bell:
    case IconKind::bellOff: {
      QPainterPath b;
      b.moveTo(6, 17);
      b.lineTo(6, 11);
      b.cubicTo(6, 7, 8.5, 4.5, 12, 4.5);
      b.cubicTo(15.5, 4.5, 18, 7, 18, 11);
      b.lineTo(18, 17);
      b.closeSubpath();
      p.drawPath(b);
      // The rim runs 2 units past the bell on both sides, over the edge that closeSubpath() drew.
      p.drawLine(QPointF(4, 17), QPointF(20, 17));
      p.drawLine(QPointF(10, 20), QPointF(14, 20));
      if (kind == IconKind::bellOff) p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    }
    case IconKind::chatRead: {
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
      p.drawPath(bubble);
      p.drawPolyline(QPolygonF({QPointF(8, 17), QPointF(7, 21), QPointF(12, 17)}));
      // The bubble is that of the chat icon; the tick stays within its body, between y = 4 and y =
      // 17.
      p.drawPolyline(QPolygonF({QPointF(8, 10.5), QPointF(11, 13), QPointF(16, 8)}));
      break;
    }
    case IconKind::back:
      p.drawLine(QPointF(4, 12), QPointF(20, 12));
      p.drawPolyline(QPolygonF({QPointF(10, 6), QPointF(4, 12), QPointF(10, 18)}));
      break;
    case IconKind::logout:
      p.drawPolyline(QPolygonF({QPointF(13, 4), QPointF(5, 4), QPointF(5, 20), QPointF(13, 20)}));
      p.drawLine(QPointF(10, 12), QPointF(21, 12));
      p.drawPolyline(QPolygonF({QPointF(17, 8), QPointF(21, 12), QPointF(17, 16)}));
      break;
    case IconKind::chevron:
      p.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(16, 12), QPointF(9, 19)}));
      break;
    case IconKind::clock:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15.5, 14)}));
      break;
    case IconKind::block:
      p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
      // The slash ends about 8.49 units from the centre, so it meets the ring of radius 8.5
      // without sticking out.
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      break;
    case IconKind::personSearch:
      p.drawEllipse(QPointF(10, 8), 4, 4);
      // Starting at 30 degrees instead of 0 shortens the right shoulder, which leaves room for the
      // lens.
      p.drawArc(QRectF(2, 14, 14, 14), 30 * 16, 150 * 16);
      p.drawEllipse(QPointF(17, 16), 3, 3);
      p.drawLine(QPointF(19.2, 18.2), QPointF(21.5, 20.5));
      break;
    case IconKind::lockOpen: {
      p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
      QPainterPath shackle;
      shackle.moveTo(8, 11);
      shackle.lineTo(8, 7);
      // Sits one unit higher than in the closed lock and has no right leg: the arc stops at (16,
      // 7), 4 units above the body.
      shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
      p.drawPath(shackle);
      break;
    }
    case IconKind::palette:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.setBrush(color);
      // The brush is set after the outer circle is drawn, so the disc stays hollow and just the
      // three dots are filled.
      for (QPointF c : {QPointF(8, 10), QPointF(12, 7), QPointF(16, 10)}) p.drawEllipse(c, 1.3, 1.3);
      break;
    case IconKind::media:
      p.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
      // The line begins and ends on the frame's sides at x = 3 and x = 21.
      p.drawPolyline(QPolygonF({QPointF(3, 17), QPointF(9, 11), QPointF(14, 16), QPointF(17, 13), QPointF(21, 17)}));
      break;
    case IconKind::shield: {
      QPainterPath sh;
      sh.moveTo(12, 3);
      sh.lineTo(20, 6);
      sh.cubicTo(20, 13, 17, 18, 12, 21);
      // Mirrors the right side about x = 12: the control points 20 and 17 become 4 and 7, taken in
      // reverse order.
      sh.cubicTo(7, 18, 4, 13, 4, 6);
      sh.closeSubpath();
      p.drawPath(sh);
      break;
    }
    case IconKind::server:
      p.drawRoundedRect(QRectF(4, 4, 16, 7), 1.5, 1.5);
      p.drawRoundedRect(QRectF(4, 13, 16, 7), 1.5, 1.5);
      p.drawPoint(QPointF(8, 7.5));
      p.drawPoint(QPointF(8, 16.5));
      break;
    case IconKind::checkCircle: {
      // A filled disc with the tick cut out of it.
      QPainterPath disc;
      disc.addEllipse(QPointF(12, 12), 10, 10);
      QPainterPath tick;
      tick.moveTo(7.5, 12.5);
      tick.lineTo(10.5, 15.5);
      tick.lineTo(16.5, 9);
      QPainterPathStroker stroke;
      stroke.setWidth(2.2);
      stroke.setCapStyle(Qt::RoundCap);
      stroke.setJoinStyle(Qt::RoundJoin);
      // The tick is a hole, so whatever lies beneath shows through. fillPath() uses no pen, so a
      // radius of 10 matches the outer edge of the stroked circles of radius 9.
      p.fillPath(disc.subtracted(stroke.createStroke(tick)), color);
      break;
    }
    case IconKind::personAdd:
      p.drawEllipse(QPointF(10, 8), 3.5, 3.5);
      p.drawArc(QRectF(3, 14, 14, 12), 0, 180 * 16);
      p.drawLine(QPointF(19, 7), QPointF(19, 13));
      p.drawLine(QPointF(16, 10), QPointF(22, 10));
      break;
    case IconKind::computer:
      p.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
      p.drawLine(QPointF(12, 16), QPointF(12, 20));
      p.drawLine(QPointF(8, 20), QPointF(16, 20));
      break;
    case IconKind::globe:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      // The narrow ellipse shares the circle's height, so the two touch at y = 3 and y = 21.
      p.drawEllipse(QPointF(12, 12), 4, 9);
      p.drawLine(QPointF(3, 12), QPointF(21, 12));
      break;
    case IconKind::download:
      p.drawLine(QPointF(12, 3.5), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(7, 10.5), QPointF(12, 15.5), QPointF(17, 10.5)}));
      p.drawLine(QPointF(5, 20), QPointF(19, 20));
      break;
    case IconKind::broom:
      p.drawLine(QPointF(18, 3), QPointF(12, 11));
      p.drawPolygon(QPolygonF({QPointF(9, 10), QPointF(15, 14), QPointF(12, 21), QPointF(4, 16)}));
      p.drawLine(QPointF(8, 18.5), QPointF(10.5, 15));
      break;
    case IconKind::storage:
      p.drawEllipse(QRectF(4, 3, 16, 5));
      p.drawLine(QPointF(4, 5.5), QPointF(4, 18.5));
      p.drawLine(QPointF(20, 5.5), QPointF(20, 18.5));
      // Sweeping from 180 to 360 degrees draws just the lower, front half of each ring. The sides
      // start at y = 5.5 and end at 18.5, the middles of the top and bottom ellipses.
      p.drawArc(QRectF(4, 9, 16, 5), 180 * 16, 180 * 16);
      p.drawArc(QRectF(4, 16, 16, 5), 180 * 16, 180 * 16);
      break;
    case IconKind::fingerprint:
      p.drawArc(QRectF(3, 3, 18, 18), 25 * 16, 130 * 16);
      p.drawArc(QRectF(6, 6.5, 12, 12), -40 * 16, 250 * 16);
      // The negative sweep goes clockwise over the top from (9, 13), where the first of the lines
      // below begins.
      p.drawArc(QRectF(9, 10, 6, 6), 180 * 16, -200 * 16);
      p.drawLine(QPointF(9, 13), QPointF(9, 20));
      p.drawLine(QPointF(12, 13), QPointF(12, 21));
      p.drawLine(QPointF(15, 16.5), QPointF(15, 19.5));
      break;
    case IconKind::face:
      p.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(3, 3), QPointF(8, 3)}));
      p.drawPolyline(QPolygonF({QPointF(16, 3), QPointF(21, 3), QPointF(21, 8)}));
      p.drawPolyline(QPolygonF({QPointF(21, 16), QPointF(21, 21), QPointF(16, 21)}));
      p.drawPolyline(QPolygonF({QPointF(8, 21), QPointF(3, 21), QPointF(3, 16)}));
      p.drawLine(QPointF(9, 9), QPointF(9, 10.5));
      p.drawLine(QPointF(15, 9), QPointF(15, 10.5));
      // An arc from 200 to 340 degrees lies in the lower half of its box, which curves the mouth
      // upwards at its ends.
      p.drawArc(QRectF(8.5, 11, 7, 5), 200 * 16, 140 * 16);
      break;
  }
}

}  // namespace pelk
