/*
 * Builds the parts of settings pages: rows with optional icons and switches, headings, notes,
 * gaps, a busy bar, segmented choices and sliders. Sizes are kept in logical pixels and scaled
 * through Theme, either in onThemeChanged callbacks or while measuring and painting. SettingsRow
 * measures and draws itself, so its height, its text and its trailing controls must all reckon
 * with the same widths. Segments and sliders emit their signals for a user's change, while a value
 * set through setCurrent or setValue stays silent.
 */
#include "widgets/settings_rows.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QContextMenuEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>

#include "widgets/folder_parts.h"
#include "theme/theme.h"
#include "widgets/controls.h"

namespace pelk {

using namespace settings_style;

namespace {

// The normal tone returns the caller's colour, since the title and the icon fall back to different
// ones.
QColor toneColor(SettingsRow::Tone tone, const QColor& normal) {
  const Theme& t = Theme::current();
  switch (tone) {
    case SettingsRow::Tone::error: return t.scheme().error;
    case SettingsRow::Tone::primary: return t.scheme().primary;
    case SettingsRow::Tone::normal: break;
  }
  return normal;
}

}  // namespace

SettingsRow::SettingsRow(std::optional<IconKind> icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _subtitle(subtitle), _trailing(new QHBoxLayout) {
  setText(title);
  setCursor(Qt::PointingHandCursor);
  // Makes Qt repaint the row when the pointer enters or leaves, which the underMouse tint in
  // paintEvent depends on.
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The trailing controls are placed by hand (placeTrailing): a layout of the row's own would
  // replace its height for width.
  onThemeChanged(this, [this] { relayout(); });
}

// The layout was never installed on the row, so the row has to delete it. That removes only the
// layout items; the widgets are children of the row and go with it.
SettingsRow::~SettingsRow() { delete _trailing; }

// Call this after anything that changes the room for text or controls. updateGeometry makes the
// parent layout ask for the height again, and the controls are placed directly because no resize
// event comes when the size stays the same.
void SettingsRow::relayout() {
  _trailing->setSpacing(Theme::current().px(8));
  updateGeometry();
  placeTrailing();
  update();
}

void SettingsRow::placeTrailing() {
  if (!_trailing->count()) return;
  const Theme& t = Theme::current();
  // With scale 1, a checkable row 360 wide ends its controls at 360 - 16 - (52 + 12) = 280, so
  // controls 40 wide start at 240.
  const int right = width() - t.px(kRowSide) - (isCheckable() ? t.px(kSwitchWidth + kTrailingGap) : 0);
  const int w = _trailing->sizeHint().width();
  _trailing->setGeometry(QRect(right - w, 0, w, height()));
}

void SettingsRow::resizeEvent(QResizeEvent*) { placeTrailing(); }

void SettingsRow::setSubtitle(const QString& subtitle) {
  if (subtitle == _subtitle) return;
  _subtitle = subtitle;
  // A new subtitle may wrap to another number of lines and so change the row's height.
  updateGeometry();
  update();
}

void SettingsRow::setIcon(std::optional<IconKind> icon) {
  _icon = icon;
  relayout();
}

// Overwrites the icon's tone as well, so a different icon tone must be set after this call.
void SettingsRow::setTone(Tone tone) {
  _tone = tone;
  _iconTone = tone;
  update();
}

void SettingsRow::setIconTone(Tone tone) {
  _iconTone = tone;
  update();
}

void SettingsRow::setClickable(bool on) {
  _clickable = on;
  setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void SettingsRow::setSwitch(bool on) {
  // Must come before setChecked, which has no effect on a button that is not checkable.
  setCheckable(true);
  setChecked(on);
  relayout();
}

// Refusing the position is what makes a non-clickable row ignore mouse presses while it stays
// enabled and unfaded.
bool SettingsRow::hitButton(const QPoint& pos) const { return _clickable && rect().contains(pos); }

void SettingsRow::changeEvent(QEvent* e) {
  QAbstractButton::changeEvent(e);
  if (e->type() == QEvent::EnabledChange) update();
}

int SettingsRow::textLeft() const {
  const Theme& t = Theme::current();
  return t.px(kRowSide) + (_icon ? t.px(kRowIcon + kRowIconGap) : 0);
}

// The width left for the title and subtitle. At scale 1, a row 360 wide with an icon, a switch and
// controls 40 wide has 60 taken at the left and 16 + 64 + 52 at the right, leaving 168. The lower
// bound of 1 keeps the wrapping rectangle valid in very narrow rows.
int SettingsRow::textRoom(int width) const {
  const Theme& t = Theme::current();
  int end = t.px(kRowSide);
  if (isCheckable()) end += t.px(kSwitchWidth + kTrailingGap);
  const int trailing = _trailing->count() ? _trailing->sizeHint().width() : 0;
  if (trailing) end += trailing + t.px(kTrailingGap);
  return std::max(1, width - textLeft() - end);
}

int SettingsRow::heightForWidth(int width) const {
  const Theme& t = Theme::current();
  const QFontMetrics tm(t.font(kTitleSize)), sm(t.font(kSubtitleSize));
  const int room = textRoom(width);
  // The huge height leaves the text bounded by width alone. Fonts, flags and room must match
  // paintEvent, or the text would not fit the height reported here.
  int h = tm.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, text()).height();
  if (!_subtitle.isEmpty()) h += t.px(2) + sm.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, _subtitle).height();
  int controls = _trailing->count() ? _trailing->sizeHint().height() : 0;
  if (isCheckable()) controls = std::max(controls, t.px(kSwitchHeight));
  // The tallest need wins. At scale 1, a title 19 high and a subtitle 15 high need 19 + 2 + 15 +
  // 20 = 56, just the minimum; a second subtitle line makes it 71.
  return std::max({t.px(kRowMinHeight), h + 2 * t.px(kRowVertical), controls + 2 * t.px(6)});
}

QSize SettingsRow::sizeHint() const {
  const int w = Theme::current().px(360);
  return {w, heightForWidth(w)};
}

QSize SettingsRow::minimumSizeHint() const { return {Theme::current().px(200), Theme::current().px(kRowMinHeight)}; }

void SettingsRow::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(0.5);
  if (_clickable && isEnabled() && underMouse()) p.fillRect(rect(), tone::withAlpha(t.scheme().onSurface, 0.04));
  if (_icon) {
    const int size = t.px(kRowIcon);
    p.drawPixmap(t.px(kRowSide), (height() - size) / 2,
                 drawIcon(*_icon, toneColor(_iconTone, t.scheme().onSurfaceVariant), size, devicePixelRatioF()));
  }
  const QFont tf = t.font(kTitleSize), sf = t.font(kSubtitleSize);
  const QFontMetrics tm(tf), sm(sf);
  const int x = textLeft(), room = textRoom(width());
  const int titleH = tm.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, text()).height();
  const int subH = _subtitle.isEmpty() ? 0 : t.px(2) + sm.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, _subtitle).height();
  // Centres title and subtitle as one block; subH already includes the gap of 2. In a row 56 high
  // with heights 19 and 17 the block starts at 10.
  const int y = (height() - titleH - subH) / 2;
  p.setFont(tf);
  p.setPen(toneColor(_tone, t.scheme().onSurface));
  p.drawText(QRect(x, y, room, titleH), Qt::AlignLeft | Qt::TextWordWrap, text());
  if (!_subtitle.isEmpty()) {
    p.setFont(sf);
    p.setPen(t.colors().muted);
    p.drawText(QRect(x, y + titleH + t.px(2), room, subH), Qt::AlignLeft | Qt::TextWordWrap, _subtitle);
  }
  if (!isCheckable()) return;
  // In a row 360 wide at scale 1 the switch starts at 292, which leaves the gap of 12 after
  // trailing controls that end at 280.
  paintSwitch(p, QRectF(width() - t.px(kRowSide + kSwitchWidth), (height() - t.px(kSwitchHeight)) / 2.0,
                        t.px(kSwitchWidth), t.px(kSwitchHeight)),
              isChecked());
}

