/*
 * Draws a round logo whose parts are all sized from the shorter side of the box given to
 * paintLogo. The widget holds a logical size and a style, turns the size into theme pixels, and
 * passes its own rectangle to paintLogo, which keeps no state and restores the painter it was
 * given.
 */
#include "widgets/logo.h"

#include <QLinearGradient>
#include <QPainter>

#include "theme/theme.h"

namespace pelk {

LogoStyle LogoStyle::night() { return {{QColor::fromRgba(0xFF2B3A55u), QColor::fromRgba(0xFF0E1621u)}, QColor::fromRgba(0xFF5EB5F7u)}; }

void paintLogo(QPainter& p, const QRectF& box, const LogoStyle& style) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double size = std::min(box.width(), box.height());
  const QRectF disc(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
  QLinearGradient g(disc.topLeft(), disc.bottomRight());
  const auto& colors = style.gradient;
  // Stops are spread evenly, so three colours land at 0, 0.5 and 1. A single colour takes stop 0,
  // which avoids dividing by zero.
  for (int i = 0; i < colors.size(); ++i) g.setColorAt(colors.size() == 1 ? 0 : double(i) / (colors.size() - 1), colors[i]);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(disc);
  // At size 100 the stroke is 7 wide on a radius of 24.5, so it covers 21 to 28 and the outer
  // diameter is 56.
  const double ring = 0.56 * size, border = 0.07 * size, dot = 0.14 * size;
  p.setPen(QPen(style.mark, border));
  p.setBrush(Qt::NoBrush);
  // The border lies inside the ring's diameter.
  p.drawEllipse(disc.center(), (ring - border) / 2, (ring - border) / 2);
  p.setPen(Qt::NoPen);
  p.setBrush(style.mark);
  p.drawEllipse(disc.center(), dot / 2, dot / 2);
  p.restore();
}

PelkLogo::PelkLogo(double size, QWidget* parent) : QWidget(parent), _size(size) {
  onThemeChanged(this, [this] {
    setFixedSize(sizeHint());
    update();
  });
}

void PelkLogo::setStyle(const LogoStyle& style) {
  _style = style;
  update();
}

QSize PelkLogo::sizeHint() const {
  const int s = Theme::current().px(_size);
  return {s, s};
}

void PelkLogo::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintLogo(p, rect(), _style);
}

}  // namespace pelk
