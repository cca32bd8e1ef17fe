/*
 * Loads and draws a single sticker. Being shown, or getting another media id while visible, starts
 * a coroutine that fetches the bytes, decodes them and sets the state that painting reads.
 * _fetching holds the last id asked for, so showing the widget again does not repeat a load unless
 * it failed. A result must pass two checks, _alive and the media id, before it touches the widget.
 */
#include "stickers/sticker_image.h"

#include <QPainter>
#include <QPainterPath>

#include "providers/providers.h"
#include "media/media_service.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/icons.h"

namespace pelk {

namespace {

constexpr double kPlaceholder = 0.7;
constexpr double kPlaceholderRadius = 16;

}  // namespace

StickerImage::StickerImage(MediaRef media, double side, QWidget* parent)
    : QWidget(parent), _media(std::move(media)), _side(side) {
  setObjectName(QStringLiteral("sticker.image"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The size hint depends on the theme's pixel scale, so the layout has to ask for it again; a
  // repaint alone would keep the old size.
  onThemeChanged(this, [this] {
    updateGeometry();
    update();
  });
}

// Suspended coroutines hold their own share of this flag, so it outlives the widget and tells them
// not to touch it.
StickerImage::~StickerImage() { *_alive = false; }

QSize StickerImage::sizeHint() const {
  const int side = Theme::current().px(_side);
  return {side, side};
}

void StickerImage::setMedia(MediaRef media) {
  const bool other = media.id != _media.id;
  _media = std::move(media);
  // A hidden widget does not load here; showEvent later compares _fetching with the new id and
  // starts the load.
  if (other && isVisible()) fetch();
}

void StickerImage::showEvent(QShowEvent*) {
  if (_fetching != _media.id || (_state == State::failed && _picture.isNull())) fetch();
}

namespace {

MediaService* serviceOf(const QWidget* w) {
  Providers* providers = Providers::of(w);
  return providers && providers->media ? providers->media() : nullptr;
}

}  // namespace

void StickerImage::fetch(bool again) {
  MediaService* service = serviceOf(this);
  if (!again) _retry.reset();
  _fetching = _media.id;
  if (!service) {
    _state = State::failed;
    update();
    return;
  }
  if (_picture.isNull() && !again) _state = State::fetching;
  update();
  auto alive = _alive;
  const QString id = _media.id;
  // The lambda captures nothing because it is gone once fetch() returns, while the coroutine lives
  // on with its by-value parameters.
  auto run = [](StickerImage* self, std::shared_ptr<bool> alive, MediaService* service, MediaRef ref) -> QCoro::Task<void> {
    QImage picture;
    bool ok = true;
    try {
      auto fetching = service->fetch(ref);
      const QByteArray bytes = co_await fetching;
      picture = QImage::fromData(bytes);
      // Bytes that do not decode raise no exception, so they count as a failure without _retry
      // being told.
      ok = !picture.isNull();
    } catch (const std::exception& e) {
      ok = false;
      if (*alive && self->_media.id == ref.id) self->_retry.failed(e, serviceOf(self), QStringLiteral("стикер"));
    }
    // setMedia may have switched stickers during the wait; the result for an older id must not
    // replace the newer picture.
    if (!*alive || self->_media.id != ref.id) co_return;
    if (ok) {
      self->_retry.reset();
      self->_picture = std::move(picture);
      self->_state = State::shown;
    } else {
      self->_picture = QImage();
      self->_state = State::failed;
    }
    self->update();
  };
  spawn(run(this, alive, service, _media), QStringLiteral("стикер"));
}

void StickerImage::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box = rect();
  if (!_picture.isNull()) {
    // Fits the picture whole: 512 x 256 in an 80 x 80 box is drawn 80 x 40, starting 20 below the
    // top.
    QSizeF size = QSizeF(_picture.size()).scaled(box.size(), Qt::KeepAspectRatio);
    p.drawImage(QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                       size.height()),
                _picture);
    return;
  }
  if (_state == State::failed) {
    const double icon = std::min(box.width(), t.pxf(32));
    // A picture torn across.
    IconGrid grid(p, QRectF(box.center().x() - icon / 2, box.center().y() - icon / 2, icon, icon), t.colors().muted);
    p.drawPolyline(QPolygonF({QPointF(3, 13), QPointF(3, 5), QPointF(21, 5), QPointF(21, 11)}));
    p.drawPolyline(QPolygonF({QPointF(21, 15), QPointF(21, 19), QPointF(3, 19), QPointF(3, 17)}));
    p.drawPolyline(QPolygonF({QPointF(3, 13), QPointF(8, 16), QPointF(12, 11), QPointF(17, 15), QPointF(21, 11)}));
    return;
  }
  const double inner = box.width() * kPlaceholder;
  const double radius = std::min(t.pxf(kPlaceholderRadius), inner / 2);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, int(255 * 0.06)));
  p.drawRoundedRect(QRectF(box.center().x() - inner / 2, box.center().y() - inner / 2, inner, inner), radius, radius);
}

}  // namespace pelk
