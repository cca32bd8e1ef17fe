/*
 * Provides themed buttons, a text field, a panel and palette helpers for the interface. The
 * buttons and the field register a theme callback that refreshes fonts and sizes, while their
 * paint methods read colours from the current theme at the time of painting. Setters store a value
 * and then repaint or restyle. The text field is a row of child widgets inside a background it
 * paints itself, and its restyle method is the one place where theme, enabled state and text size
 * come together.
 */
#include "widgets/controls.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include "theme/theme.h"
#include "widgets/spinner.h"

namespace pelk {

using tone::withAlpha;

// Sets three roles because widgets read different ones: labels and plain frame lines use
// WindowText, line edits use Text and buttons use ButtonText. Other roles keep their values.
void setLabelColor(QWidget* label, const QColor& color) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  pal.setColor(QPalette::ButtonText, color);
  label->setPalette(pal);
}

FilledButton::FilledButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent), _ring(new Spinner(22, 2, this)) {
  _ring->hide();
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  onThemeChanged(this, [this] {
    const auto& t = Theme::current();
    setFont(t.font(16, QFont::Medium));
    setFixedHeight(t.px(54));
    _ring->setColor(t.scheme().onPrimary);
    updateGeometry();
    update();
  });
}

// Busy changes the look alone: the ring replaces the label. Enabling or disabling the button is
// left to the caller.
void FilledButton::setBusy(bool busy) {
  _busy = busy;
  _ring->setVisible(busy);
  update();
}

QSize FilledButton::sizeHint() const {
  const auto& t = Theme::current();
  // Leaves 24 units on either side of the label, with a floor of 64. At a scale of one, a label
  // 100 wide asks for 148 and a label 10 wide for 64.
  return {std::max(t.px(64), fontMetrics().horizontalAdvance(text()) + t.px(48)), t.px(54)};
}

void FilledButton::resizeEvent(QResizeEvent* e) {
  QPushButton::resizeEvent(e);
  // The ring is not in a layout, so it has to be centred again whenever the button changes size.
  _ring->move((width() - _ring->width()) / 2, (height() - _ring->height()) / 2);
}

void FilledButton::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A button disabled while it is busy keeps the primary fill instead of the greyed one, so the
  // ring, drawn in onPrimary, still contrasts with it.
  const bool on = isEnabled() || _busy;
  QColor fill = t.scheme().primary;
  if (!on) fill = withAlpha(t.scheme().onSurface, 0.12);
  else if (isDown()) fill = tone::mix(fill, Qt::black, 0.1);
  else if (underMouse()) fill = tone::mix(fill, Qt::white, 0.08);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(rect(), t.pxf(14), t.pxf(14));
  if (hasFocus()) {
    p.setPen(QPen(withAlpha(t.scheme().onSurface, 0.5), 2));
    p.setBrush(Qt::NoBrush);
    // The inset of 1 is half the pen width of 2, which keeps the focus ring from being cut off at
    // the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), t.pxf(14), t.pxf(14));
  }
  // The fill and the focus ring are already painted here; only the label is left out, since the
  // spinner sits in its place.
  if (_busy) return;
  p.setPen(on ? t.scheme().onPrimary : withAlpha(t.scheme().onSurface, 0.38));
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

TextLink::TextLink(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  onThemeChanged(this, [this] {
    setFont(Theme::current().font(15, QFont::Medium));
    setFixedHeight(Theme::current().px(40));
    update();
  });
}

