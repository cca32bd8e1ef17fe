/*
 * Lays out, paints and closes menus, sheets and drawers that live inside the window. MenuRows does
 * the row geometry, hover and hit testing for both the popup and the sheet, and its chosen signal
 * leads to the overlay's close with the entry's value. The popup ends at once, while the sheet and
 * the drawer run their animation back to 0 before they call finish. showOverlay ties this
 * together: it pushes the overlay on the nearest host and waits for its finished signal.
 */
#include "widgets/menus.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <qcoro/qcorosignal.h>

#include "theme/theme.h"

namespace pelk {

namespace {

// With v from 0 to 1 the alpha runs from 0 to 102, so half way through it is 51.
QColor scrim(double v) { return QColor(0, 0, 0, qRound(0.4 * 255 * v)); }

}  // namespace

MenuRows::MenuRows(std::vector<MenuEntry> entries, double rowHeight, QWidget* parent)
    : QWidget(parent), _entries(std::move(entries)), _rowHeight(rowHeight) {
  // Without tracking, Qt reports moves only while a button is held, and the hovered row would not
  // follow the pointer.
  setMouseTracking(true);
  onThemeChanged(this, [this] {
    updateGeometry();
    update();
  });
}

// Size hint, hit test, row rectangles and painting all add up these heights, so a change here
// keeps them in step. With a row height of 48, an entry with a subtitle takes 64 logical pixels.
int MenuRows::heightOf(const MenuEntry& e) const {
  const auto& t = Theme::current();
  if (e.isDivider()) return t.px(16);
  return t.px(e.subtitle.isEmpty() ? _rowHeight : _rowHeight + 16);
}

QSize MenuRows::sizeHint() const {
  const auto& t = Theme::current();
  int h = 0, w = t.px(180);
  const QFontMetrics fm(t.font(15));
  for (const auto& e : _entries) {
    h += heightOf(e);
    // The 68 logical pixels are the left margin, the icon, the gap and the room at the right. Only
    // labels widen the menu; a longer subtitle is elided when painted.
    w = std::max(w, t.px(16 + 20 + 12 + 20) + fm.horizontalAdvance(e.label));
  }
  return {w, h};
}

int MenuRows::rowAt(int y) const {
  int top = 0;
  for (size_t i = 0; i < _entries.size(); ++i) {
    const int h = heightOf(_entries[i]);
    // The lower edge belongs to the next row, so no pixel hits two rows. Dividers and points
    // outside the rows give -1.
    if (y >= top && y < top + h) return _entries[i].isDivider() ? -1 : int(i);
    top += h;
  }
  return -1;
}

// The first match wins when labels repeat, and an unknown label gives a null rectangle. An empty
// label matches the first divider.
QRect MenuRows::rowRect(const QString& label) const {
  int top = 0;
  for (const auto& e : _entries) {
    const int h = heightOf(e);
    if (e.label == label) return QRect(0, top, width(), h);
    top += h;
  }
  return {};
}

void MenuRows::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  int top = 0;
  const QFont title = t.font(15), sub = t.font(13);
  for (size_t i = 0; i < _entries.size(); ++i) {
    const MenuEntry& e = _entries[i];
    const int h = heightOf(e);
    const QRect r(0, top, width(), h);
    // Advanced before the divider branch, whose continue would otherwise leave the next row on top
    // of the divider.
    top += h;
    if (e.isDivider()) {
      p.fillRect(QRectF(0, r.center().y(), width(), std::max(1.0, t.pxf(1))), tone::withAlpha(t.scheme().onSurface, 0.12));
      continue;
    }
    if (int(i) == _hovered) p.fillRect(r, tone::withAlpha(t.scheme().onSurface, 0.08));
    const QColor fg = e.destructive ? t.scheme().error : t.scheme().onSurface;
    const int icon = t.px(20);
    p.drawPixmap(r.left() + t.px(16), r.center().y() - icon / 2, drawIcon(e.icon, fg, icon, devicePixelRatioF()));
    const int x = r.left() + t.px(16 + 20 + 12);
    p.setPen(fg);
    p.setFont(title);
    // Texts wider than the row end with an ellipsis rather than mid-letter at its edge.
    const int textW = r.right() - x - t.px(12);
    if (e.subtitle.isEmpty()) {
      p.drawText(QRect(x, r.top(), textW, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                 QFontMetrics(title).elidedText(e.label, Qt::ElideRight, textW));
    } else {
      const int lh = QFontMetrics(title).height();
      const int sh = QFontMetrics(sub).height();
      // Title, gap and subtitle are centred as one block: with heights 20 and 17 and a gap of 2,
      // the title starts 19 above the centre.
      const int y0 = r.center().y() - (lh + sh + t.px(2)) / 2;
      p.drawText(QRect(x, y0, textW, lh), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetrics(title).elidedText(e.label, Qt::ElideRight, textW));
      p.setFont(sub);
      p.setPen(t.scheme().onSurfaceVariant);
      p.drawText(QRect(x, y0 + lh + t.px(2), textW, sh), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetrics(sub).elidedText(e.subtitle, Qt::ElideRight, textW));
    }
  }
}

void MenuRows::mouseMoveEvent(QMouseEvent* e) {
  const int row = rowAt(e->position().toPoint().y());
  if (row != _hovered) {
    _hovered = row;
    update();
  }
}

void MenuRows::leaveEvent(QEvent*) {
  _hovered = -1;
  update();
}

// The row under the pointer at release decides, not the one that was pressed. A release over a
// divider or above or below the rows emits nothing.
void MenuRows::mouseReleaseEvent(QMouseEvent* e) {
  const int row = rowAt(e->position().toPoint().y());
  if (row >= 0) emit chosen(_entries[size_t(row)].value);
}

PopupMenu::PopupMenu(std::vector<MenuEntry> entries, QPoint at, QWidget* parent)
    : Overlay(parent), _rows(new MenuRows(std::move(entries), 48, this)), _at(at) {
  setObjectName(QStringLiteral("popupMenu"));
  connect(_rows, &MenuRows::chosen, this, [this](const QVariant& v) { close(v); });
}

void PopupMenu::relayout() {
  const auto& t = Theme::current();
  const QSize s = _rows->sizeHint();
  // The inner max in the clamp below matters when the menu is wider than the window: std::clamp
  // needs an upper bound that is not under the lower one.
  const int pad = t.px(8);
  // Opens at the point, kept inside the window.
  int x = std::clamp(_at.x(), pad, std::max(pad, width() - s.width() - pad));
  int y = _at.y();
  // A menu that would not fit below the point opens above it. In a window 600 high with a pad of
  // 8, a menu of 200 at y 500 would need 708, so it moves to 300.
  if (y + s.height() + pad > height()) y = std::max(pad, _at.y() - s.height());
  // The offset leaves room for the box's upper padding, which paintEvent adds back around the
  // rows.
  _rows->setGeometry(x, y + t.px(6), s.width(), s.height());
  update();
}

void PopupMenu::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(_rows->geometry()).adjusted(0, -t.px(6), 0, t.px(6));
  // Three faint shapes overlap from the largest to the smallest, so the shadow darkens towards the
  // box. The shift of 2 pushes it down: the largest reaches 1 above the box and 5 below it.
  for (int i = 3; i >= 1; --i) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 14));
    p.drawRoundedRect(box.adjusted(-i, -i + 2, i, i + 2), t.pxf(12) + i, t.pxf(12) + i);
  }
  p.setBrush(t.scheme().surfaceContainer);
  p.drawRoundedRect(box, t.pxf(12), t.pxf(12));
}

