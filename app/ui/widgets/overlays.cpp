/*
 * Keeps overlays in a stack above the pages and routes the mouse between the two. push adopts an
 * overlay, gives it the layer's size, lays it out and shows it. Every way of closing ends in
 * Overlay::finish, which takes the overlay off the stack, emits finished and schedules its
 * deletion; showPelkDialog waits for that signal. A dialog derives its size, position and opacity
 * from one animation value, while a transient bar derives its box from its child widgets and
 * reports each layout through syncMouse.
 */
#include "widgets/overlays.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace pelk {

OverlayHost::OverlayHost(QWidget* parent) : QWidget(parent) {
  // OverlayHost::of finds the layer by this exact name, so the two strings have to change
  // together.
  setObjectName(QStringLiteral("overlays"));
  syncMouse();
}

OverlayHost* OverlayHost::of(QWidget* w) {
  // The nearest layer that keeps its own overlays (the lock screen's, else the window's).
  for (QWidget* p = w; p; p = p->parentWidget()) {
    // Only direct children count at each step outwards from w, itself included, so the closest
    // layer wins over one further out. The search ends at the window.
    if (auto* host = p->findChild<OverlayHost*>(QStringLiteral("overlays"), Qt::FindDirectChildrenOnly)) return host;
    if (p->isWindow()) break;
  }
  return nullptr;
}

void OverlayHost::push(Overlay* overlay) {
  // setParent hides a widget, so the show() below is needed even for one that was visible. It also
  // makes the host the owner.
  overlay->setParent(this);
  _stack.append(overlay);
  // The size has to be set before relayout, which places the parts from width() and height().
  overlay->setGeometry(rect());
  overlay->relayout();
  overlay->show();
  overlay->raise();
  syncMouse();
}

Overlay* OverlayHost::top() const {
  // Searches from the newest down and passes over overlays that ignore Escape, so a dialog under a
  // transient bar can still be closed.
  for (auto it = _stack.rbegin(); it != _stack.rend(); ++it)
    if (*it && (*it)->closesOnEscape()) return *it;
  return nullptr;
}

// An overlay that is still animating out remains on the stack, so this returns true for it
// although its close() does nothing more.
bool OverlayHost::closeTop() {
  Overlay* o = top();
  if (!o) return false;
  o->close();
  return true;
}

void OverlayHost::removeOverlay(Overlay* overlay) {
  _stack.removeAll(overlay);
  // Entries whose overlay was destroyed without finish have turned null in their QPointer and are
  // dropped here too.
  _stack.removeAll(nullptr);
  syncMouse();
}

// There are three cases. A modal overlay makes the layer take the mouse everywhere; without one,
// an overlay with buttons limits it to a mask; otherwise all clicks pass through to the pages.
void OverlayHost::syncMouse() {
  bool blocking = false, pointing = false;
  for (const auto& o : _stack) {
    if (!o) continue;
    blocking = blocking || o->modal();
    pointing = pointing || o->wantsMouse();
  }
  // Without a modal overlay, the layer takes the mouse only over the boxes of the overlays
  // with buttons; the mask keeps every other overlay's box painted.
  if (!blocking && pointing) {
    QRegion region;
    for (const auto& o : _stack)
      if (o) region += o->paintedRegion().translated(o->pos());
    // When nothing has a painted area, a single pixel keeps a mask in force, so the layer does not
    // take the mouse over the whole window.
    setMask(region.isEmpty() ? QRegion(0, 0, 1, 1) : region);
  } else {
    clearMask();
  }
  setAttribute(Qt::WA_TransparentForMouseEvents, !blocking && !pointing);
  // Every overlay fills the layer, so one without buttons must let clicks through to the overlays
  // beneath it.
  for (const auto& o : _stack)
    if (o) o->setAttribute(Qt::WA_TransparentForMouseEvents, !o->wantsMouse());
}

void OverlayHost::resizeEvent(QResizeEvent*) {
  for (const auto& o : _stack) {
    if (!o) continue;
    o->setGeometry(rect());
    o->relayout();
  }
}