void TextLink::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse() && isEnabled()) {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(_color.value_or(t.scheme().primary), 0.08));
    p.drawRoundedRect(rect(), t.pxf(10), t.pxf(10));
  }
  const QColor ink = isEnabled() ? _color.value_or(t.scheme().primary) : withAlpha(t.scheme().onSurface, 0.38);
  p.setPen(ink);
  p.setFont(font());
  if (!_glyph) {
    p.drawText(rect(), Qt::AlignCenter, text());
    return;
  }
  const double g = t.pxf(18), gap = t.pxf(8);
  // Icon, gap and label are centred as one group. At a scale of one, with a button 200 wide and a
  // label of 74, the group is 18 + 8 + 74 = 100 wide, so the icon starts at 50 and the label at
  // 76.
  const double w = g + gap + QFontMetricsF(font()).horizontalAdvance(text());
  const double x = (width() - w) / 2;
  paintIcon(p, *_glyph, QRectF(x, (height() - g) / 2, g, g), ink);
  p.drawText(QRectF(x + g + gap, 0, width() - x - g - gap, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

QSize TextLink::sizeHint() const {
  const QSize base = QPushButton::sizeHint();
  if (!_glyph) return base;
  const auto& t = Theme::current();
  // Makes room for the icon (18) and the gap (8) that paintEvent puts before the label, plus 8 to
  // spare.
  return QSize(base.width() + t.px(18 + 8) + t.px(8), base.height());
}

TextField::TextField(const QString& key, const QString& label, IconKind icon, QWidget* parent)
    : QWidget(parent), _icon(icon), _glyph(new QLabel(this)), _prefix(new QLabel(this)), _edit(new QLineEdit(this)) {
  _edit->setObjectName(key);
  _edit->setPlaceholderText(label);
  _edit->setAccessibleName(label);
  _edit->setFrame(false);
  _prefix->setTextFormat(Qt::PlainText);
  _prefix->hide();
  auto* row = new QHBoxLayout(this);
  row->addWidget(_glyph);
  row->addWidget(_prefix);
  row->addWidget(_edit, 1);
  // Giving focus to the field passes it on to the edit, so callers need not reach for the inner
  // widget.
  setFocusProxy(_edit);
  _edit->installEventFilter(this);
  // Registered last because restyle uses the layout and the child widgets made above.
  onThemeChanged(this, [this] { restyle(); });
}

bool TextField::eventFilter(QObject* watched, QEvent* e) {
  // The focus ring is painted by the field around the edit.
  if (watched == _edit && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) update();
  // The event is passed on, not consumed, so the edit still handles its own focus change.
  return QWidget::eventFilter(watched, e);
}

void TextField::setPrefix(const QString& prefix) {
  _prefix->setText(prefix);
  _prefix->setVisible(!prefix.isEmpty());
}

QToolButton* TextField::addTrailingButton() {
  auto* button = new QToolButton(this);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  // Without a focus policy, a click on the button leaves the keyboard focus, and so the caret, in
  // the edit.
  button->setFocusPolicy(Qt::NoFocus);
  // The cast relies on the constructor having installed a QHBoxLayout; another kind of layout
  // would need a change here and in restyle.
  static_cast<QHBoxLayout*>(layout())->addWidget(button);
  // The new button has no icon or icon size yet; restyle supplies both, the icon only if one has
  // been set.
  restyle();
  return button;
}

void TextField::setTrailingIcon(IconKind icon) {
  _trailing = icon;
  restyle();
}

void TextField::setTextSize(double px, double letterSpacing) {
  _textPx = px;
  _letterSpacing = letterSpacing;
  restyle();
}

void TextField::changeEvent(QEvent* e) {
  // The text colour is stored in child palettes, so a change of the enabled state has to write
  // them again; a repaint alone would leave the old colour.
  if (e->type() == QEvent::EnabledChange) restyle();
  QWidget::changeEvent(e);
}

// Derives the whole look again from the theme and the stored settings, so it can run any number of
// times with the same result. Call it after changing a field it reads, such as the text size,
// letter spacing or trailing icon.
void TextField::restyle() {
  const auto& t = Theme::current();
  const auto& s = t.scheme();
  layout()->setContentsMargins(t.px(16), t.px(4), t.px(8), t.px(4));
  static_cast<QHBoxLayout*>(layout())->setSpacing(t.px(10));
  // Height grows with the font but has a floor. At a scale of one, a line height of 20 gives 48
  // and is raised to 52, while 30 gives 58.
  setFixedHeight(std::max(t.px(52), QFontMetrics(t.font(_textPx)).height() + t.px(28)));
  const QColor text = isEnabled() ? s.onSurface : withAlpha(s.onSurface, 0.38);
  _edit->setFont(t.font(_textPx, QFont::Normal, _letterSpacing));
  QPalette pal = _edit->palette();
  // The edit's own background is transparent, so the rounded fill painted by the field shows
  // through.
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, text);
  pal.setColor(QPalette::PlaceholderText, t.colors().muted);
  pal.setColor(QPalette::Highlight, withAlpha(s.primary, 0.35));
  // The selection tint is only 35 percent opaque, so selected text keeps its normal colour.
  pal.setColor(QPalette::HighlightedText, text);
  _edit->setPalette(pal);
  _glyph->setPixmap(drawIcon(_icon, t.colors().muted, t.px(20), devicePixelRatioF()));
  _prefix->setFont(t.font(_textPx));
  setLabelColor(_prefix, text);
  // Goes over the tool buttons found below this field, so they share one trailing icon. Until an
  // icon is set, just their size is changed.
  for (auto* b : findChildren<QToolButton*>()) {
    b->setIconSize(QSize(t.px(20), t.px(20)));
    if (_trailing) b->setIcon(QIcon(drawIcon(*_trailing, t.colors().muted, t.px(20), devicePixelRatioF())));
  }
  update();
}

void TextField::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(_edit->hasFocus() ? QPen(t.scheme().primary, 1.5) : Qt::NoPen);
  QColor fill = t.scheme().surfaceLow;
  if (!isEnabled()) fill = withAlpha(fill, 0.6);
  p.setBrush(fill);
  // Inside the contents margins, where the layout puts the edit.
  p.drawRoundedRect(QRectF(contentsRect()).adjusted(1, 1, -1, -1), t.pxf(12), t.pxf(12));
}