// MenuRows does not handle presses, so Qt passes them on to this widget. Without the test,
// pressing a row would close the menu before the release could choose it.
void PopupMenu::mousePressEvent(QMouseEvent* e) {
  if (!_rows->geometry().contains(e->position().toPoint())) close();
}

BottomSheet::BottomSheet(std::vector<MenuEntry> entries, QWidget* parent)
    : Overlay(parent), _rows(new MenuRows(std::move(entries), 56, this)) {
  setObjectName(QStringLiteral("bottomSheet"));
  connect(_rows, &MenuRows::chosen, this, [this](const QVariant& v) { close(v); });
  _anim.start(0, 1, Motion::reduced() ? 0 : 250, [this] { relayout(); }, Animation::easeOutCubic);
}

int BottomSheet::visibleBottom() const {
  // A window taller than the desktop keeps its lower part out of sight: the sheet rises from
  // the last row that is on a screen, and stays whole when it can.
  int bottom = height();
  if (const QScreen* screen = this->screen()) {
    const QRect desktop = screen->availableVirtualGeometry();
    // QRect::bottom() is the last row inside the desktop, so adding 1 gives the first row past it,
    // the same kind of edge as height().
    bottom = std::min(bottom, mapFromGlobal(QPoint(0, desktop.bottom() + 1)).y());
  }
  // The lower bound is the sheet's own height, itself capped by the window to keep the clamp's
  // bounds in order. If only 200 rows are visible and the sheet needs 300, the result is 300 and
  // the sheet's top stays in the window.
  return std::clamp(bottom, std::min(height(), _rows->sizeHint().height() + Theme::current().px(36)), height());
}

