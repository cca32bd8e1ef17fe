/*
 * Draws and handles a scrolling column of elements of varying height without a widget per row.
 * Heights are measured once per width and summed into row tops, which turn positions into rows and
 * rows into rectangles for both painting and input. Still rows without hover are painted into
 * images kept per element and drawn from there while scrolling, under a byte budget shared with
 * discarded buffers. Mouse drags and touchpad scrolls feed the same swipe, which shifts one row
 * and then either waits for its action or slides back.
 */
#include "widgets/element_list.h"

#include "theme/theme.h"

#include <QApplication>
#include <QPainter>
#include <QPointingDevice>
#include <QScrollBar>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace pelk {

ElementList::ElementList(QWidget* parent) : QWidget(parent), _bar(new QScrollBar(Qt::Vertical, this)) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  _bar->hide();
  connect(_bar, &QScrollBar::valueChanged, this, [this](int v) {
    if (v != _scroll) scrollTo(v);
  });
  connect(&Theme::current(), &Theme::changed, this, [this] { dropPictures(); });
}

void ElementList::dropPictures() {
  forgetPictures();
  update();
}

void ElementList::forgetPictures() {
  _pictures.clear();
  _pictureBytes = 0;
  _spare.clear();
  _spareBytes = 0;
}

// The caller must already have taken the image out of `_pictureBytes`; counted twice, it could be
// refused although it fits.
void ElementList::retire(QImage image) {
  // Rows come and go at the same few sizes while scrolling: their buffers are used again
  // instead of being freed and allocated (and faulted in) anew, within the budget.
  const qint64 bytes = image.sizeInBytes();
  if (image.isNull() || _pictureBytes + _spareBytes + bytes > kPictureBudget) return;
  _spareBytes += bytes;
  _spare.push_back(std::move(image));
}

QImage ElementList::takeSpare(QSize size) {
  // Newest first. A reused buffer still has the pixels and device pixel ratio of its last use, so
  // paintKept() resets both.
  for (auto it = _spare.rbegin(); it != _spare.rend(); ++it) {
    if (it->size() != size) continue;
    QImage image = std::move(*it);
    _spare.erase(std::next(it).base());
    _spareBytes -= image.sizeInBytes();
    ++_reused;
    return image;
  }
  // None of this size: the oldest spares give their room back.
  const qint64 bytes = qint64(size.width()) * size.height() * 4;
  auto keep = _spare.begin();
  while (keep != _spare.end() && _pictureBytes + _spareBytes + bytes > kPictureBudget) _spareBytes -= (keep++)->sizeInBytes();
  _spare.erase(_spare.begin(), keep);
  return QImage(size, QImage::Format_ARGB32_Premultiplied);
}

void ElementList::trimPictures() {
  if (_pictureBytes <= kPictureBudget) return;
  // The least recently drawn go first; those of this frame stay.
  std::vector<std::pair<quint64, const ListElement*>> order;
  order.reserve(_pictures.size());
  for (const auto& [e, pic] : _pictures) order.emplace_back(pic.used, e);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [used, e] : order) {
    // Going down to three quarters leaves room for new rows before the next trim. The order is by
    // last use, so the first picture of this frame ends the loop; a frame that needs more than the
    // budget by itself keeps all its pictures.
    if (_pictureBytes <= kPictureBudget * 3 / 4 || used == _frame) break;
    const auto it = _pictures.find(e);
    _pictureBytes -= it->second.image.sizeInBytes();
    QImage image = std::move(it->second.image);
    _pictures.erase(it);
    retire(std::move(image));
  }
}