// The colour is given as a function and asked for at each paint, so a repaint picks up the current
// theme. The function must not be empty, as paintEvent calls it without a check. The radius is
// kept unscaled and converted when painting.
FilledPanel::FilledPanel(std::function<QColor()> fill, double radius, QWidget* parent)
    : QWidget(parent), _fill(std::move(fill)), _radius(radius) {}

void FilledPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(_fill());
  const double r = Theme::current().pxf(_radius);
  p.drawRoundedRect(QRectF(rect()), r, r);
}

IconButton::IconButton(IconKind icon, const QString& tooltip, double size, double iconSize, QWidget* parent)
    : QPushButton(parent), _icon(icon), _size(size), _iconSize(iconSize) {
  setToolTip(tooltip);
  setAccessibleName(tooltip);
  setCursor(Qt::PointingHandCursor);
  // Reachable with the Tab key, while a click does not take the focus from another widget.
  setFocusPolicy(Qt::TabFocus);
  onThemeChanged(this, [this] {
    setFixedSize(sizeHint());
    update();
  });
}

void IconButton::setIcon(IconKind icon) {
  _icon = icon;
  update();
}

void IconButton::setTonal(bool tonal) {
  _tonal = tonal;
  update();
}

// An empty optional returns the icon to the theme's colour.
void IconButton::setIconColor(std::optional<QColor> color) {
  _color = std::move(color);
  update();
}

QSize IconButton::sizeHint() const {
  const int s = Theme::current().px(_size);
  return {s, s};
}

void IconButton::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // The tonal circle goes down first, as the hover tint is translucent and is meant to lie over
  // it.
  if (_tonal) {
    p.setBrush(t.scheme().secondaryContainer);
    p.drawEllipse(rect());
  }
  if (underMouse() && isEnabled()) {
    p.setBrush(withAlpha(t.scheme().onSurface, 0.08));
    p.drawEllipse(rect());
  }
  // An explicit colour wins; otherwise the choice follows the background, so the icon matches the
  // tonal circle when there is one.
  const QColor fg = _color.value_or(_tonal ? t.scheme().onSecondaryContainer : t.scheme().onSurfaceVariant);
  const int icon = t.px(_iconSize);
  p.drawPixmap((width() - icon) / 2, (height() - icon) / 2, drawIcon(_icon, fg, icon, devicePixelRatioF()));
}