SettingsSubheading::SettingsSubheading(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setObjectName(QStringLiteral("settings.subheading"));
  onThemeChanged(this, [this] {
    const Theme& t = Theme::current();
    setFont(t.font(15, QFont::Medium));
    setContentsMargins(t.px(kRowSide), t.px(14), t.px(kRowSide), t.px(4));
    setLabelColor(this, t.scheme().primary);
  });
}

SettingsNote::SettingsNote(const QString& text, double size, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  onThemeChanged(this, [this, size] {
    const Theme& t = Theme::current();
    setFont(t.font(size));
    setContentsMargins(t.px(kRowSide), t.px(2), t.px(kRowSide), t.px(8));
    setLabelColor(this, t.colors().muted);
  });
}

QWidget* settingsGap(double logicalHeight, QWidget* parent) {
  auto* gap = new QWidget(parent);
  onThemeChanged(gap, [gap, logicalHeight] { gap->setFixedHeight(Theme::current().px(logicalHeight)); });
  return gap;
}

SettingsProgressBar::SettingsProgressBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings.progress"));
  // Rounding at a small scale must not make the bar vanish.
  onThemeChanged(this, [this] { setFixedHeight(std::max(1, Theme::current().px(2))); });
}

void SettingsProgressBar::run() {
  _run.start(0, 1, 1200, [this] {
    update();
    // The last callback of one pass starts the next, as long as the bar is visible and motion is
    // not reduced.
    if (!_run.running() && isVisible() && !Motion::reduced()) run();
  });
}

