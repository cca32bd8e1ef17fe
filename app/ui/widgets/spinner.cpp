/*
 * Draws a three-quarter ring that turns while visible: a show event starts one turn, the last
 * callback of each turn starts the next, and hiding stops it.
 */
#include "widgets/spinner.h"

#include <QPainter>

#include "theme/theme.h"

namespace pelk {

Spinner::Spinner(double size, double stroke, QWidget* parent) : QWidget(parent), _size(size), _stroke(stroke) {
  onThemeChanged(this, [this] {
    const int s = Theme::current().px(_size);
    setFixedSize(s, s);
    update();
  });
}

void Spinner::setColor(std::optional<QColor> color) {
  _color = color;
  update();
}

void Spinner::turn() {
  _spin.start(0, 1, 1200, [this] {
    update();
    if (!_spin.running() && isVisible()) turn();
  });
}

void Spinner::showEvent(QShowEvent*) {
  // With reduced motion the ring is drawn but does not turn.
  if (!Motion::reduced()) turn();
}

void Spinner::hideEvent(QHideEvent*) { _spin.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = Theme::current().pxf(_stroke);
  p.setPen(QPen(_color.value_or(Theme::current().scheme().primary), w, Qt::SolidLine, Qt::RoundCap));
  // Inset by half the stroke so the ring stays inside the widget.
  const QRectF r = QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2);
  const double t = _spin.value();
  // Qt measures arcs counter-clockwise in sixteenths of a degree; the minus turns clockwise, so
  // 0.25 gives -1440.
  const int start = int(-t * 360 * 16);
  p.drawArc(r, start, 270 * 16);
}

}  // namespace pelk