void Overlay::close(QVariant result) { finish(result); }

// Works once, however often it is called. The overlay leaves the stack before the signal, so a
// handler already sees the host without it. deleteLater is needed because this may run inside the
// overlay's own event handler or animation callback.
void Overlay::finish(const QVariant& result) {
  if (_done) return;
  _done = true;
  hide();
  if (auto* host = qobject_cast<OverlayHost*>(parentWidget())) host->removeOverlay(this);
  emit finished(result);
  deleteLater();
}

PelkDialog::PelkDialog(bool reduceMotion, QWidget* parent)
    : Overlay(parent), _surface(new QWidget(this)), _fade(new QGraphicsOpacityEffect(_surface)),
      _reduceMotion(reduceMotion) {
  setObjectName(QStringLiteral("dialog"));
  auto* layout = new QVBoxLayout(_surface);
  layout->setContentsMargins(0, 0, 0, 0);
  _surface->setGraphicsEffect(_fade);
  onThemeChanged(this, [this] {
    restyleTexts();
    update();
  });
  const bool still = _reduceMotion || Motion::reduced();
  _anim.start(0, 1, still ? 0 : 280, [this] { step(); }, Animation::easeOutCubic);
}

// Replaces and deletes earlier content; the new widget then belongs to the surface. The dialog's
// size follows its content, hence the relayout.
void PelkDialog::setContent(QWidget* content) {
  delete _content;
  _content = content;
  content->setParent(_surface);
  _surface->layout()->addWidget(content);
  relayout();
}

void PelkDialog::restyleTexts() {
  if (!_content) return;
  // Builders colour the title and the text once; an open dialog takes the new look's.
  const SchemeColors& c = Theme::current().scheme();
  // Labels are found by object name, so builders have to name them this way to be recoloured. Text
  // labels without a WindowText colour of their own are left to inherit theirs.
  for (QLabel* title : _content->findChildren<QLabel*>(QStringLiteral("dialog.title"))) setLabelColor(title, c.onSurface);
  for (QLabel* text : _content->findChildren<QLabel*>(QStringLiteral("dialog.text")))
    if (text->palette().isBrushSet(QPalette::Active, QPalette::WindowText)) setLabelColor(text, c.onSurfaceVariant);
}

void PelkDialog::step() {
  relayout();
  update();
}

void PelkDialog::relayout() {
  const auto& t = Theme::current();
  const QRect area = rect().adjusted(t.px(20), t.px(20), -t.px(20), -t.px(20));
  if (!_content) return;
  // A content's own fixed or minimum size counts: its layout's hint does not include it.
  QSize size = _content->sizeHint().expandedTo(_content->minimumSizeHint()).expandedTo(_content->minimumSize());
  size = size.boundedTo(_content->maximumSize());
  // The order of the limits matters: first the cap of 420 x 760 and the window area, then a
  // minimum width of 280 that gives way only to a narrower area. In a window 300 wide at scale 1
  // the area is 260, and so is the dialog.
  size = size.boundedTo(QSize(t.px(420), t.px(760))).boundedTo(area.size());
  size.setWidth(std::max(size.width(), std::min(area.width(), t.px(280))));
  const double v = _anim.value();
  QRect r(QPoint(0, 0), size);
  r.moveCenter(area.center());
  // Slides up from 3.5 % of its height below and grows from 0.94 to 1.
  const double scale = 0.94 + 0.06 * v;
  // For content of 400 x 400, value 0 gives 376 x 376 with the centre 14 lower; value 1 gives the
  // full size in the centre.
  const QSize scaled(qRound(size.width() * scale), qRound(size.height() * scale));
  QRect s(QPoint(0, 0), scaled);
  s.moveCenter(r.center() + QPoint(0, qRound(size.height() * 0.035 * (1 - v))));
  _surface->setGeometry(s);
  _fade->setOpacity(v);
}

