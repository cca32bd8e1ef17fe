/*
 * Supplies parts for a page: a top bar with a back button and title, a scrolling column of limited
 * width, and rows and buttons that paint themselves. The row and switch buttons leave clicks and
 * state to QAbstractButton and share one row painter; the switch row then draws its switch in the
 * room it kept clear at the right. Painters read the current theme on each paint, whereas margins,
 * fonts and fixed heights stored in widgets are set again in theme callbacks.
 */
#include "widgets/folder_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "theme/theme.h"
#include "widgets/controls.h"

namespace pelk {

FolderPageBar::FolderPageBar(const QString& title, std::function<void()> back, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  auto* arrow = new IconButton(IconKind::back, QStringLiteral("Назад"), 40, 22, this);
  arrow->setObjectName(QStringLiteral("page.back"));
  // The click calls back without a test, so it must hold a callable: an empty std::function would
  // throw here.
  connect(arrow, &QPushButton::clicked, this, [back] { back(); });
  _title = new QLabel(title, this);
  _title->setObjectName(QStringLiteral("page.title"));
  // A title may contain any characters; as plain text, one such as "<b>" is shown as written and
  // not read as markup.
  _title->setTextFormat(Qt::PlainText);
  _trailing = new QHBoxLayout;
  row->addWidget(arrow);
  row->addWidget(_title, 1);
  row->addLayout(_trailing);
  row->setAlignment(_trailing, Qt::AlignVCenter);
  onThemeChanged(this, [this, row] {
    const auto& t = Theme::current();
    row->setContentsMargins(t.px(8), t.px(8), t.px(8), t.px(8));
    row->setSpacing(t.px(12));
    _title->setFont(t.font(22));
    setLabelColor(_title, t.scheme().onSurface);
    setFixedHeight(t.px(64));
  });
}

void FolderPageBar::setTitle(const QString& title) { _title->setText(title); }

bool FolderPageBar::event(QEvent* e) {
  // Controls added at the end keep to the bar's row: a page's filled button (54 px) ran over
  // the bar's margins.
  if (e->type() == QEvent::LayoutRequest) {
    const int room = Theme::current().px(40);
    // Fixing a height asks for another layout pass; by then the maximum equals room, so the
    // control is skipped and the passes settle. Nested layouts and spacers have no widget and are
    // passed over.
    for (int i = 0; i < _trailing->count(); ++i)
      if (QWidget* w = _trailing->itemAt(i)->widget(); w && w->maximumHeight() > room) w->setFixedHeight(room);
  }
  return QWidget::event(e);
}

FolderColumn makeFolderColumn(QWidget* parent, double maxWidth, double top, double bottom) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  body->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  auto* outer = new QHBoxLayout(body);
  auto* inner = new QWidget(body);
  auto* column = new QVBoxLayout(inner);
  column->setSpacing(0);
  outer->addStretch(1);
  // The 1:1000:1 stretch gives the column nearly the whole width until it reaches its maximum; the
  // rest is then split evenly, which centres it. With a maximum of 600, a 1000 px view leaves 200
  // on each side.
  outer->addWidget(inner, 1000);
  outer->addStretch(1);
  // Captured by value, since the callback outlives this call and its parameters.
  onThemeChanged(inner, [=] {
    const auto& t = Theme::current();
    inner->setMaximumWidth(t.px(maxWidth));
    outer->setContentsMargins(0, t.px(top), 0, t.px(bottom));
    column->setContentsMargins(0, 0, 0, 0);
  });
  // Hands body to the scroll area, which deletes it from then on; Qt wants the layout in place
  // before this call.
  scroll->setWidget(body);
  return {scroll, column};
}

