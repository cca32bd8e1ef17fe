/*
 * Supplies the colours and the painted building blocks of panelled pages: a card with shadow and
 * optional tint, a heading and an icon tile. InterfaceColors reads the current theme at each call
 * and keeps nothing, so a repaint picks up a new scheme. The widgets set their scaled margins,
 * fonts and sizes in onThemeChanged callbacks and fetch their colours while painting, except the
 * heading, which stores them in its labels' palettes.
 */
#include "widgets/interface_surface.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "theme/theme.h"

namespace pelk {

using tone::mix;
using tone::withAlpha;

bool InterfaceColors::dark() { return Theme::current().dark(); }

QColor InterfaceColors::canvas() {
  // In a dark theme the surface is mixed with black, in a light one with a little of the primary
  // colour.
  const auto& s = Theme::current().scheme();
  return dark() ? mix(s.surface, QColor::fromRgba(0xFF000000u), 0.22) : mix(s.surface, s.primary, 0.055);
}

QColor InterfaceColors::panel() {
  return mix(Theme::current().scheme().surface, QColor::fromRgba(0xFFFFFFFFu), dark() ? 0.045 : 0.35);
}

QColor InterfaceColors::line() {
  return withAlpha(dark() ? QColor(Qt::white) : QColor(Qt::black), 0.075);
}

QColor InterfaceColors::shadow() { return withAlpha(QColor(Qt::black), dark() ? 0.1 : 0.025); }

InterfaceCard::InterfaceCard(QMargins padding, std::optional<QColor> tint, QWidget* parent)
    : QWidget(parent), _padding(padding), _tint(tint), _layout(new QVBoxLayout(this)) {
  _layout->setSpacing(0);
  onThemeChanged(this, [this] {
    const auto& t = Theme::current();
    // Room for the shadow below (offset 8, blur 24) is left by the caller's layout.
    _layout->setContentsMargins(t.px(_padding.left()), t.px(_padding.top()), t.px(_padding.right()),
                                t.px(_padding.bottom()));
    update();
  });
}

QColor InterfaceCard::fillAt(double fraction) const {
  const QColor panel = InterfaceColors::panel();
  if (!_tint) return panel;
  // The tint at 12 % over the panel, fading to the plain panel.
  const QColor start = mix(panel, QColor(_tint->red(), _tint->green(), _tint->blue()), 0.12 * _tint->alphaF());
  return mix(start, panel, fraction);
}

void InterfaceCard::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = t.pxf(24);
  // The half-pixel inset centres the 1-wide outline on pixels inside the widget, where its edge
  // would otherwise be cut off.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Shadow: a few widening rounded rectangles fading out below the card.
  const QColor shadow = InterfaceColors::shadow();
  for (int i = 1; i <= 6; ++i) {
    QColor c = shadow;
    // The weights 6, 5, 4, 3, 2, 1 over 21 add up to 1, so the layers share out the shadow's
    // alpha, with the narrowest strongest. The last one is moved down by the full 8 units.
    c.setAlphaF(shadow.alphaF() * (7 - i) / 21.0);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(box.translated(0, t.pxf(8) * i / 6).adjusted(-i, -i / 2.0, i, i), radius + i, radius + i);
  }
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  p.fillPath(shape, InterfaceColors::panel());
  if (_tint) {
    QLinearGradient g(box.topLeft(), box.bottomRight());
    g.setColorAt(0, fillAt(0));
    g.setColorAt(1, fillAt(1));
    p.fillPath(shape, g);
  }
  // Drawn last so that the fills do not cover the inner half of the outline.
  p.setPen(QPen(InterfaceColors::line(), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shape);
}

SectionHeading::SectionHeading(const QString& title, const std::optional<QString>& subtitle, QWidget* parent)
    : QWidget(parent), _title(new QLabel(title, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  // Plain text keeps markup in a title from being interpreted; the subtitle below does the same.
  _title->setTextFormat(Qt::PlainText);
  _title->setObjectName(QStringLiteral("section.title"));
  layout->addWidget(_title);
  if (subtitle) {
    _subtitle = new QLabel(*subtitle, this);
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setWordWrap(true);
    _subtitle->setObjectName(QStringLiteral("section.subtitle"));
    layout->addSpacing(0);
    layout->addWidget(_subtitle);
  }
  onThemeChanged(this, [this, layout] {
    const auto& t = Theme::current();
    layout->setContentsMargins(t.px(2), t.px(22), t.px(2), t.px(14));
    _title->setFont(t.font(21, QFont::Bold, -0.4));
    // One palette copy serves both labels: the title takes its own through setPalette() before the
    // text colour is changed for the subtitle.
    QPalette pal = _title->palette();
    pal.setColor(QPalette::WindowText, t.scheme().onSurface);
    _title->setPalette(pal);
    if (_subtitle) {
      layout->setSpacing(t.px(5));
      _subtitle->setFont(t.font(14));
      pal.setColor(QPalette::WindowText, t.scheme().onSurfaceVariant);
      _subtitle->setPalette(pal);
    }
  });
}

SectionIcon::SectionIcon(QIcon icon, double size, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), _icon(std::move(icon)), _size(size), _color(color) {
  onThemeChanged(this, [this] {
    const int s = Theme::current().px(_size);
    setFixedSize(s, s);
    update();
  });
}

void SectionIcon::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  const QColor color = _color.value_or(t.scheme().primary);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // The tile's share scales with the colour's alpha: 0.13 for an opaque colour, 0.065 at half
  // alpha.
  p.setBrush(withAlpha(color, 0.13 * color.alphaF()));
  p.drawRoundedRect(rect(), t.pxf(15), t.pxf(15));
  // A tile 44 wide gives a side of 21, placed at (44 - 21) / 2 = 11 from the left and top.
  const int side = qRound(width() * 0.48);
  const QRect r((width() - side) / 2, (height() - side) / 2, side, side);
  // Tint the icon's pixels with the full colour.
  QPixmap pm = _icon.pixmap(r.size(), devicePixelRatioF());
  QPainter tint(&pm);
  // SourceIn keeps the icon's alpha and replaces its colour, so the fill shows just where the icon
  // has pixels.
  tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
  tint.fillRect(pm.rect(), color);
  // Painting on the pixmap has to end before it is drawn into the widget.
  tint.end();
  p.drawPixmap(r, pm);
}

DownloadAppBanner::DownloadAppBanner(QWidget* parent) : QWidget(parent) {
  setFixedSize(0, 0);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

}  // namespace pelk