void PelkDialog::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double v = _anim.value();
  p.fillRect(rect(), QColor(0, 0, 0, qRound(0.54 * 255 * v)));
  // Set after the barrier is filled, because the barrier's alpha already contains v. The surface's
  // background is painted here, outside the opacity effect on its children, so it needs the same v
  // to fade with them.
  p.setOpacity(v);
  QPainterPath path;
  path.addRoundedRect(QRectF(_surface->geometry()), t.pxf(28), t.pxf(28));
  p.fillPath(path, t.scheme().surface);
}

void PelkDialog::mousePressEvent(QMouseEvent* e) {
  // Presses that the content leaves unhandled arrive here as well, so only those outside the
  // surface may close the dialog.
  if (!_surface->geometry().contains(e->position().toPoint())) close();
}

void PelkDialog::close(QVariant result) {
  if (_closing) return;
  _closing = true;
  const bool still = _reduceMotion || Motion::reduced();
  const double from = _anim.value();
  // The time shrinks with the value reached: closing at 0.5 takes 140 ms instead of 280. The
  // result is captured by value because it is needed only once the animation has stopped.
  _anim.start(from, 0, still ? 0 : qint64(280 * from), [this, result] {
    step();
    if (!_anim.running()) finish(result);
  }, Animation::easeInCubic);
}

QCoro::Task<std::optional<QVariant>> showPelkDialog(QWidget* from, std::function<QWidget*(PelkDialog&)> builder,
                                                    bool reduceMotion) {
  OverlayHost* host = OverlayHost::of(from);
  // Checked before the builder runs, so no content is created when there is no layer to show it
  // on.
  if (!host) co_return std::nullopt;
  auto* dialog = new PelkDialog(reduceMotion);
  // The builder gets the dialog so its buttons can close it with a value.
  dialog->setContent(builder(*dialog));
  // The content is already in place, so the layout done by push can measure it.
  host->push(dialog);
  auto finished = qCoro(dialog, &Overlay::finished);
  const QVariant result = co_await std::move(finished);
  if (!result.isValid()) co_return std::nullopt;
  co_return result;
}

namespace {
// The bar is light in the dark theme and dark in the light one, so its text takes the reverse.
QColor barText(const Theme& t) { return t.dark() ? QColor::fromRgba(0xFF1D1B20u) : QColor::fromRgba(0xFFF5EFF7u); }
// The inverse primary of the bar's action: light on the dark bar, deep on the light one.
QColor barAction(const Theme& t) { return t.dark() ? QColor::fromRgba(0xFF6750A4u) : QColor::fromRgba(0xFFD0BCFFu); }
}  // namespace

TransientBar::TransientBar(const QString& text, QWidget* parent) : Overlay(parent), _label(new QLabel(text, this)) {
  setObjectName(QStringLiteral("transientBar"));
  // Plain text shows markup characters in a message as they are.
  _label->setTextFormat(Qt::PlainText);
  _label->setWordWrap(true);
  onThemeChanged(this, [this] {
    const auto& t = Theme::current();
    _label->setFont(t.font(14));
    setLabelColor(_label, barText(t));
    if (_action) styleAction();
    if (_close) _close->setIcon(QIcon(drawIcon(IconKind::close, barText(t), t.px(18), devicePixelRatioF())));
    relayout();
  });
  _hide.start(4000, [this] { close(); });
}

QString TransientBar::text() const { return _label->text(); }

// The colour is written into the style sheet, so the sheet has to be built again whenever the
// theme changes.
void TransientBar::styleAction() {
  const auto& t = Theme::current();
  _action->setFont(t.font(14, QFont::Medium));
  _action->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; background: transparent; color: %1; }")
                             .arg(barAction(t).name()));
}

void TransientBar::setAction(const QString& label, std::function<void()> run) {
  _action = new QPushButton(label, this);
  _action->setObjectName(QStringLiteral("transientBar.action"));
  _action->setFlat(true);
  _action->setCursor(Qt::PointingHandCursor);
  styleAction();
  // The callback runs while the bar still exists, and an empty one is skipped; the bar closes
  // either way.
  connect(_action, &QPushButton::clicked, this, [this, run] {
    if (run) run();
    close();
  });
  _action->show();
  // Besides making room for the button, this reaches syncMouse, since wantsMouse turns true once
  // an action exists.
  relayout();
}