void ElementList::paintKept(QPainter& p, int i, const QRect& r, double dpr) {
  const ListElement* e = _elements[size_t(i)].get();
  // The picture starts at the whole device pixel at or above the row and is drawn with the
  // row's fraction of a pixel, so that it matches what drawing in place gives.
  const QPointF corner = p.deviceTransform().map(QPointF(r.topLeft()));
  // At ratio 1.25 a row at y 10 maps to 12.5: whole 12, phase 0.5. The small addend keeps a
  // rounding error such as 11.9999999 from falling to 11.
  const QPointF whole(std::floor(corner.x() + 1e-6), std::floor(corner.y() + 1e-6));
  const QPointF phase = corner - whole;
  // The picture holds what the element draws outside its rectangle too.
  const QMargins reach = e->reach(r.width());
  const QRect area = r.marginsAdded(reach);
  auto it = _pictures.find(e);
  // A picture fits one phase only: at ratio 1.25, scrolling by 4 px moves 5 device pixels and
  // keeps it, while 1 px changes the phase and draws it anew.
  if (it == _pictures.end() || it->second.phase != phase) {
    if (it != _pictures.end()) {
      _pictureBytes -= it->second.image.sizeInBytes();
      QImage old = std::move(it->second.image);
      _pictures.erase(it);
      retire(std::move(old));
    }
    // The extra pixel each way makes room for the shift by the phase.
    QImage image = takeSpare(QSize(int(std::ceil(area.width() * dpr)) + 1, int(std::ceil(area.height() * dpr)) + 1));
    if (image.isNull()) {
      e->paint(p, r, ElementState{false, dpr});
      return;
    }
    // The painter below scales by `dpr` itself, so a ratio left on the image would scale twice.
    image.setDevicePixelRatio(1);
    image.fill(Qt::transparent);
    {
      // Coordinates pass these transforms in reverse: the area's corner goes to the origin, is
      // scaled to device pixels, then shifted by the phase. The block ends the painter before the
      // image is moved into the map.
      QPainter ip(&image);
      ip.setRenderHints(p.renderHints());
      ip.translate(phase);
      ip.scale(dpr, dpr);
      ip.translate(-area.topLeft());
      e->paint(ip, r, ElementState{false, dpr});
    }
    image.setDevicePixelRatio(dpr);
    ++_drawn;
    _pictureBytes += image.sizeInBytes();
    it = _pictures.emplace(e, Picture{std::move(image), phase, 0}).first;
  }
  it->second.used = _frame;
  // Through the painter's own transform: a widget drawn inside another (a window's grab) is
  // offset beyond what the device transform says.
  p.drawImage(QPointF(area.topLeft()) - phase / dpr, it->second.image);
}

int ElementList::contentWidth() const { return width(); }

// Heights are kept by element address, so an element whose height changes has to come as a new
// object; relayout() forgets them all when the width changes.
int ElementList::heightOf(const ListElementPtr& e) {
  const auto it = _heights.find(e.get());
  if (it != _heights.end()) return it->second;
  ++_measured;
  const int h = e->height(contentWidth());
  _heights.emplace(e.get(), h);
  return h;
}

void ElementList::relayout() {
  if (_heightsWidth != contentWidth()) {
    _heights.clear();
    forgetPictures();
    _heightsWidth = contentWidth();
  }
  // One entry more than there are elements: heights 40, 60 and 50 give 0, 40, 100 and 150, so a
  // row's bottom is the next entry.
  _tops.assign(_elements.size() + 1, 0);
  for (size_t i = 0; i < _elements.size(); ++i) _tops[i + 1] = _tops[i] + heightOf(_elements[i]);
}

