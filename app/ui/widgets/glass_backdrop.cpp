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
  for (int i = 0; i < count; ++i) scratch[size_t(i)] = line[i * step];
  auto at = [&](int i) { return scratch[size_t(std::clamp(i, 0, count - 1))]; };
  int a = 0, rr = 0, g = 0, b = 0;
  for (int i = -r; i <= r; ++i) {
    const QRgb c = at(i);
    a += qAlpha(c), rr += qRed(c), g += qGreen(c), b += qBlue(c);
  }
  const int w = 2 * r + 1;
  for (int x = 0; x < count; ++x) {
    line[x * step] = qRgba(rr / w, g / w, b / w, a / w);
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
    const int stride = int(img.bytesPerLine() / 4);
    for (int x = 0; x < img.width(); ++x) boxLine(bits + x, img.height(), stride, r, scratch);
  }
}

GlassBackdrop::GlassBackdrop(QWidget* panel, double sigma) : QObject(panel), _panel(panel), _sigma(sigma) {
  panel->installEventFilter(this);
  if (panel->parentWidget()) panel->parentWidget()->installEventFilter(this);
}

GlassBackdrop* GlassBackdrop::of(QWidget* panel, double sigma) {
  auto* glass = panel->findChild<GlassBackdrop*>(QString(), Qt::FindDirectChildrenOnly);
  return glass ? glass : new GlassBackdrop(panel, sigma);
}

QRect GlassBackdrop::area() const {
  QWidget* parent = _panel->parentWidget();
  // The blur reaches about two deviations beyond the panel.
  const int m = int(std::ceil(2 * _sigma));
  const QRect around = _panel->geometry().adjusted(-m, -m, m, m);
  return parent ? around & parent->rect() : QRect();
}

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
        const QRect painted = static_cast<QPaintEvent*>(e)->rect().translated(w->mapTo(parent, QPoint()));
        if (painted.intersects(_area)) _dirty = true;
      }
      break;
    }
    case QEvent::ChildAdded: {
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
  _area = area();
  _dirty = false;
  if (!parent || _area.isEmpty()) {
    _blur = QImage();
    return;
  }
  // The blur is smooth: draw what lies behind at a third of a deviation per pixel.
  const double k = std::max(1.0, _sigma / 3);
  const QSize small(std::max(1, int(std::ceil(_area.width() / k))), std::max(1, int(std::ceil(_area.height() / k))));
  QImage img(small, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  _grabbing = true;
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.scale(small.width() / double(_area.width()), small.height() / double(_area.height()));
    for (QObject* o : parent->children()) {
      if (o == _panel) break;  // stacking order: what is below the panel comes first
      auto* w = qobject_cast<QWidget*>(o);
      if (!w || !w->isVisible() || w->isWindow() || !w->geometry().intersects(_area)) continue;
      watch(w);
      const QRect part = (_area & w->geometry()).translated(-w->pos());
      p.save();
      // The part's top-left lands at the painter's origin.
      p.translate(w->pos() + part.topLeft() - _area.topLeft());
      w->render(&p, QPoint(), QRegion(part), QWidget::DrawChildren);
      p.restore();
    }
  }
  _grabbing = false;
  gaussianBlur(img, _sigma / k);
  _blur = std::move(img);
  ++_grabs;
}

void GlassBackdrop::paint(QPainter& p, const QPainterPath& shape, const QColor& tint) {
  if (_dirty || _area != area()) grab();
  p.save();
  p.setClipPath(shape, Qt::IntersectClip);
  if (!_blur.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(_area.translated(-_panel->pos())), _blur);
  }
  p.fillPath(shape, tint);
  p.restore();
}

}  // namespace pelk
