/*
 * Keeps a drawing as premultiplied images, cut into horizontal bands of device pixels, so that
 * repeated paints only copy pixels. Both prepare() and paint() go through fit(), which keeps the
 * bands or throws them away when area, scale, subpixel phase or theme version changes, and then
 * fill the missing ones with makeBand(). All pictures share one byte budget and one recency list,
 * without a lock, so they have to be used from a single thread. Going over the budget empties
 * whole pictures from the stale end of the list.
 */
#include "chat/feed_picture.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "theme/theme.h"

namespace pelk {

namespace {

struct Shared {
  qint64 budget = 64ll * 1024 * 1024;
  qint64 used = 0;
  std::list<const FeedPicture*> order;  // most recently drawn first
};

Shared& shared() {
  // Never destroyed: elements held by other statics may outlive it at exit.
  static Shared* s = new Shared;
  return *s;
}

qint64 bytesOf(const QImage& image) { return image.isNull() ? 0 : qint64(image.sizeInBytes()); }

// Drops the least recently drawn pictures until the used bytes fit.
void trim(const FeedPicture* keep) {
  // Each drop() unlinks the picture and lowers the used bytes, so the loop ends. Reaching `keep`
  // at the back means no other picture is left to drop, and that one may stay over the budget
  // alone.
  Shared& s = shared();
  while (s.used > s.budget && !s.order.empty()) {
    const FeedPicture* last = s.order.back();
    if (last == keep) break;
    last->drop();
  }
}

}  // namespace

FeedPicture::~FeedPicture() { drop(); }

qint64 FeedPicture::budget() { return shared().budget; }

// A negative budget counts as zero. No picture is spared here, unlike in makeBand().
qint64 FeedPicture::setBudget(qint64 bytes) {
  const qint64 old = shared().budget;
  shared().budget = std::max<qint64>(0, bytes);
  trim(nullptr);
  return old;
}

qint64 FeedPicture::used() { return shared().used; }

// Safe to repeat, as the byte count is zeroed after it is subtracted. Clearing the bands also
// makes the next fit() start afresh.
void FeedPicture::drop() const {
  if (_listed) {
    shared().order.erase(_place);
    _listed = false;
  }
  shared().used -= _bytes;
  _bytes = 0;
  _bands.clear();
}

int FeedPicture::bandsHeld() const {
  return int(std::count_if(_bands.begin(), _bands.end(), [](const QImage& b) { return !b.isNull(); }));
}

// Splicing moves the node without invalidating `_place`, which drop() needs to unlink in constant
// time.
void FeedPicture::touch() const {
  Shared& s = shared();
  if (_listed) s.order.splice(s.order.begin(), s.order, _place);
  else s.order.push_front(this);
  _place = s.order.begin();
  _listed = true;
}

bool FeedPicture::fit(const QRect& area, double scale, QPointF corner, QPoint* origin) const {
  // The picture starts at a whole device pixel and keeps the rest as its phase, so that the
  // blit lands exactly where direct drawing would; bands are whole device pixels apart.
  *origin = QPoint(int(std::floor(corner.x() + 1e-6)), int(std::floor(corner.y() + 1e-6)));
  // The small tolerance absorbs rounding: a corner at 9.9999999 gives origin 10 and a phase near
  // zero, not origin 9 and a phase near one.
  const QPointF phase = corner - QPointF(*origin);
  const quint64 version = Theme::current().version();
  const bool fresh = !_bands.empty() && _area == area && _scale == scale && version == _version &&
                     std::abs(phase.x() - _phase.x()) < 1e-3 && std::abs(phase.y() - _phase.y()) < 1e-3;
  if (fresh) return true;
  drop();
  const QSize size(int(std::ceil(phase.x() + area.width() * scale - 1e-6)),
                   int(std::ceil(phase.y() + area.height() * scale - 1e-6)));
  // One band may take at most a quarter of the budget, 16 MiB of the default 64, at 4 bytes a
  // pixel. On failure the old bands are already gone.
  if (size.isEmpty() || qint64(size.width()) * std::min(size.height(), kBand) * 4 > budget() / 4) return false;
  _size = size;
  _area = area;
  _scale = scale;
  _phase = phase;
  _version = version;
  // Rounds up, so one pixel row beyond kBand gives a second, shorter band. The slots start as null
  // images.
  _bands.resize(size_t((size.height() + kBand - 1) / kBand));
  return true;
}

QRectF FeedPicture::bandRect(int k) const {
  const double top = _area.top() + (k * kBand - _phase.y()) / _scale;
  const double bottom = _area.top() + (std::min(_size.height(), (k + 1) * kBand) - _phase.y()) / _scale;
  return QRectF(_area.left() - _phase.x() / _scale, top, _size.width() / _scale, bottom - top);
}

void FeedPicture::makeBand(int k, const Draw& draw) const {
  const int h = std::min(kBand, _size.height() - k * kBand);
  QImage image(_size.width(), h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter ip(&image);
    // Maps the top-left corner of bandRect(k) to pixel (0, 0) of the image.
    ip.setTransform(QTransform(_scale, 0, 0, _scale, _phase.x() - _area.left() * _scale,
                               _phase.y() - _area.top() * _scale - k * kBand));
    draw(ip, bandRect(k));
  }
  // Set only after painting, since a painter opened on an image with this ratio would apply the
  // scale a second time.
  image.setDevicePixelRatio(_scale);
  _bytes += bytesOf(image);
  shared().used += bytesOf(image);
  _bands[size_t(k)] = std::move(image);
  ++_made;
  // Moving to the front before trimming makes every other picture go first.
  touch();
  trim(this);
}

void FeedPicture::prepare(const QRect& area, double scale, QPointF origin, const Draw& draw, const QRect& view,
                          QDeadlineTimer until) const {
  if (area.isEmpty() || scale <= 0) return;
  QPoint at;
  if (!fit(area, scale, origin + QPointF(area.topLeft()) * scale, &at)) return;
  // The bands within one view height of the view, nearest first.
  std::vector<std::pair<double, int>> wanted;
  for (int k = 0; k < int(_bands.size()); ++k) {
    if (!_bands[size_t(k)].isNull()) continue;
    double distance = 0;
    if (view.isValid()) {
      const QRectF r = bandRect(k);
      // QRect::bottom() is the last row inside, hence the + 1. For a view 600 high, a band 300
      // below it is made and one 700 below is skipped.
      distance = std::max({0.0, r.top() - (view.bottom() + 1), view.top() - r.bottom()});
      if (distance > view.height()) continue;
    }
    wanted.emplace_back(distance, k);
  }
  std::sort(wanted.begin(), wanted.end());
  for (const auto& [distance, k] : wanted) {
    makeBand(k, draw);
    // Checked after a band is made, so even an expired deadline yields one band if any is wanted.
    if (until.hasExpired()) break;
  }
  if (_bytes > 0) touch();
}

void FeedPicture::paint(QPainter& p, const QRect& area, const Draw& draw, const QRect& visible) const {
  const QTransform dt = p.deviceTransform();
  // Bands hold upright pixels at one scale, so rotation, shear, uneven scaling or a scaled world
  // transform falls back to direct drawing, with a null rectangle instead of a band's.
  const bool plain = p.worldTransform().type() <= QTransform::TxTranslate && dt.type() <= QTransform::TxScale &&
                     dt.m11() == dt.m22() && dt.m11() > 0;
  QPoint origin;
  if (area.isEmpty() || !plain || !fit(area, dt.m11(), dt.map(QPointF(area.topLeft())), &origin)) {
    drop();
    draw(p, QRectF());
    return;
  }
  int first = 0, last = int(_bands.size()) - 1;
  if (visible.isValid()) {
    const double top = (visible.top() - area.top()) * _scale + _phase.y();
    const double bottom = (visible.bottom() + 1 - area.top()) * _scale + _phase.y();
    first = std::max(first, int(std::floor(top / kBand)));
    // A visible part ending exactly at 2 * kBand gives last = 1, so the band just below is not
    // made.
    last = std::min(last, int(std::ceil(bottom / kBand)) - 1);
  }
  for (int k = first; k <= last; ++k) {
    if (_bands[size_t(k)].isNull()) makeBand(k, draw);
  }
  if (_bytes > 0) touch();
  p.save();
  p.setWorldTransform(QTransform());
  // With the world transform reset, this turns whole device pixels into painter coordinates, so
  // each image pixel lands on one device pixel.
  const QTransform back = p.deviceTransform().inverted();
  for (int k = first; k <= last; ++k) {
    // A band dropped by the budget while this paint made others is drawn directly.
    if (_bands[size_t(k)].isNull()) continue;
    p.drawImage(back.map(QPointF(origin + QPoint(0, k * kBand))), _bands[size_t(k)]);
  }
  p.restore();
}

}  // namespace pelk
