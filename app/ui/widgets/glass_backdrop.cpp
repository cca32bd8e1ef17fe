/*
 * Draws the widgets stacked below a panel into a reduced image, blurs it and paints it under a
 * tint. GlassBackdrop::paint() has grab() take a new image when the kept one is stale or the
 * covered area has changed, and otherwise reuses it. Each widget drawn during a grab is put under
 * an event filter, and those filters later mark the image stale. Nothing here requests a repaint,
 * so a fresh image waits for the next paint().
 */
#include "widgets/glass_backdrop.h"

#include <QChildEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace pelk {

namespace {

// Box widths whose three passes approximate a Gaussian of this deviation.
std::array<int, 3> gaussBoxes(double sigma) {
  // Widths must be odd so that each box has a centre pixel: the ideal width is rounded down to an
  // odd wl, and m of the three passes use it, the rest wl + 2. For sigma 3 the ideal is 6.08, wl
  // is 5, m rounds from 1.5 to 2, and the boxes are 5, 5, 7.
  const int n = 3;
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = int(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4.0 * wl - 4);
  const int m = int(std::round(mIdeal));
  std::array<int, 3> out{};
  for (int i = 0; i < n; ++i) out[size_t(i)] = i < m ? wl : wu;
  return out;
}

// One box pass along a line of `count` pixels `step` apart, edge pixels repeated.
void boxLine(QRgb* line, int count, int step, int r, std::vector<QRgb>& scratch) {
  if (r <= 0 || count <= 1) return;
  scratch.resize(size_t(count));
  // The line is overwritten in place while the window still needs the old values behind x, so the
  // sums read from this copy.
  for (int i = 0; i < count; ++i) scratch[size_t(i)] = line[i * step];
  auto at = [&](int i) { return scratch[size_t(std::clamp(i, 0, count - 1))]; };
  int a = 0, rr = 0, g = 0, b = 0;
  for (int i = -r; i <= r; ++i) {
    const QRgb c = at(i);
    a += qAlpha(c), rr += qRed(c), g += qGreen(c), b += qBlue(c);
  }
  const int w = 2 * r + 1;
  for (int x = 0; x < count; ++x) {
    // The division truncates. Premultiplied colour sums never exceed the alpha sum, so the
    // averages keep colour at or below alpha.
    line[x * step] = qRgba(rr / w, g / w, b / w, a / w);
    // Slides the window from x - r..x + r to x + 1 - r..x + 1 + r, so the cost per pixel does not
    // grow with the radius.
    const QRgb in = at(x + r + 1), out = at(x - r);
    a += qAlpha(in) - qAlpha(out);
    rr += qRed(in) - qRed(out);
    g += qGreen(in) - qGreen(out);
    b += qBlue(in) - qBlue(out);
  }
}

}  // namespace

void gaussianBlur(QImage& img, double sigma) {
  if (sigma < 0.5 || img.isNull()) return;
  if (img.format() != QImage::Format_ARGB32_Premultiplied && img.format() != QImage::Format_RGB32 &&
      img.format() != QImage::Format_ARGB32)
    img.convertTo(QImage::Format_ARGB32_Premultiplied);
  std::vector<QRgb> scratch;
  for (const int box : gaussBoxes(sigma)) {
    const int r = (box - 1) / 2;
    for (int y = 0; y < img.height(); ++y) boxLine(reinterpret_cast<QRgb*>(img.scanLine(y)), img.width(), 1, r, scratch);
    QRgb* bits = reinterpret_cast<QRgb*>(img.bits());
    // The column step comes from the real row length in bytes, four per pixel, since rows may be
    // longer than the width.
    const int stride = int(img.bytesPerLine() / 4);
    for (int x = 0; x < img.width(); ++x) boxLine(bits + x, img.height(), stride, r, scratch);
  }
}

namespace {

// The part of `x` inside `area` (root coordinates), drawn where it lies relative to area's
// top-left.
void paintPart(QPainter& p, QWidget* x, QWidget* root, const QRect& area, QWidget::RenderFlags flags) {
  const QPoint at = x == root ? QPoint() : x->mapTo(root, QPoint());
  // With area at (10, 10) sized 100 x 50 and x at (40, 0) sized 200 x 30, the part is 70 x 20 at
  // (0, 10) in x, and the painter moves by (30, 0).
  const QRect part = (area & QRect(at, x->size())).translated(-at);
  if (part.isEmpty()) return;
  p.save();
  // The part's top-left lands at the painter's origin.
  p.translate(at + part.topLeft() - area.topLeft());
  x->render(&p, QPoint(), QRegion(part), flags);
  p.restore();
}

}  // namespace

void paintBehind(QPainter& p, QWidget* w, QWidget* root, const QRect& area, bool ancestors,
                 const std::function<void(QWidget*)>& drawn) {
  QWidget* parent = w->parentWidget();
  if (!parent || w == root) return;
  if (ancestors) {
    // Recursing before painting the parent puts the farthest layers down first; the parent is then
    // drawn without its children, as those above w must stay out.
    if (parent != root) paintBehind(p, parent, root, area, true, drawn);
    paintPart(p, parent, root, area, parent->isWindow() ? QWidget::DrawWindowBackground : QWidget::RenderFlags());
  }
  const QPoint origin = parent == root ? QPoint() : parent->mapTo(root, QPoint());
  for (QObject* o : parent->children()) {
    if (o == w) break;  // stacking order: what is below w comes first
    auto* x = qobject_cast<QWidget*>(o);
    if (!x || !x->isVisible() || x->isWindow() || !x->geometry().translated(origin).intersects(area)) continue;
    if (drawn) drawn(x);
    paintPart(p, x, root, area, QWidget::DrawChildren);
  }
}