QRect BottomSheet::panel() const {
  const auto& t = Theme::current();
  const int w = std::min(width(), t.px(640));
  const int h = _rows->sizeHint().height() + t.px(36);
  // At value 0 the panel's top sits on the visible bottom, and at 1 the whole panel stands above
  // it. The height includes 36 logical pixels beyond the rows: 24 above them, as relayout places
  // them, and 12 below.
  const int y = visibleBottom() - qRound(h * _anim.value());
  return QRect((width() - w) / 2, y, w, h);
}

void BottomSheet::relayout() {
  const auto& t = Theme::current();
  const QRect r = panel();
  _rows->setGeometry(r.left() + t.px(8), r.top() + t.px(24), r.width() - t.px(16), _rows->sizeHint().height());
  update();
}

void BottomSheet::close(QVariant result) {
  // The first close wins; a second press during the slide can neither restart it nor change the
  // result.
  if (_closing) return;
  _closing = true;
  // Starts from the current value, so a sheet closed while still rising does not jump. finish
  // hides the overlay, so it has to wait until the animation has stopped.
  _anim.start(_anim.value(), 0, Motion::reduced() ? 0 : 200, [this, result] {
    relayout();
    if (!_anim.running()) finish(result);
  });
}

void BottomSheet::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), scrim(_anim.value()));
  const QRect r = panel();
  QPainterPath path;
  // Extending the shape by the corner radius puts the lower rounded corners below the panel's
  // edge, so only the upper ones show.
  path.addRoundedRect(QRectF(r).adjusted(0, 0, 0, t.px(28)), t.pxf(28), t.pxf(28));
  p.fillPath(path, t.scheme().surfaceLow);
  p.setPen(Qt::NoPen);
  p.setBrush(tone::withAlpha(t.scheme().onSurfaceVariant, 0.4));
  p.drawRoundedRect(QRectF(r.center().x() - t.pxf(16), r.top() + t.pxf(10), t.pxf(32), t.pxf(4)), 2, 2);
}

void BottomSheet::mousePressEvent(QMouseEvent* e) {
  if (!panel().contains(e->position().toPoint())) close();
}

SideDrawer::SideDrawer(QWidget* content, double width, QWidget* parent)
    : Overlay(parent), _content(content), _width(width) {
  setObjectName(QStringLiteral("sideDrawer"));
  // The drawer becomes the content's parent, so it also deletes it, and the geometry set in
  // relayout is in drawer coordinates.
  content->setParent(this);
  _anim.start(0, 1, Motion::reduced() ? 0 : 250, [this] { relayout(); }, Animation::easeOutCubic);
}

void SideDrawer::relayout() {
  const int w = std::min(width(), Theme::current().px(_width));
  // At value 0 the content lies just past the left edge. With a width of 320, value 0.25 puts it
  // at -240.
  _content->setGeometry(qRound(-w * (1 - _anim.value())), 0, w, height());
  update();
}

// Follows the same rules as BottomSheet::close: one result, and finish only after the slide has
// ended.
void SideDrawer::close(QVariant result) {
  if (_closing) return;
  _closing = true;
  _anim.start(_anim.value(), 0, Motion::reduced() ? 0 : 200, [this, result] {
    relayout();
    if (!_anim.running()) finish(result);
  });
}

void SideDrawer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), scrim(_anim.value()));
}

void SideDrawer::mousePressEvent(QMouseEvent* e) {
  if (!_content->geometry().contains(e->position().toPoint())) close();
}

// Takes over the overlay in either case: the host becomes its parent, or it is deleted here when
// there is no host.
QCoro::Task<std::optional<QVariant>> showOverlay(QWidget* from, Overlay* overlay) {
  OverlayHost* host = OverlayHost::of(from);
  if (!host) {
    delete overlay;
    co_return std::nullopt;
  }
  host->push(overlay);
  auto finished = qCoro(overlay, &Overlay::finished);
  const QVariant result = co_await std::move(finished);
  // An invalid QVariant stands for dismissal, so an entry whose value is invalid cannot be told
  // from a click outside.
  if (!result.isValid()) co_return std::nullopt;
  co_return result;
}

}  // namespace pelk
