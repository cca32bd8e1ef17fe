/*
 * Draws a feed in which index 0 is the newest row, at the bottom, and higher indexes stack
 * upwards. Positions hang on one pivot row, known by index, key and the y of its bottom edge;
 * place walks outwards from it, so rows beyond the asked range stay unmeasured. Scrolling,
 * resizing and reloading move that edge or find the pivot again by key, and keep it within the
 * ends of the feed. Painting also positions child widgets and schedules short slices that measure
 * nearby rows ahead. Mouse and touch share the pointer functions, which remember the pressed row
 * by key because its index may shift.
 */
#include "chat/anchored_list.h"

#include <QDeadlineTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QTouchEvent>
#include <QWheelEvent>
#include <algorithm>

namespace pelk {

namespace {
// Travel in pixels, as |dx| + |dy|, beyond which a press can no longer become a long press.
constexpr double kSlop = 8;

FeedPointer::Device deviceOf(const QPointerEvent* e) {
  switch (e->device() ? e->device()->type() : QInputDevice::DeviceType::Mouse) {
    case QInputDevice::DeviceType::TouchScreen: return FeedPointer::Device::touch;
    case QInputDevice::DeviceType::TouchPad: return FeedPointer::Device::trackpad;
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
    case QInputDevice::DeviceType::Puck: return FeedPointer::Device::stylus;
    default: return FeedPointer::Device::mouse;
  }
}
}  // namespace

AnchoredList::AnchoredList(Source* source, int anchor, QWidget* parent)
    : QWidget(parent), _source(source), _anchor(std::max(0, anchor)) {
  // Without tracking, moves arrive only while a button is held, and the hover cursor in
  // pointerMove would not update.
  setMouseTracking(true);
  setAttribute(Qt::WA_AcceptTouchEvents);
  setFocusPolicy(Qt::NoFocus);
}

void AnchoredList::setInsets(int top, int bottom) {
  if (top == _top && bottom == _bottom) return;
  const int grow = bottom - _bottom;
  _top = top;
  _bottom = bottom;
  if (_init && _resting) {
    // At rest the newest row keeps its gap to the inset: going from 60 to 100 lifts the pivot edge
    // by 40. Away from rest the rows stay put unless the clamp has to move them.
    _pivotBottom -= grow;
  }
  if (_init) clampPosition();
  update();
}

void AnchoredList::ensureInit() {
  if (_init || height() <= 0) return;
  const int count = _source->count();
  if (count <= 0) return;
  _init = true;
  _anchor = std::clamp(_anchor, 0, count - 1);
  _pivot = _anchor;
  _pivotKey = _source->key(_pivot);
  // An older anchor gets its bottom edge at mid-height, y = 300 in a view 600 high; anchor 0
  // starts on the bottom inset and counts as resting.
  _pivotBottom = _anchor > 0 ? height() / 2.0 : height() - _bottom;
  _resting = _anchor == 0;
  _offset = 0;
  _lastCount = count;
}

FeedElement* AnchoredList::elementAt(int index) {
  FeedElement* el = _source->element(index);
  return el;
}

int AnchoredList::rowHeight(int index) { return elementAt(index)->height(width()); }

// With pivot 3 at bottom edge 400 and rows 100 high, place(0, 600) walks up through 3, 4, 5, 6 and
// then down through 2, 1. Sorting by index makes the result run from the lowest row on screen to
// the highest.
std::vector<AnchoredList::Placed> AnchoredList::place(double top, double bottom) {
  std::vector<Placed> rows;
  ensureInit();
  if (!_init) return rows;
  const int count = _source->count();
  double b = _pivotBottom;
  for (int i = _pivot; i < count && b > top; ++i) {
    const int h = rowHeight(i);
    if (b - h < bottom) rows.push_back({i, b - h, b});
    b -= h;
  }
  double t = _pivotBottom;
  for (int i = _pivot - 1; i >= 0 && t < bottom; --i) {
    const int h = rowHeight(i);
    if (t + h > top) rows.push_back({i, t, t + h});
    t += h;
  }
  std::sort(rows.begin(), rows.end(), [](const Placed& x, const Placed& y) { return x.index < y.index; });
  return rows;
}

// Changes which row is the pivot without moving rows on screen. In a view 600 high, a pivot 200
// high with its bottom at 900 has its top at 700, so the next older row takes over with bottom
// 700. This keeps later walks short.
void AnchoredList::movePivotIntoView() {
  const int count = _source->count();
  const double h = height();
  while (_pivot + 1 < count && _pivotBottom - rowHeight(_pivot) > h) {
    _pivotBottom -= rowHeight(_pivot);
    ++_pivot;
  }
  while (_pivot > 0 && _pivotBottom < 0) {
    --_pivot;
    _pivotBottom += rowHeight(_pivot);
  }
  _pivotKey = _source->key(_pivot);
}

// How far the newest row's bottom lies below its resting place: at height 600 and inset 50, an
// edge at 800 gives 250. It is negative when the row lies above that place. The limit caps the
// result and ends the walk early, sparing distant rows a layout.
double AnchoredList::distanceToNewest(double limit) {
  ensureInit();
  if (!_init) return 0;
  double t = _pivotBottom;
  for (int i = _pivot - 1; i >= 0; --i) {
    t += rowHeight(i);
    if (t + _bottom - height() > limit) return limit;
  }
  return std::min(limit, t + _bottom - height());
}

double AnchoredList::distanceToOldest(double limit) {
  ensureInit();
  if (!_init) return 0;
  const int count = _source->count();
  double b = _pivotBottom;
  for (int i = _pivot; i < count; ++i) {
    b -= rowHeight(i);
    if (_top - b > limit) return limit;
  }
  // Negative when the oldest row's top is below the top inset, as in a feed shorter than the view.
  return std::min(limit, _top - b);
}

void AnchoredList::scrollBy(double dy) {
  ensureInit();
  if (!_init || dy == 0) return;
  double target = _offset + dy;
  if (dy > 0) {
    // Positive dy brings older rows in. Measuring one pixel past the request is enough: with 40 px
    // left and dy = 100, the offset rises by 40. The bound includes 0, the starting offset, and
    // the inner min keeps a scroll from moving against its own direction when the offset is
    // already past the bound.
    const double hi = std::max(0.0, _offset + distanceToOldest(dy + 1));
    target = std::min(target, std::max(hi, std::min(_offset, target)));
  } else {
    const double lo = std::min(0.0, _offset - distanceToNewest(-dy + 1));
    target = std::max(target, std::min(lo, std::max(_offset, target)));
  }
  const double applied = target - _offset;
  if (applied == 0) return;
  _offset = target;
  _pivotBottom += applied;
  movePivotIntoView();
  // Half a pixel of rounding still counts as at rest; a list with an older anchor does not rest.
  _resting = _anchor == 0 && distanceToNewest(1) <= 0.5;
  update();
  emit scrolled();
}

void AnchoredList::clampPosition() {
  if (!_init) return;
  const double h = std::max(1, height());
  // Two view heights of look-ahead suffice, since a longer distance to an end needs no correction
  // on that side.
  const double lo = std::min(0.0, _offset - distanceToNewest(2 * h));
  const double hi = std::max(0.0, _offset + distanceToOldest(2 * h));
  const double target = std::max(lo, std::min(hi, _offset));
  const double applied = target - _offset;
  if (applied != 0) {
    _offset = target;
    _pivotBottom += applied;
  }
  movePivotIntoView();
}

void AnchoredList::reload() {
  if (!_init) {
    ensureInit();
    update();
    return;
  }
  const int count = _source->count();
  if (count <= 0) return;
  if (_resting) {
    _pivot = 0;
    _pivotBottom = height() - _bottom;
    _offset = 0;
  } else if (const auto idx = _source->indexOfKey(_pivotKey)) {
    // _pivotBottom is left alone, so the row keeps its place on screen: when two newer rows
    // arrive, index 5 becomes 7 at the same y. If the pivot was removed, the row now at its index
    // takes over.
    _pivot = *idx;
  } else {
    _pivot = std::clamp(_pivot, 0, count - 1);
  }
  _pivotKey = _source->key(_pivot);
  _lastCount = count;
  clampPosition();
  update();
  emit scrolled();
}

void AnchoredList::animateToNewest(qint64 ms) {
  const double total = distanceToNewest();
  if (total <= 0) return;
  _animDone = 0;
  _animTotal = total;
  _toNewest.start(0, 1, ms, [this] {
    // Scrolls by the difference since the last tick, so a scroll made meanwhile is added to and
    // not undone. With a total of 800 and 150 done, progress 0.25 scrolls by -50.
    const double want = _animTotal * _toNewest.value();
    scrollBy(-(want - _animDone));
    _animDone = want;
  }, Animation::easeOutCubic);
}

std::optional<QRect> AnchoredList::rowRect(int index) {
  const double h = height();
  for (const Placed& r : place(-h, 2 * h)) {
    if (r.index == index) return QRect(0, int(std::lround(r.top)), width(), int(std::lround(r.bottom - r.top)));
  }
  return std::nullopt;
}

std::optional<int> AnchoredList::rowAt(QPoint pos) {
  for (const Placed& r : place(pos.y(), pos.y() + 1)) {
    // Half-open, so a point on a shared edge belongs to the lower row.
    if (pos.y() >= r.top && pos.y() < r.bottom) return r.index;
  }
  return std::nullopt;
}

std::vector<int> AnchoredList::visibleRows() {
  std::vector<int> out;
  for (const Placed& r : place(0, height())) out.push_back(r.index);
  return out;
}

void AnchoredList::paintEvent(QPaintEvent*) {
  const std::vector<Placed> rows = place(0, height());
  QPainter p(this);
  const QTransform dt = p.deviceTransform();
  // Kept for measureAhead, so that rows are prepared for the device pixels they will be painted
  // on. A rotated or unevenly scaled painter leaves the previous values.
  if (dt.type() <= QTransform::TxScale && dt.m11() == dt.m22() && dt.m11() > 0) {
    _paintedScale = dt.m11();
    _paintedCorner = dt.map(QPointF(0, 0));
  }
  for (const Placed& r : rows) {
    FeedElement* el = elementAt(r.index);
    p.save();
    p.translate(0, r.top);
    FeedPaint ctx;
    ctx.width = width();
    // In the row's own coordinates: a row from -120 to 700 in a view 600 high gets y = 120 and
    // height 601, the extra pixel covering fractions.
    ctx.visible = QRect(0, int(std::max(0.0, -r.top)), width(), int(std::min(r.bottom, double(height())) - std::max(r.top, 0.0)) + 1);
    el->paint(p, ctx);
    p.restore();
  }
  syncChildren(rows);
  scheduleMeasure();
}

void AnchoredList::scheduleMeasure() {
  if (_measurePending) return;
  _measurePending = true;
  QTimer::singleShot(0, this, [this] {
    _measurePending = false;
    measureAhead();
  });
}

void AnchoredList::measureAhead() {
  if (!_init) return;
  constexpr qint64 kSliceMs = 3;
  // One deadline covers the whole slice, after which the event loop gets its turn. The next slice
  // starts at the pivot again, so progress relies on elements keeping what they have measured and
  // prepared.
  const QDeadlineTimer until(kSliceMs, Qt::PreciseTimer);
  const int count = _source->count();
  const double h = height();
  const double scale = _paintedScale > 0 ? _paintedScale : devicePixelRatioF();
  const QPointF corner = _paintedScale > 0 ? _paintedCorner : QPointF(mapTo(window(), QPoint(0, 0))) * scale;
  // A long row is laid out over several slices before its height is taken.
  const auto measured = [&](int i) { return elementAt(i)->measure(width(), until); };
  // Rows are also prepared for painting at the place they would have, the parts nearest the
  // viewport first (a tall row in view, its parts about to show).
  const auto ahead = [&](int i, double top) {
    FeedPrepare ctx;
    ctx.width = width();
    ctx.scale = scale;
    ctx.origin = corner + QPointF(0, top * scale);
    // The viewport as seen from the row: with the row's top at -200, it begins at y = 200.
    ctx.view = QRect(0, int(std::floor(-top)), width(), int(h));
    ctx.until = until;
    elementAt(i)->prepare(ctx);
  };
  double b = _pivotBottom;
  for (int i = _pivot; i < count && b > -h; ++i) {
    if (!measured(i)) return scheduleMeasure();
    const int rowH = rowHeight(i);
    b -= rowH;
    ahead(i, b);
    if (until.hasExpired()) return scheduleMeasure();
  }
  double t = _pivotBottom;
  for (int i = _pivot - 1; i >= 0 && t < 2 * h; --i) {
    if (!measured(i)) return scheduleMeasure();
    const int rowH = rowHeight(i);
    ahead(i, t);
    t += rowH;
    if (until.hasExpired()) return scheduleMeasure();
  }
}

void AnchoredList::syncChildren(const std::vector<Placed>& rows) {
  QSet<QString> seen;
  for (const Placed& r : rows) {
    const QString key = _source->key(r.index);
    seen.insert(key);
    FeedElement* el = elementAt(r.index);
    auto it = _children.find(key);
    // A row without a child is stored as null too, so createChild is not asked again on the next
    // paint. Keys let a child survive a shift of indexes.
    if (it == _children.end()) it = _children.insert(key, el->createChild(this));
    if (QWidget* w = it.value()) {
      w->setGeometry(el->childRect(width()).translated(0, int(std::lround(r.top))));
      w->show();
    }
  }
  for (auto it = _children.begin(); it != _children.end();) {
    if (seen.contains(it.key())) {
      ++it;
      continue;
    }
    // Deferred because this runs inside paintEvent.
    if (it.value()) it.value()->deleteLater();
    it = _children.erase(it);
  }
}

void AnchoredList::resizeEvent(QResizeEvent* e) {
  // The first resize has no valid old height. Later ones keep the rows' distance to the bottom
  // edge: shrinking from 600 to 500 moves them up by 100.
  if (_init && e->oldSize().height() > 0) {
    _pivotBottom += e->size().height() - e->oldSize().height();
    clampPosition();
  }
  ensureInit();
}

void AnchoredList::wheelEvent(QWheelEvent* e) {
  const QPoint pixels = e->pixelDelta();
  // Pixel deltas are used as they are; a wheel notch of 120 becomes 3 steps of 20, so 60 px.
  const double dy = !pixels.isNull() ? pixels.y() : e->angleDelta().y() / 120.0 * 3 * 20;
  if (dy != 0) scrollBy(dy);
  e->accept();
}

void AnchoredList::send(int index, FeedPointer event, double rowTop) {
  event.pos.ry() -= rowTop;
  elementAt(index)->pointer(event);
}

void AnchoredList::pointerDown(QPointF pos, QPointF global, Qt::MouseButton button, FeedPointer::Device device) {
  const auto row = rowAt(pos.toPoint());
  if (!row) return;
  const auto rect = rowRect(*row);
  if (!rect) return;
  FeedPointer e;
  e.pos = pos;
  e.globalPos = global;
  e.button = button;
  e.device = device;
  // Sent as one complete event without press state, so by itself it leads to no long press or
  // release.
  if (button == Qt::RightButton) {
    e.kind = FeedPointer::Kind::secondaryClick;
    send(*row, e, rect->top());
    return;
  }
  _pressedKey = _source->key(*row);
  _pressPos = pos;
  _pressButton = button;
  _pressDevice = device;
  _longPressed = false;
  e.kind = FeedPointer::Kind::press;
  send(*row, e, rect->top());
  _longPress.start(kLongPressMs, [this, global] {
    if (!_pressedKey) return;
    const auto idx = _source->indexOfKey(*_pressedKey);
    const auto r = idx ? rowRect(*idx) : std::nullopt;
    if (!r) return;
    _longPressed = true;
    FeedPointer lp;
    lp.kind = FeedPointer::Kind::longPress;
    lp.pos = _pressPos;
    lp.globalPos = global;
    lp.device = _pressDevice;
    send(*idx, lp, r->top());
  });
}

void AnchoredList::pointerMove(QPointF pos, QPointF global, FeedPointer::Device device) {
  if (!_pressedKey) {
    if (const auto row = rowAt(pos.toPoint())) {
      const auto r = rowRect(*row);
      const FeedHit hit = r ? elementAt(*row)->hitTest(pos - QPointF(0, r->top())) : FeedHit{};
      setCursor(hit.cursor);
    }
    return;
  }
  if ((pos - _pressPos).manhattanLength() > kSlop) _longPress.stop();
  const auto idx = _source->indexOfKey(*_pressedKey);
  const auto r = idx ? rowRect(*idx) : std::nullopt;
  if (!r) return;
  FeedPointer e;
  e.kind = FeedPointer::Kind::move;
  e.pos = pos;
  e.globalPos = global;
  e.button = _pressButton;
  e.device = device;
  send(*idx, e, r->top());
}

void AnchoredList::pointerUp(QPointF pos, QPointF global, Qt::MouseButton button, FeedPointer::Device device) {
  _longPress.stop();
  if (!_pressedKey) return;
  const QString key = *_pressedKey;
  // Cleared before the row is told, so a handler that re-enters the list finds no press in
  // progress.
  _pressedKey.reset();
  const auto idx = _source->indexOfKey(key);
  const auto r = idx ? rowRect(*idx) : std::nullopt;
  if (!r) return;
  FeedPointer e;
  // After a long press the row gets a cancel, so the same press does not also arrive as a release.
  e.kind = _longPressed ? FeedPointer::Kind::cancel : FeedPointer::Kind::release;
  e.pos = pos;
  e.globalPos = global;
  e.button = button;
  e.device = device;
  send(*idx, e, r->top());
}

void AnchoredList::mousePressEvent(QMouseEvent* e) {
  pointerDown(e->position(), e->globalPosition(), e->button(), deviceOf(e));
}
void AnchoredList::mouseMoveEvent(QMouseEvent* e) { pointerMove(e->position(), e->globalPosition(), deviceOf(e)); }
void AnchoredList::mouseReleaseEvent(QMouseEvent* e) {
  pointerUp(e->position(), e->globalPosition(), e->button(), deviceOf(e));
}

bool AnchoredList::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
      auto* t = static_cast<QTouchEvent*>(e);
      if (t->points().isEmpty()) return true;
      const QEventPoint& pt = t->points().first();
      const auto device = deviceOf(t);
      if (e->type() == QEvent::TouchBegin) {
        // Just the first touch point is followed, as a left button. Accepting the begin event is
        // what makes Qt deliver the updates and the end of the touch.
        pointerDown(pt.position(), pt.globalPosition(), Qt::LeftButton, device);
      } else if (e->type() == QEvent::TouchUpdate) {
        pointerMove(pt.position(), pt.globalPosition(), device);
      } else {
        pointerUp(pt.position(), pt.globalPosition(), Qt::LeftButton, device);
      }
      e->accept();
      return true;
    }
    default: break;
  }
  return QWidget::event(e);
}

}  // namespace pelk