QImage blurBehind(QWidget* w, QWidget* root, const QRect& area, double sigma, bool ancestors,
                  const std::function<void(QWidget*)>& drawn) {
  if (area.isEmpty()) return {};
  // The blur is smooth: draw what lies behind at a third of a deviation per pixel.
  const double k = std::max(1.0, sigma / 3);
  // Sigma 24 gives k = 8, so an 800 x 80 area becomes 100 x 10 pixels; the minimum of 1 keeps a
  // thin area from vanishing.
  const QSize small(std::max(1, int(std::ceil(area.width() / k))), std::max(1, int(std::ceil(area.height() / k))));
  QImage img(small, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Scales by the rounded-up size rather than by 1 / k, so the area fills the image exactly. The
    // block ends the painter before the blur edits the pixels.
    p.scale(small.width() / double(area.width()), small.height() / double(area.height()));
    paintBehind(p, w, root, area, ancestors, drawn);
  }
  gaussianBlur(img, sigma / k);
  return img;
}

// Being a child of the panel, the backdrop is deleted with it.
GlassBackdrop::GlassBackdrop(QWidget* panel, double sigma) : QObject(panel), _panel(panel), _sigma(sigma) {
  panel->installEventFilter(this);
  if (panel->parentWidget()) panel->parentWidget()->installEventFilter(this);
}

// Sigma counts just when the backdrop is made; an existing one keeps its own.
GlassBackdrop* GlassBackdrop::of(QWidget* panel, double sigma) {
  auto* glass = panel->findChild<GlassBackdrop*>(QString(), Qt::FindDirectChildrenOnly);
  return glass ? glass : new GlassBackdrop(panel, sigma);
}

// Sigma 10 gives a margin of 20: a 200 x 40 panel at (50, 10) covers 240 x 70 from (30, 0) once
// the parent's top edge cuts it. Without a parent the area is empty.
QRect GlassBackdrop::area() const {
  QWidget* parent = _panel->parentWidget();
  // The blur reaches about two deviations beyond the panel.
  const int m = int(std::ceil(2 * _sigma));
  const QRect around = _panel->geometry().adjusted(-m, -m, m, m);
  return parent ? around & parent->rect() : QRect();
}

// The early return keeps a widget from getting a second destroyed connection, since grab() reports
// the same widgets again each time.
void GlassBackdrop::watch(QWidget* w) {
  if (_watched.contains(w)) return;
  _watched.insert(w);
  w->installEventFilter(this);
  connect(w, &QObject::destroyed, this, [this](QObject* o) {
    _watched.remove(o);
    _dirty = true;
  });
  for (QWidget* child : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) watch(child);
}

bool GlassBackdrop::eventFilter(QObject* watched, QEvent* e) {
  // Rendering the widgets sends them paint events; without this guard each grab would mark its own
  // result stale.
  if (_grabbing) return false;
  QWidget* parent = _panel->parentWidget();
  if (watched == _panel) {
    if (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::ParentChange) _dirty = true;
    return false;
  }
  if (watched == parent) {
    // A sibling came, went or changed places.
    if (e->type() == QEvent::ChildAdded || e->type() == QEvent::ChildRemoved || e->type() == QEvent::ZOrderChange)
      _dirty = true;
    return false;
  }
  switch (e->type()) {
    case QEvent::Paint: {
      auto* w = static_cast<QWidget*>(watched);
      if (!_dirty && parent && parent->isAncestorOf(w)) {
        // The painted rectangle is mapped to the parent's coordinates, those of _area, so repaints
        // away from the panel keep the blur.
        const QRect painted = static_cast<QPaintEvent*>(e)->rect().translated(w->mapTo(parent, QPoint()));
        if (painted.intersects(_area)) _dirty = true;
      }
      break;
    }
    case QEvent::ChildAdded: {
      // The child may still be under construction here, so its type is asked through
      // isWidgetType(). Its later Show event marks the blur stale.
      QObject* child = static_cast<QChildEvent*>(e)->child();
      if (child->isWidgetType()) watch(static_cast<QWidget*>(child));
      break;
    }
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
      _dirty = true;
      break;
    default:
      break;
  }
  return false;
}

void GlassBackdrop::grab() {
  QWidget* parent = _panel->parentWidget();
  // Recorded even when nothing can be drawn, so paint() does not retry until the area changes or
  // something marks it dirty.
  _area = area();
  _dirty = false;
  if (!parent || _area.isEmpty()) {
    _blur = QImage();
    return;
  }
  _grabbing = true;
  QImage img = blurBehind(_panel, parent, _area, _sigma, false, [this](QWidget* w) { watch(w); });
  _grabbing = false;
  _blur = std::move(img);
  ++_grabs;
}

void GlassBackdrop::paint(QPainter& p, const QPainterPath& shape, const QColor& tint) {
  // Comparing areas also catches a parent resize that changes the clipping, which the event filter
  // does not mark.
  if (_dirty || _area != area()) grab();
  p.save();
  p.setClipPath(shape, Qt::IntersectClip);
  if (!_blur.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Moves the area into panel coordinates and stretches the small image over it: an area at (30,
    // 0) behind a panel at (50, 10) is drawn from (-20, -10).
    p.drawImage(QRectF(_area.translated(-_panel->pos())), _blur);
  }
  p.fillPath(shape, tint);
  p.restore();
}

}  // namespace pelk
