#include "chat/feed_picture.h"

#include <QPainter>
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

qint64 FeedPicture::setBudget(qint64 bytes) {
  const qint64 old = shared().budget;
  shared().budget = std::max<qint64>(0, bytes);
  trim(nullptr);
  return old;
}

qint64 FeedPicture::used() { return shared().used; }

void FeedPicture::drop() const {
  if (_listed) {
    shared().order.erase(_place);
    _listed = false;
  }
  shared().used -= bytesOf(_image);
  _image = QImage();
}

void FeedPicture::touch() const {
  Shared& s = shared();
  if (_listed) s.order.splice(s.order.begin(), s.order, _place);
  else s.order.push_front(this);
  _place = s.order.begin();
  _listed = true;
}

bool FeedPicture::make(const QRect& area, double scale, QPointF corner, const std::function<void(QPainter&)>& draw,
                       QPoint* origin) const {
  // The image starts at a whole device pixel and keeps the rest as its phase, so that the
  // blit lands exactly where direct drawing would.
  *origin = QPoint(int(std::floor(corner.x() + 1e-6)), int(std::floor(corner.y() + 1e-6)));
  const QPointF phase = corner - QPointF(*origin);
  const quint64 version = Theme::current().version();
  const bool fresh = !_image.isNull() && _area == area && _scale == scale && version == _version &&
                     std::abs(phase.x() - _phase.x()) < 1e-3 && std::abs(phase.y() - _phase.y()) < 1e-3;
  if (fresh) {
    touch();
    return true;
  }
  drop();
  const QSize size(int(std::ceil(phase.x() + area.width() * scale - 1e-6)),
                   int(std::ceil(phase.y() + area.height() * scale - 1e-6)));
  if (size.isEmpty() || qint64(size.width()) * size.height() * 4 > budget() / 4) return false;
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter ip(&image);
    ip.setTransform(QTransform(scale, 0, 0, scale, phase.x() - area.left() * scale, phase.y() - area.top() * scale));
    draw(ip);
  }
  image.setDevicePixelRatio(scale);
  _image = std::move(image);
  _area = area;
  _scale = scale;
  _phase = phase;
  _version = version;
  ++_made;
  shared().used += bytesOf(_image);
  touch();
  trim(this);
  return true;
}

void FeedPicture::prepare(const QRect& area, double scale, QPointF origin,
                          const std::function<void(QPainter&)>& draw) const {
  if (area.isEmpty() || scale <= 0) return;
  QPoint at;
  make(area, scale, origin + QPointF(area.topLeft()) * scale, draw, &at);
}

void FeedPicture::paint(QPainter& p, const QRect& area, const std::function<void(QPainter&)>& draw) const {
  const QTransform dt = p.deviceTransform();
  const bool plain = p.worldTransform().type() <= QTransform::TxTranslate && dt.type() <= QTransform::TxScale &&
                     dt.m11() == dt.m22() && dt.m11() > 0;
  QPoint origin;
  if (area.isEmpty() || !plain || !make(area, dt.m11(), dt.map(QPointF(area.topLeft())), draw, &origin)) {
    drop();
    draw(p);
    return;
  }
  p.save();
  p.setWorldTransform(QTransform());
  p.drawImage(p.deviceTransform().inverted().map(QPointF(origin)), _image);
  p.restore();
}

}  // namespace pelk