void paintFolderRow(QPainter& p, const QRect& r, IconKind icon, const QString& title, const QString& subtitle,
                    bool hover, bool danger) {
  const auto& t = Theme::current();
  p.setRenderHint(QPainter::Antialiasing);
  if (hover) p.fillRect(r, tone::withAlpha(t.scheme().onSurface, 0.04));
  const int size = t.px(24);
  p.drawPixmap(r.left() + t.px(16), r.center().y() - size / 2,
               drawIcon(icon, danger ? t.scheme().error : t.scheme().onSurfaceVariant, size, p.device()->devicePixelRatioF()));
  const int x = r.left() + t.px(16 + 24 + 20);
  // The text starts at 60 and stops 48 short of the right edge. At scale 1 a row 320 wide has
  // right() 319, so room is 319 - 60 - 48 = 211; the floor of 1 keeps the width positive in a very
  // narrow row.
  const int room = std::max(1, r.right() - x - t.px(16 + 24 + 8));
  const QFont tf = t.font(16), sf = t.font(13);
  const QFontMetrics tm(tf), sm(sf);
  // Title and subtitle are centred as one block, so a title alone sits in the middle. With line
  // heights 20 and 16 in a 64 px row, the block is 36, the title starts at 14 and the subtitle at
  // 34.
  const int block = tm.height() + (subtitle.isEmpty() ? 0 : sm.height());
  const int y = r.top() + (r.height() - block) / 2;
  p.setFont(tf);
  p.setPen(danger ? t.scheme().error : t.scheme().onSurface);
  p.drawText(QRect(x, y, room, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(title, Qt::ElideRight, room));
  if (subtitle.isEmpty()) return;
  p.setFont(sf);
  p.setPen(t.colors().muted);
  p.drawText(QRect(x, y + tm.height(), room, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             sm.elidedText(subtitle, Qt::ElideRight, room));
}

void paintSwitch(QPainter& p, const QRectF& track, bool on) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(on ? Qt::NoPen : QPen(s.onSurfaceVariant, t.pxf(2)));
  p.setBrush(on ? s.primary : s.surfaceContainer);
  // The outline is 2 wide and centred on its path, so an inset of 1 keeps it inside the track.
  p.drawRoundedRect(track.adjusted(t.pxf(1), t.pxf(1), -t.pxf(1), -t.pxf(1)), track.height() / 2, track.height() / 2);
  const double knob = on ? t.pxf(24) : t.pxf(16);
  // The knob's centre lies 16 from the end, half the height of a 32 px track. In a 52 px track the
  // "on" knob spans 24 to 48 and the smaller "off" knob 8 to 24. These distances follow the theme,
  // not the track, so the caller must pass a track of 52 x 32 theme units.
  const double cx = on ? track.right() - t.pxf(16) : track.left() + t.pxf(16);
  p.setPen(Qt::NoPen);
  p.setBrush(on ? s.onPrimary : s.onSurfaceVariant);
  p.drawEllipse(QPointF(cx, track.center().y()), knob / 2, knob / 2);
}

FolderRowButton::FolderRowButton(IconKind icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _subtitle(subtitle) {
  setText(title);
  setCursor(Qt::PointingHandCursor);
  // Makes Qt repaint the row when the pointer enters or leaves; the tint is read from underMouse()
  // while painting and would otherwise go stale.
  setAttribute(Qt::WA_Hover);
}

QSize FolderRowButton::sizeHint() const { return {Theme::current().px(320), Theme::current().px(64)}; }

void FolderRowButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintFolderRow(p, rect(), _icon, text(), _subtitle, underMouse(), _danger);
}

void FolderRowButton::setDanger(bool danger) {
  _danger = danger;
  update();
}

FolderSwitchRow::FolderSwitchRow(IconKind icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _subtitle(subtitle) {
  setText(title);
  // QAbstractButton flips the checked state itself on a click, and the switch is drawn from that
  // state.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void FolderSwitchRow::setSubtitle(const QString& subtitle) {
  if (subtitle == _subtitle) return;
  _subtitle = subtitle;
  // Gaining or losing the subtitle changes the height hint between 56 and 72, so the layout has to
  // ask again.
  updateGeometry();
  update();
}

QSize FolderSwitchRow::sizeHint() const {
  const auto& t = Theme::current();
  return {t.px(320), t.px(_subtitle.isEmpty() ? 56 : 72)};
}

void FolderSwitchRow::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  // Narrows the row so its text ends before the switch: at width 320 the text stops near 219, and
  // the track begins at 320 - 68 = 252.
  const QRect text = rect().adjusted(0, 0, -t.px(52), 0);
  paintFolderRow(p, text, _icon, this->text(), _subtitle, underMouse());
  // The switch: a track 52 x 32 with its knob at the end the state names.
  paintSwitch(p, QRectF(width() - t.px(16 + 52), (height() - t.px(32)) / 2.0, t.px(52), t.px(32)), isChecked());
}

FolderDangerButton::FolderDangerButton(const QString& text, IconKind icon, QWidget* parent)
    : QPushButton(text, parent), _icon(icon) {
  setCursor(Qt::PointingHandCursor);
  onThemeChanged(this, [this] {
    setFont(Theme::current().font(15, QFont::Medium));
    setFixedHeight(Theme::current().px(44));
    // A new theme may change only colours, which are read while painting, so a repaint is asked
    // for explicitly.
    update();
  });
}

void FolderDangerButton::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  const QColor error = isEnabled() ? t.scheme().error : tone::withAlpha(t.scheme().error, 0.38);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(error, t.pxf(1)));
  p.setBrush(underMouse() && isEnabled() ? tone::withAlpha(error, 0.08) : QColor(Qt::transparent));
  // Half a pixel in, a 1 px outline falls within the widget instead of being cut at its edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  const QFontMetrics fm(font());
  const int icon = t.px(20), gap = t.px(8);
  const int total = icon + gap + fm.horizontalAdvance(text());
  // Icon, gap and label are centred together: at width 200 with a label of 92, total is 120, the
  // icon starts at 40 and the label at 68.
  const int x = (width() - total) / 2;
  p.drawPixmap(x, (height() - icon) / 2, drawIcon(_icon, error, icon, devicePixelRatioF()));
  p.setPen(error);
  p.drawText(QRect(x + icon + gap, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace pelk
