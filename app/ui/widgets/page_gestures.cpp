/*
 * Closes a page by a rightward touch swipe or by the Escape key. Touch events add up horizontal
 * travel until it passes the slop in the allowed direction; from then on moves shift the child,
 * and the release either calls the back callback or slides the child home. The Escape part filters
 * the events of the whole application and swallows the key while its page is on top.
 */
#include "widgets/page_gestures.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QTouchEvent>

#include "theme/theme.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"

namespace pelk {

// The sign is tested before the distance: rightward with a slop of 10, a total of 11 passes, while
// 10 and -11 do not.
bool DirectionalDrag::accepts(double totalDx, double slop) const {
  if (rightward ? totalDx <= 0 : totalDx >= 0) return false;
  return std::abs(totalDx) > slop;
}

bool DirectionalDrag::pointerAllowed(QInputDevice::DeviceType type) {
  return type == QInputDevice::DeviceType::TouchScreen || type == QInputDevice::DeviceType::TouchPad ||
         type == QInputDevice::DeviceType::Stylus || type == QInputDevice::DeviceType::Airbrush;
}

// Travel past the ends is dropped, not stored: at 220 a further +50 changes nothing, and the next
// -10 moves the page at once to 210.
void SwipeBackState::update(double dx) { offset = std::clamp(offset + dx, 0.0, kMaxOffset); }

bool SwipeBackState::shouldGoBack(double velocity) const {
  return offset >= kBackOffset || (offset >= kFlingOffset && velocity > kFlingSpeed);
}

SwipeBackPage::SwipeBackPage(QWidget* child, std::function<void()> onBack, QWidget* parent)
    : QWidget(parent), _child(child), _onBack(std::move(onBack)) {
  setAttribute(Qt::WA_AcceptTouchEvents);
  child->setParent(this);
  onThemeChanged(this, [this] { update(); });
}

void SwipeBackPage::place() {
  _child->setGeometry(rect().translated(qRound(_state.offset), 0));
  update();
}

void SwipeBackPage::resizeEvent(QResizeEvent*) { place(); }

// Stops a return still running, which would otherwise keep overwriting the offset; the drag goes
// on from wherever the page had got to.
void SwipeBackPage::dragStart() { _return.stop(); }

void SwipeBackPage::dragUpdate(double dx) {
  _state.update(dx);
  place();
}

void SwipeBackPage::dragEnd(double velocity) {
  if (_state.shouldGoBack(velocity)) {
    // The callback must not delete this page at once: event() still writes its flags after
    // dragEnd() returns.
    if (_onBack) _onBack();
    return;
  }
  returnHome();
}

void SwipeBackPage::dragCancel() { returnHome(); }

void SwipeBackPage::returnHome() {
  _returnFrom = _state.offset;
  QPointer<SwipeBackPage> self(this);
  _return.start(0, 1, 160, [this, self] {
    if (!self) return;
    // From an offset of 60, an animation value of 0.25 gives 45 and a value of 1 gives 0.
    _state.offset = _returnFrom * (1 - _return.value());
    place();
  });
}

bool SwipeBackPage::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      auto* t = static_cast<QTouchEvent*>(e);
      if (!t->device() || !DirectionalDrag::pointerAllowed(t->device()->type()) || t->points().isEmpty()) break;
      const QEventPoint& p = t->points().first();
      const double x = p.globalPosition().x();
      if (e->type() == QEvent::TouchBegin) {
        _tracking = true;
        _dragging = false;
        _total = 0;
        _lastX = x;
        // Qt sends the later touch events of a sequence only to a widget that accepted its
        // TouchBegin.
        e->accept();
        return true;
      }
      if (!_tracking) break;
      const double dx = x - _lastX;
      _lastX = x;
      _total += dx;
      if (e->type() == QEvent::TouchCancel) {
        if (_dragging) dragCancel();
        _tracking = _dragging = false;
        return true;
      }
      if (!_dragging && _drag.accepts(_total, QApplication::startDragDistance())) {
        _dragging = true;
        dragStart();
      }
      // Travel before the slop was passed is not made up: with a slop of 10, two moves of 6 start
      // the drag at the second and shift the page by 6, not 12.
      if (_dragging && e->type() == QEvent::TouchUpdate) dragUpdate(dx);
      if (e->type() == QEvent::TouchEnd) {
        if (_dragging) dragEnd(p.velocity().x());
        _tracking = _dragging = false;
      }
      return true;
    }
    default:
      break;
  }
  return QWidget::event(e);
}

void SwipeBackPage::paintEvent(QPaintEvent*) {
  if (_state.offset <= 0) return;
  const auto& t = Theme::current();
  QPainter p(this);
  p.fillRect(rect(), t.scheme().surfaceLowest);
  const int side = t.px(24);
  // The back arrow: the close glyph's stroke, drawn as a chevron.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(t.colors().muted, t.pxf(2), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const double x = t.px(20), y = height() / 2.0, h = side / 2.0;
  p.drawPolyline(QPolygonF({QPointF(x + h / 2, y - h), QPointF(x - h / 2, y), QPointF(x + h / 2, y + h)}));
}

EscapeClosesPage::EscapeClosesPage(QWidget* page, std::function<void()> close)
    : QObject(page), _page(page), _close(std::move(close)) {
  qApp->installEventFilter(this);
}

EscapeClosesPage::~EscapeClosesPage() {
  if (qApp) qApp->removeEventFilter(this);
}

bool EscapeClosesPage::isTop() const {
  if (!_page || !_page->isVisible()) return false;
  OverlayHost* host = OverlayHost::of(_page);
  if (!host || !host->top()) return true;
  // The page must be the top overlay itself or lie inside it.
  QWidget* top = host->top();
  return top == _page || top->isAncestorOf(_page);
}

bool EscapeClosesPage::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  // isTop() also proves that _page is not null, which the window test below relies on.
  if (k->key() != Qt::Key_Escape || !isTop()) return false;
  // Only events on their way to a widget of this window count.
  auto* target = qobject_cast<QWidget*>(watched);
  if (!target || target->window() != _page->window()) return false;
  if (e->type() == QEvent::KeyPress && !k->isAutoRepeat() && !_closing) {
    _closing = true;
    // Closing may delete the page and, as its child, this filter, so the flag is cleared only if
    // the filter survived. While it is set, a close that runs an event loop cannot start a second
    // one.
    QPointer<EscapeClosesPage> self(this);
    if (_close) _close();
    if (self) _closing = false;
  }
  return true;
}

}  // namespace pelk