void ElementList::setElements(std::vector<ListElementPtr> elements) {
  // Taken while `_tops` still describes the old elements. If the view starts 10 px into a row at
  // 40 and that row moves to 100, the scroll becomes 110. A list at the very top stays at 0, so
  // rows added above come into view.
  const Anchor kept = anchor();
  const bool atTop = _scroll == 0;
  // Measured heights of elements that stay are kept; the others are forgotten.
  std::unordered_map<const ListElement*, int> heights;
  // `_elements` still holds the old elements here, so an address found in the map can't be a new
  // element in reused memory.
  for (const auto& e : elements) {
    const auto it = _heights.find(e.get());
    if (it != _heights.end()) heights.emplace(it->first, it->second);
  }
  _heights = std::move(heights);
  // So are their pictures: a changed element is a new one.
  std::unordered_map<const ListElement*, Picture> pictures;
  _pictureBytes = 0;
  for (const auto& e : elements) {
    const auto it = _pictures.find(e.get());
    if (it == _pictures.end()) continue;
    _pictureBytes += it->second.image.sizeInBytes();
    pictures.emplace(it->first, std::move(it->second));
  }
  std::swap(_pictures, pictures);
  // After the swap this is the old map: pictures of removed elements become spares, and those
  // moved out above are null images, which retire() refuses.
  for (auto& [e, pic] : pictures) retire(std::move(pic.image));
  _elements = std::move(elements);
  relayout();
  if (!atTop && !kept.key.isEmpty()) {
    const int i = indexOf(kept.key);
    if (i >= 0) _scroll = _tops[size_t(i)] + kept.offset;
  }
  _scroll = std::clamp(_scroll, 0, maxScroll());
  if (!_swipeKey.isEmpty() && indexOf(_swipeKey) < 0) {
    _swipeKey.clear();
    _shift = 0;
    _swiping = false;
  }
  _hovered = -1;
  syncBar();
  update();
}

int ElementList::indexOf(const QString& key) const {
  for (size_t i = 0; i < _elements.size(); ++i)
    if (_elements[i]->key() == key) return int(i);
  return -1;
}

int ElementList::indexAt(QPoint pos) const {
  if (_elements.empty() || pos.y() < 0 || pos.y() >= height()) return -1;
  const int y = pos.y() + _scroll;
  // With tops 0, 40, 100 and 150, y 45 finds 100 as the first larger entry, hence row 1. Below the
  // last row the result is count(), returned as -1; a row of zero height is never hit.
  const auto it = std::upper_bound(_tops.begin(), _tops.end(), y);
  const int i = int(it - _tops.begin()) - 1;
  return i >= 0 && i < count() ? i : -1;
}

QRect ElementList::rectOf(int index) const {
  if (index < 0 || index >= count()) return {};
  return QRect(0, _tops[size_t(index)] - _scroll, contentWidth(), _tops[size_t(index) + 1] - _tops[size_t(index)]);
}

int ElementList::maxScroll() const { return std::max(0, contentHeight() - height()); }

void ElementList::scrollTo(int y) {
  y = std::clamp(y, 0, maxScroll());
  if (y == _scroll) return;
  _scroll = y;
  _hovered = -1;
  syncBar();
  update();
  emit scrolled();
}

ElementList::Anchor ElementList::anchor() const {
  const int i = indexAt(QPoint(0, 0));
  if (i < 0) return {};
  return {_elements[size_t(i)]->key(), _scroll - _tops[size_t(i)]};
}

void ElementList::syncBar() {
  const int max = maxScroll();
  _bar->setVisible(max > 0);
  if (max <= 0) return;
  const int w = _bar->sizeHint().width();
  _bar->setGeometry(width() - w, 0, w, height());
  // setRange() may clamp the bar's old value and report it, which would reach scrollTo() and move
  // the list.
  const QSignalBlocker block(_bar);
  _bar->setRange(0, max);
  _bar->setPageStep(height());
  _bar->setSingleStep(48);
  _bar->setValue(_scroll);
}

void ElementList::resizeEvent(QResizeEvent*) {
  // The anchor needs the old `_tops`, so it is taken before relayout().
  const Anchor kept = anchor();
  relayout();
  const int i = indexOf(kept.key);
  if (i >= 0) _scroll = _tops[size_t(i)] + kept.offset;
  _scroll = std::clamp(_scroll, 0, maxScroll());
  syncBar();
}