// Works on a copy of the palette passed in: the roles set below are replaced in the three colour
// groups and the others are kept.
QPalette interfacePalette(QPalette pal) {
  const SchemeColors& c = Theme::current().scheme();
  const QColor accent = Theme::current().colors().accent;
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    // Disabled text and placeholders fade to 38 percent opacity; the backgrounds are the same in
    // the three groups.
    const bool off = g == QPalette::Disabled;
    const QColor text = off ? tone::withAlpha(c.onSurface, 0.38) : c.onSurface;
    pal.setColor(g, QPalette::Window, c.surface);
    pal.setColor(g, QPalette::WindowText, text);
    pal.setColor(g, QPalette::Base, c.surfaceLow);
    pal.setColor(g, QPalette::AlternateBase, c.surfaceContainer);
    pal.setColor(g, QPalette::Text, text);
    pal.setColor(g, QPalette::PlaceholderText, off ? tone::withAlpha(c.onSurfaceVariant, 0.38) : c.onSurfaceVariant);
    pal.setColor(g, QPalette::Button, c.surfaceContainer);
    pal.setColor(g, QPalette::ButtonText, text);
    // The bevel roles depend on the scheme. Dark schemes lighten the container for Light and use
    // lower surface tones for Mid and Dark; light schemes darken the container in steps of 110,
    // 130 and 160, where 110 divides the brightness by 1.1.
    pal.setColor(g, QPalette::Light, c.dark ? c.surfaceContainer.lighter(130) : c.surfaceLowest);
    pal.setColor(g, QPalette::Midlight, c.surfaceContainer);
    pal.setColor(g, QPalette::Mid, c.dark ? c.surfaceLow : c.surfaceContainer.darker(110));
    pal.setColor(g, QPalette::Dark, c.dark ? c.surfaceLowest : c.surfaceContainer.darker(130));
    pal.setColor(g, QPalette::Shadow, c.dark ? QColor(0, 0, 0) : c.surfaceContainer.darker(160));
    // Selections, and the chosen entry of lists and menus, in the accent.
    pal.setColor(g, QPalette::Highlight, accent);
    pal.setColor(g, QPalette::HighlightedText, tone::contrast(accent));
    // Tooltips are dark with white text in every theme; a top-level tip has nothing under it
    // to blend with, so the tone is opaque.
    pal.setColor(g, QPalette::ToolTipBase, QColor::fromRgb(0x2B, 0x2E, 0x33));
    pal.setColor(g, QPalette::ToolTipText, Qt::white);
    pal.setColor(g, QPalette::Link, c.primary);
  }
  return pal;
}

void styleDropDown(QComboBox* box) {
  onThemeChanged(box, [box] {
    const SchemeColors& c = Theme::current().scheme();
    box->setFont(Theme::current().font(14));
    // The general palette comes first and the loop then overrides five roles, so the order
    // matters. Starting from the box's own palette is repeatable, since these roles are written
    // afresh on each theme change.
    QPalette pal = interfacePalette(box->palette());
    // The box and its list lie on cards: the card's tone, edges in the muted colour.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      pal.setColor(g, QPalette::Window, c.surfaceContainer);
      pal.setColor(g, QPalette::Light, c.surfaceContainer.lighter(c.dark ? 130 : 110));
      pal.setColor(g, QPalette::Mid, c.onSurfaceVariant);
      pal.setColor(g, QPalette::Dark, c.onSurfaceVariant);
      pal.setColor(g, QPalette::Shadow, tone::withAlpha(Qt::black, 0.3));
    }
    box->setPalette(pal);
  });
}

QFrame* dividerLine(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  // A plain horizontal frame line is drawn in WindowText, one of the roles setLabelColor sets, so
  // that helper can colour the divider too.
  onThemeChanged(line, [line] { setLabelColor(line, Theme::current().colors().divider); });
  return line;
}

}  // namespace pelk
