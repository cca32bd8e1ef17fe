/*
 * Wraps a feed row in one of two effects: growing and fading in when it appears, or breaking into
 * drifting fragments when it vanishes. In both, the height from layout() follows the animation's
 * progress, so the row's space opens or closes along with the drawing. Vanishing needs an order:
 * the first layout() fixes the width and schedules capture(), which paints the child into a
 * picture, builds the dust grid and starts the animation. After that, paint() draws pieces of the
 * picture in place of the child. If no picture was made, the child itself fades out.
 */
#include "chat/message_motion.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <cmath>
#include <random>

namespace pelk {

// Solves x(s) = t for the curve from (0, 0) to (1, 1), then returns y(s). x1 and x2 must lie in
// [0, 1], or x(s) may turn back and t would no longer give a single s.
double cubicBezier(double x1, double y1, double x2, double y2, double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  const auto at = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  const auto slope = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1 - b);
  };
  // x(s) is monotonic on [0, 1]: Newton's steps find the s that gives x = t in a few rounds
  // (a vanishing row asks this for thousands of particles a frame); bisection where the
  // curve is too flat for them.
  double s = t;
  for (int i = 0; i < 8; ++i) {
    const double err = at(x1, x2, s) - t;
    if (std::abs(err) < 1e-12) return at(y1, y2, s);
    const double d = slope(x1, x2, s);
    if (d < 1e-6) break;
    s -= err / d;
    if (s <= 0 || s >= 1) break;
  }
  // Also reached when eight rounds miss the tolerance or a step leaves (0, 1). Forty halvings
  // narrow s to about 1e-12.
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (at(x1, x2, s) < t) lo = s;
    else hi = s;
  }
  return at(y1, y2, s);
}

namespace {
double easeOutCubicCurve(double v) { return cubicBezier(0.215, 0.61, 0.355, 1, v); }
double easeOutCurve(double v) { return cubicBezier(0, 0, 0.58, 1, v); }
double easeInOutCurve(double v) { return cubicBezier(0.42, 0, 0.58, 1, v); }
}  // namespace

MessageAppear::MessageAppear(std::unique_ptr<FeedElement> row, bool animate, bool fromRight)
    : FeedWrapper(std::move(row)), _fromRight(fromRight) {
  _c.start(0, 1, animate && !Motion::reduced() ? kMs : 0, [this] {
    if (_c.running() || _c.value() >= 1) invalidate();
  });
}

double MessageAppear::grown() const { return easeOutCubicCurve(_c.value()); }
double MessageAppear::opacity() const { return easeOutCurve(_c.value()); }

int MessageAppear::layout(int width) {
  _childHeight = child()->height(width);
  if (_c.value() >= 1) return _childHeight;
  // Rounded up exactly as in paint(), so the clip there ends at the element's bottom edge.
  return int(std::ceil(_childHeight * grown()));
}

void MessageAppear::paint(QPainter& p, const FeedPaint& ctx) const {
  if (_c.value() >= 1) {
    child()->paint(p, ctx);
    return;
  }
  const double e = grown();
  const double h = _childHeight, w = ctx.width;
  const double shown = std::ceil(h * e);
  p.save();
  p.setClipRect(QRectF(0, 0, w, shown));
  p.setOpacity(p.opacity() * opacity());
  // The row keeps its bottom edge on the element's, moved down and grown from a corner.
  p.translate(0, shown - h + (1 - e) * kRise);
  const QPointF corner(_fromRight ? w : 0, h);
  const double s = 0.9 + 0.1 * e;
  p.translate(corner);
  p.scale(s, s);
  p.translate(-corner);
  child()->paint(p, ctx);
  p.restore();
}

// While the row grows, the child is drawn shifted and scaled, so positions would not match its own
// layout; it gets no hits or pointer events until the end.
FeedHit MessageAppear::hitTest(QPointF pos) const {
  return _c.value() >= 1 ? child()->hitTest(pos) : FeedHit{};
}

bool MessageAppear::pointer(const FeedPointer& event) { return _c.value() >= 1 && child()->pointer(event); }

VanishDust VanishDust::make(double w, double h) {
  VanishDust d;
  // Keeps the count near 4000 however large the row is: 800 by 500 gives cells of 10 and 80 * 50 =
  // 4000 of them. Small rows stop at cells of 3 and have fewer.
  d.cell = std::max(3.0, std::sqrt(w * h / 4000.0));
  const int cols = int(std::ceil(w / d.cell)), rows = int(std::ceil(h / d.cell));
  d.count = std::max(0, cols * rows);
  for (auto* v : {&d.x, &d.y, &d.vx, &d.vy, &d.delay}) v->reserve(size_t(d.count));
  // Seeded from the rounded size, so rows of equal size scatter alike.
  std::mt19937 gen(quint32(std::lround(w) * 31 + std::lround(h)));
  const auto u = [&gen] { return double(gen()) / 4294967296.0; };
  for (int j = 0; j < rows; ++j) {
    for (int k = 0; k < cols; ++k) {
      const double x = k * d.cell, y = j * d.cell;
      d.x.push_back(float(x));
      d.y.push_back(float(y));
      d.vx.push_back(float(20 + 60 * u()));
      d.vy.push_back(float(-(18 + 55 * u())));
      // The delay grows with x, so the row dissolves from left to right, with up to 0.12 of jitter
      // to roughen the edge.
      d.delay.push_back(float((x / w) * 0.42 + 0.12 * u()));
    }
  }
  return d;
}