void ElementList::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  if (_elements.empty()) return;
  const QRect dirty = e->rect();
  // From the element before the dirty part: what it draws below itself may reach in.
  int i = std::max(0, indexAt(QPoint(0, std::max(0, dirty.top()))) - 1);
  ElementState state;
  state.dpr = devicePixelRatioF();
  if (state.dpr != _picturesDpr) {
    forgetPictures();
    _picturesDpr = state.dpr;
  }
  // Stamps the pictures used in this pass, so that trimPictures() can tell them from older ones.
  ++_frame;
  // Pictures are kept only where the painter maps the widget to whole device pixels at its ratio.
  const QTransform dt = p.deviceTransform();
  const bool keep = dt.type() <= QTransform::TxScale && qFuzzyCompare(dt.m11(), state.dpr) && qFuzzyCompare(dt.m22(), state.dpr);
  for (; i < count(); ++i) {
    const QRect r = rectOf(i);
    const ListElement& el = *_elements[size_t(i)];
    // Past the dirty part only an element whose drawing reaches up into it.
    if (r.top() > dirty.bottom() && r.top() - el.reach(r.width()).top() > dirty.bottom()) break;
    state.hovered = i == _hovered;
    // A picture shows the row without hover, so a hovered row is painted directly, as is one that
    // isn't still().
    const bool kept = keep && !state.hovered && el.still();
    const bool slid = _shift != 0 && el.key() == _swipeKey;
    if (slid) {
      p.save();
      p.setClipRect(r);
      if (paintUnder) paintUnder(p, r, i, _shift);
      p.translate(qRound(_shift), 0);
      if (kept) paintKept(p, i, r, state.dpr);
      else el.paint(p, r, state);
      p.restore();
    } else if (kept) {
      paintKept(p, i, r, state.dpr);
    } else {
      el.paint(p, r, state);
    }
  }
  trimPictures();
}

void ElementList::wheelEvent(QWheelEvent* e) {
  const QPoint pixels = e->pixelDelta();
  const QPoint angle = e->angleDelta();
  const bool horizontal = std::abs(angle.x()) > std::abs(angle.y()) || std::abs(pixels.x()) > std::abs(pixels.y());
  // A horizontal touchpad scroll with phases swipes the row under the pointer.
  if (horizontal && e->phase() != Qt::NoScrollPhase) {
    const double dx = pixels.isNull() ? angle.x() / 8.0 : pixels.x();
    // An update without a begin can start the swipe too. While swipeStart() refuses, each update
    // resets the sum, so a swipe that starts later counts from zero.
    if (e->phase() == Qt::ScrollBegin || (!_swiping && e->phase() == Qt::ScrollUpdate)) {
      swipeStart(indexAt(e->position().toPoint()));
      _wheelDx = 0;
    }
    if (e->phase() == Qt::ScrollUpdate || e->phase() == Qt::ScrollMomentum) {
      _wheelDx += dx;
      swipeMove(_wheelDx);
    }
    if (e->phase() == Qt::ScrollEnd) swipeEnd();
    e->accept();
    return;
  }
  if (horizontal) {
    e->ignore();
    return;
  }
  // Without pixel deltas, one wheel notch of 120 scrolls 96 px, three steps of 32.
  const int dy = pixels.isNull() ? qRound(angle.y() / 120.0 * 3 * 32) : pixels.y();
  scrollTo(_scroll - dy);
  e->accept();
}

void ElementList::swipeStart(int index) {
  _swiping = false;
  if (index < 0 || index >= count() || !swipeSides) return;
  // The slide back writes `_shift` on each tick, so no new swipe may start until it has finished.
  if (_shift != 0 && _back.running()) return;
  _sides = swipeSides(index);
  if (!_sides.left && !_sides.right) return;
  _back.stop();
  _swiping = true;
  _swipeKey = _elements[size_t(index)]->key();
  _shift = 0;
}

// `dx` is the whole distance since the swipe began, not a step. A side that isn't offered holds
// the row at 0.
void ElementList::swipeMove(double dx) {
  if (!_swiping) return;
  if (dx > 0 && !_sides.right) dx = 0;
  if (dx < 0 && !_sides.left) dx = 0;
  _shift = std::clamp(dx, -double(width()), double(width()));
  update();
}