void SettingsProgressBar::showEvent(QShowEvent*) {
  if (!Motion::reduced()) run();
}

// Ends the pass at once; the next show event starts a fresh one.
void SettingsProgressBar::hideEvent(QHideEvent*) { _run.stop(); }

void SettingsProgressBar::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.fillRect(rect(), tone::withAlpha(t.scheme().primary, 0.2));
  const double w = width() * 0.3;
  // The block enters from beyond the left edge and leaves past the right. In a bar 200 wide it is
  // 60 wide and moves from -60 through 70 at half time to 200.
  const double x = -w + (width() + w) * _run.value();
  p.fillRect(QRectF(x, 0, w, height()), t.scheme().primary);
}

namespace {

// One segment: rounded at the outer ends, filled while selected.
class SegmentButton : public QAbstractButton {
 public:
  SegmentButton(const QString& text, bool first, bool last, QWidget* parent)
      : QAbstractButton(parent), _first(first), _last(last) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
  }
  QSize sizeHint() const override {
    const Theme& t = Theme::current();
    return {QFontMetrics(t.font(14, QFont::Medium)).horizontalAdvance(text()) + t.px(28), t.px(36)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    const SchemeColors& s = t.scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    const double r = height() / 2.0;
    // The half-pixel inset keeps the outline's outer half from being cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    // Inner ends are stretched by the radius so that their round corners fall outside the box, and
    // the intersection below cuts them straight. Neighbouring segments thus meet at flat edges.
    shape.addRoundedRect(box.adjusted(_first ? 0 : -r, 0, _last ? 0 : r, 0), r, r);
    QPainterPath clip;
    clip.addRect(box);
    shape = shape.intersected(clip);
    p.setPen(QPen(tone::withAlpha(s.onSurfaceVariant, 0.5), t.pxf(1)));
    p.setBrush(isChecked() ? s.secondaryContainer : Qt::transparent);
    p.drawPath(shape);
    p.setPen(isChecked() ? s.onSecondaryContainer : s.onSurface);
    p.setFont(t.font(14, QFont::Medium));
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  bool _first, _last;
};

}  // namespace

SettingsSegments::SettingsSegments(const QList<QPair<QVariant, QString>>& entries, QWidget* parent)
    : QWidget(parent), _entries(entries) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < entries.size(); ++i) {
    auto* b = new SegmentButton(entries[i].second, i == 0, i == entries.size() - 1, this);
    b->setObjectName(QStringLiteral("segment:") + entries[i].second);
    row->addWidget(b, 1);
    _buttons << b;
    const QVariant value = entries[i].first;
    connect(b, &QAbstractButton::clicked, this, [this, value] {
      // A click has already toggled the button, so pressing the selected segment would leave it
      // unchecked; setCurrent checks it again. The signal is emitted in that case too.
      setCurrent(value);
      emit chosen(value);
    });
  }
  onThemeChanged(this, [this] { setFixedHeight(Theme::current().px(36)); });
}