void TransientBar::setSticky(bool on) {
  // Turning sticky off removes the close button and starts a full new period of 4 seconds.
  if (!on) {
    delete _close;
    _close = nullptr;
    _hide.start(4000, [this] { close(); });
    relayout();
    return;
  }
  // Stopped before the early return, so a repeated call also leaves no timer running.
  _hide.stop();
  if (_close) return;
  const auto& t = Theme::current();
  _close = new QToolButton(this);
  _close->setObjectName(QStringLiteral("transientBar.close"));
  _close->setAutoRaise(true);
  _close->setCursor(Qt::PointingHandCursor);
  _close->setToolTip(QStringLiteral("Закрыть"));
  _close->setIcon(QIcon(drawIcon(IconKind::close, barText(t), t.px(18), devicePixelRatioF())));
  _close->setIconSize(QSize(t.px(18), t.px(18)));
  _close->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  connect(_close, &QToolButton::clicked, this, [this] { close(); });
  _close->show();
  relayout();
}

void TransientBar::relayout() {
  const auto& t = Theme::current();
  const int w = std::min(width() - t.px(32), t.px(560));
  // In a window too narrow for the side margins, the parts keep their previous geometry.
  if (w <= 0) return;
  // Collects the width the buttons need. At scale 1, with w 560, an action 80 wide and a close
  // button, side is 120 and the text gets 408; text, gaps and buttons then fill the 528 between
  // the paddings.
  int side = 0;
  if (_action) side += _action->sizeHint().width() + t.px(12);
  if (_close) side += t.px(28);
  const int textW = std::max(t.px(40), w - t.px(32) - side);
  const int labelH = _label->heightForWidth(textW);
  const int h = labelH + t.px(28);
  const int left = (width() - w) / 2 + t.px(16);
  // This is the label's top, 14 inside the bar, whose lower edge stays 16 above the window's. With
  // a height of 600 and a label of 20, the label starts at 550 and the bar covers 536 to 584.
  const int top = height() - t.px(16) - h + t.px(14);
  _label->setGeometry(left, top, textW, labelH);
  int x = left + textW + t.px(12);
  if (_action) {
    const QSize s = _action->sizeHint();
    _action->setGeometry(x, top + (labelH - s.height()) / 2, s.width(), s.height());
    x += s.width() + t.px(4);
  }
  if (_close) _close->setGeometry(x, top + (labelH - t.px(24)) / 2, t.px(24), t.px(24));
  // The host's mask follows the bar's box, so it has to be computed again after each move. Before
  // push the parent is not a host and this is skipped.
  if (auto* host = qobject_cast<OverlayHost*>(parentWidget())) host->syncMouse();
  update();
}

// Derived from the children's geometry, so it is right only after relayout. Painting and the
// host's mask both use it, which keeps them the same shape apart from the rounded corners.
QRect TransientBar::box() const {
  const auto& t = Theme::current();
  QRect r = _label->geometry();
  if (_action) r |= _action->geometry();
  if (_close) r |= _close->geometry();
  return r.adjusted(-t.px(16), -t.px(14), t.px(16), t.px(14));
}

void TransientBar::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(t.dark() ? QColor::fromRgba(0xFFE6E0E9u) : QColor::fromRgba(0xFF322F35u));
  p.drawRoundedRect(box(), t.pxf(8), t.pxf(8));
}

void showTransientBar(QWidget* from, const QString& text) {
  // Without a host the message is dropped.
  if (OverlayHost* host = OverlayHost::of(from)) host->push(new TransientBar(text));
}

// Returns nullptr when there is no host. The host owns the bar and it is deleted after closing, so
// callers must not keep the plain pointer beyond that.
TransientBar* showActionBar(QWidget* from, const QString& text, const QString& action, std::function<void()> run) {
  OverlayHost* host = OverlayHost::of(from);
  if (!host) return nullptr;
  auto* bar = new TransientBar(text);
  bar->setAction(action, std::move(run));
  bar->setSticky(true);
  host->push(bar);
  return bar;
}

}  // namespace pelk