void ElementList::swipeEnd() {
  if (!_swiping) return;
  _swiping = false;
  const int i = indexOf(_swipeKey);
  if (i >= 0 && std::abs(_shift) >= swipeThreshold * width()) {
    // The row waits at the threshold until its action has run.
    _shift = _shift > 0 ? swipeThreshold * width() : -swipeThreshold * width();
    update();
    // The shift outlasts this signal: it ends when slideBack() runs, a new swipe starts or
    // setElements() no longer has the row.
    emit swiped(i, _shift > 0);
    return;
  }
  slideBack();
}

void ElementList::slideBack() {
  if (_shift == 0) return;
  _backFrom = _shift;
  _back.start(1, 0, 180, [this] {
    // The value runs from 1 to 0, so a row let go at 80 is at 40 when it reads 0.5. The key is
    // cleared only at the end, since paintEvent() finds the shifted row by it.
    _shift = _backFrom * _back.value();
    if (!_back.running()) {
      _shift = 0;
      _swipeKey.clear();
    }
    update();
  }, Animation::easeOutCubic);
}

void ElementList::mousePressEvent(QMouseEvent* e) {
  _pressIndex = indexAt(e->position().toPoint());
  _pressPos = e->position().toPoint();
  _dragging = false;
  _longPressed = false;
  _longPress.stop();
  const QPointingDevice* device = e->pointingDevice();
  if (_pressIndex >= 0 && device && device->type() == QInputDevice::DeviceType::TouchScreen) {
    _longPress.start(kLongPressMs, [this] {
      if (_pressIndex < 0 || _dragging || _swiping || !_elements[size_t(_pressIndex)]->interactive()) return;
      _longPressed = true;
      emit contextRequested(_pressIndex, mapToGlobal(_pressPos));
    });
  }
  e->accept();
}

void ElementList::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  if (!(e->buttons() & Qt::LeftButton)) {
    const int h = indexAt(pos);
    const int hovered = h >= 0 && _elements[size_t(h)]->interactive() ? h : -1;
    if (hovered != _hovered) {
      _hovered = hovered;
      update();
    }
    return;
  }
  if (_pressIndex < 0) return;
  const QPoint d = pos - _pressPos;
  if (!_dragging && !_swiping) {
    const int slop = QApplication::styleHints()->startDragDistance();
    // With a drag distance of 10, a move of (12, 5) tries a swipe and (12, 15) counts as vertical.
    // `_dragging` is set even if swipeStart() refuses, so the release is no click.
    if (std::abs(d.x()) > slop && std::abs(d.x()) > std::abs(d.y())) {
      swipeStart(_pressIndex);
      _dragging = true;
    } else if (std::abs(d.y()) > slop) {
      _dragging = true;  // vertical movement: not a tap, no swipe
    }
  }
  if (_dragging) _longPress.stop();
  if (_swiping) swipeMove(d.x());
}

void ElementList::mouseReleaseEvent(QMouseEvent* e) {
  const int index = _pressIndex;
  _pressIndex = -1;
  _longPress.stop();
  // The order of these checks matters: a long press has already asked for the menu, and neither a
  // swipe nor a drag may end as a click.
  if (std::exchange(_longPressed, false)) return;
  if (_swiping) {
    swipeEnd();
    return;
  }
  if (_dragging) return;
  const QPoint pos = e->position().toPoint();
  if (index >= 0 && index == indexAt(pos) && _elements[size_t(index)]->interactive()) {
    emit clicked(index, pos - rectOf(index).topLeft(), e->button());
  }
}

void ElementList::leaveEvent(QEvent*) {
  if (_hovered != -1) {
    _hovered = -1;
    update();
  }
}

void ElementList::contextMenuEvent(QContextMenuEvent* e) {
  const int i = indexAt(e->pos());
  if (i >= 0 && _elements[size_t(i)]->interactive()) emit contextRequested(i, e->globalPos());
}

}  // namespace pelk