// The buttons are not exclusive by themselves: this loop keeps one choice, pairing entries and
// buttons by index. A value that matches no entry leaves all segments unchecked.
void SettingsSegments::setCurrent(const QVariant& value) {
  _current = value;
  for (int i = 0; i < _entries.size(); ++i) _buttons[i]->setChecked(_entries[i].first == value);
}

void SettingsSegments::setTooltip(int index, const QString& text) {
  if (index >= 0 && index < _buttons.size()) _buttons[index]->setToolTip(text);
}

SettingsSliderRow::SettingsSliderRow(const QString& title, double from, double to, int steps,
                                     std::function<QString(double)> format, QWidget* parent)
    : QWidget(parent), _from(from), _to(to), _steps(steps), _format(std::move(format)) {
  auto* column = new QVBoxLayout(this);
  _title = new QLabel(title, this);
  _title->setTextFormat(Qt::PlainText);
  column->addWidget(_title);
  auto* row = new QHBoxLayout;
  _slider = new QSlider(Qt::Horizontal, this);
  _slider->setObjectName(QStringLiteral("slider"));
  _slider->setRange(0, steps);
  _value = new QLabel(this);
  _value->setObjectName(QStringLiteral("value"));
  _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(_slider, 1);
  row->addWidget(_value);
  column->addLayout(row);
  connect(_slider, &QSlider::valueChanged, this, [this](int step) {
    // The slider itself holds whole steps. For 0.5 to 2 in 6 steps, step 2 gives 0.5 + 1.5 * 2 / 6
    // = 1.0.
    const double v = _from + (_to - _from) * step / _steps;
    _value->setText(_format(v));
    _slider->setToolTip(_format(v));
    emit moved(v);
  });
  onThemeChanged(this, [this, column, row] {
    const Theme& t = Theme::current();
    pad();
    column->setSpacing(t.px(4));
    row->setSpacing(t.px(12));
    _title->setFont(t.font(kTitleSize));
    setLabelColor(_title, t.scheme().onSurface);
    _value->setFont(t.font(14));
    _value->setFixedWidth(t.px(64));
    setLabelColor(_value, t.colors().muted);
  });
}

// Read back from the slider's step, so the result lies on the step grid even if setValue was given
// something between.
double SettingsSliderRow::value() const { return _from + (_to - _from) * _slider->value() / _steps; }

void SettingsSliderRow::setValue(double v) {
  // Rounds to the nearest step and clamps to the ends: with 0.5 to 2 in 6 steps, 1.1 gives 2.4 and
  // so step 2.
  const int step = std::clamp(int(std::lround((v - _from) / (_to - _from) * _steps)), 0, _steps);
  // Keeps moved from being emitted for a value set by code. The handler that writes the texts is
  // silenced too, so they are set by hand below.
  const QSignalBlocker quiet(_slider);
  _slider->setValue(step);
  _value->setText(_format(v));
  _slider->setToolTip(_format(v));
}

QString SettingsSliderRow::valueText() const { return _value->text(); }

void SettingsSliderRow::setSide(double side) {
  _side = side;
  pad();
}

void SettingsSliderRow::pad() {
  const Theme& t = Theme::current();
  layout()->setContentsMargins(t.px(_side), t.px(10), t.px(_side), t.px(6));
}

void SettingsSliderRow::contextMenuEvent(QContextMenuEvent* e) {
  // Accepting stops the event from going on to the parent widgets. The value is left alone;
  // whoever listens to resetAsked decides on the default.
  e->accept();
  emit resetAsked();
}

// Taking the first item until none is left empties the layout, and nested layouts are emptied by
// recursion.
void clearSettingsLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the tree at once: lookups by name must not find the old rows.
      w->hide();
      w->setParent(nullptr);
      // Deletion waits for the event loop, so a row may trigger this from its own signal handler.
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clearSettingsLayout(inner);
    }
    // Frees the widget's wrapper, the spacer or the nested layout itself, but never a widget.
    delete item;
  }
}

}  // namespace pelk
