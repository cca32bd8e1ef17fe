/*
 * Paints a name, shortened to fit its box, in a plain colour, one profile colour or a horizontal
 * gradient. Profile colours are first shifted in lightness until they stand out from the surface.
 */
#include "widgets/styled_name.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>

#include "theme/pelk_theme.h"

namespace pelk {

namespace {

// The contrast ratio of two colours (WCAG).
double contrast(const QColor& a, const QColor& b) {
  const double la = tone::luminance(a), lb = tone::luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}


}  // namespace

// Drops the top byte and forces full opacity: 0x12FF8800 becomes 0xFFFF8800.
QColor profileColor(quint32 rgb) { return QColor::fromRgb(QRgb(0xFF000000u | (rgb & 0xFFFFFFu))); }

QColor readableOn(QColor c, const QColor& surface) {
  if (contrast(c, surface) >= 3) return c;
  const bool darken = tone::luminance(surface) >= 0.4;
  // Twelve steps of 0.05 bound the shift to 0.6 in lightness.
  for (int i = 0; i < 12 && contrast(c, surface) < 3; ++i) {
    // Greys report a negative hue, which fromHslF does not accept.
    c = QColor::fromHslF(c.hslHueF() < 0 ? 0 : c.hslHueF(), c.hslSaturationF(),
                         std::clamp(c.lightnessF() + (darken ? -0.05 : 0.05), 0.0, 1.0), c.alphaF());
  }
  return c;
}

void paintStyledName(QPainter& p, const QRectF& box, const QString& name, const std::vector<quint32>& colors,
                     const QColor& surface, const QColor& plain, Qt::Alignment align) {
  const QFontMetricsF fm(p.font());
  const QString text = fm.elidedText(name, Qt::ElideRight, box.width());
  p.save();
  if (colors.empty()) {
    p.setPen(plain);
  } else if (colors.size() == 1) {
    p.setPen(readableOn(profileColor(colors.front()), surface));
  } else {
    // The gradient spans the drawn text, not the whole box.
    const double w = std::min(box.width(), fm.horizontalAdvance(text));
    // The gradient must start where the aligned text starts: a text 80 wide centred in a box 200
    // wide runs from 60 to 140.
    const double x = align & Qt::AlignHCenter ? box.center().x() - w / 2 : align & Qt::AlignRight ? box.right() - w : box.left();
    QLinearGradient g(x, 0, x + w, 0);
    // At least two colours reach this loop, so the divisor is not zero; three colours land at 0,
    // 0.5 and 1.
    for (size_t i = 0; i < colors.size(); ++i)
      g.setColorAt(double(i) / double(colors.size() - 1), readableOn(profileColor(colors[i]), surface));
    p.setPen(QPen(QBrush(g), 1));
  }
  p.drawText(box, int(align | Qt::AlignVCenter), text);
  p.restore();
}

}  // namespace pelk