MessageVanish::MessageVanish(std::unique_ptr<FeedElement> row) : FeedWrapper(std::move(row)) {}

int MessageVanish::layout(int width) {
  _childHeight = child()->height(width);
  if (_width < 0) {
    _width = width;
    // After the frame that first lays the row out: capture it, then start.
    _captureTimer.start(0, [this] { capture(); });
  }
  if (!captured()) return _childHeight;
  // The height holds until 0.45 of the animation, then closes over the rest: at 0.725, k is 0.5
  // and half the height is left.
  const double k = std::clamp((_c.value() - 0.45) / 0.55, 0.0, 1.0);
  return int(std::ceil((1 - easeInOutCurve(k)) * _size.height()));
}

void MessageVanish::capture() {
  if (_width > 0 && _childHeight > 0) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // The upper bound of 2 limits the picture's memory on denser screens.
    _ratio = std::clamp(screen ? screen->devicePixelRatio() : 1.0, 1.0, 2.0);
    _dust = VanishDust::make(_width, _childHeight);
    // The last column and row of cells reach past the row's edges: the picture covers them
    // (transparent there), so no fragment reads outside it.
    const double cell = _dust.cell;
    const QSizeF cover(std::ceil(_width / cell) * cell, std::ceil(_childHeight / cell) * cell);
    QImage img(QSize(int(std::ceil(cover.width() * _ratio)) + 1, int(std::ceil(cover.height() * _ratio)) + 1),
               QImage::Format_ARGB32_Premultiplied);
    if (!img.isNull()) {
      img.setDevicePixelRatio(_ratio);
      img.fill(Qt::transparent);
      QPainter p(&img);
      child()->paint(p, FeedPaint{_width, QRect(0, 0, _width, _childHeight)});
      p.end();
      img.setDevicePixelRatio(1);  // fragments address the picture in pixels
      _picture = QPixmap::fromImage(img);
      _size = QSizeF(_width, _childHeight);
    } else {
      _dust = {};
    }
  }
  _started = true;
  _c.start(0, 1, kMs, [this] {
    // Without a picture layout() keeps returning the full height, so only the drawing changes.
    if (captured()) invalidate();
    else repaint();
  });
}

void MessageVanish::paint(QPainter& p, const FeedPaint& ctx) const {
  const double v = _c.value();
  if (!captured()) {
    p.save();
    p.setOpacity(p.opacity() * (1 - v));
    child()->paint(p, ctx);
    p.restore();
    return;
  }
  std::vector<QPainter::PixmapFragment> fragments;
  fragments.reserve(size_t(_dust.count));
  const double r = _ratio;
  for (int i = 0; i < _dust.count; ++i) {
    // Each fragment's own progress: with a delay of 0.2, at v = 0.5 it is 0.6. Before its delay it
    // is 0, and the fragment lies unmoved in its place in the row.
    const double c = std::clamp((v - _dust.delay[i]) / 0.5, 0.0, 1.0);
    if (c >= 1) continue;
    const double d = easeOutCurve(c);
    const double x = _dust.x[i], y = _dust.y[i];
    const double angle = 0.8 * c;
    const double scale = 1 - 0.5 * c;
    const QPointF topLeft(x + _dust.vx[i] * d, y + _dust.vy[i] * d - 12 * c * c);
    // Rotated and scaled around its own top-left corner: find where its centre lands.
    const double half = _dust.cell * scale / 2;
    const QPointF centre = topLeft + QPointF(half * std::cos(angle) - half * std::sin(angle),
                                             half * std::sin(angle) + half * std::cos(angle));
    // The source rectangle is in picture pixels, so the scale is divided by the ratio: at ratio 2
    // a cell of 3 reads 6 pixels and is first drawn at half scale.
    fragments.push_back(QPainter::PixmapFragment::create(centre, QRectF(x * r, y * r, _dust.cell * r, _dust.cell * r),
                                                         scale / r, scale / r, angle * 180 / M_PI, 1 - c));
  }
  _drawn = int(fragments.size());
  if (fragments.empty()) return;
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.drawPixmapFragments(fragments.data(), int(fragments.size()), _picture);
  p.restore();
}

}  // namespace pelk
