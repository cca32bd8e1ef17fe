/*
 * Draws a wallpaper behind other content and remembers the finished result. setWallpaper decides
 * whether the file must be read again; startRead loads the bytes, decodes and composes a still
 * picture on a worker, and hands over to onBytes, which starts a GIF or a video. paintEvent then
 * picks the moving gradient, the latest video frame, or a cached layer that renderLayer builds
 * when it is missing. A generation counter ties each asynchronous result to the read that asked
 * for it, so late answers are dropped. ChatWallpaper sits on top and only chooses which wallpaper
 * to show.
 */
#include "appearance/wallpaper_view.h"

#include <QBuffer>
#include <QCache>
#include <QImageReader>
#include <QMovie>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <algorithm>
#include <cmath>

#include "providers/covered.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "appearance/builtin_themes.h"
#include "crypto_worker.h"
#include "log.h"
#include "media/mpv_video_output.h"
#include "media/voice_playback.h"
#include "spawn.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "widgets/glass_backdrop.h"

namespace pelk {

namespace {

// The triangle runs from -3.5 to +6.5 around the centre, so its corners average (-3.5 - 3.5 + 6.5)
// / 3, about -0.17: it looks centred although its box is shifted right.
void paintPlayIcon(QPainter& p, const QRectF& box) {
  const double d = 28;
  const QRectF circle(box.center().x() - d / 2, box.center().y() - d / 2, d, d);
  QColor white(255, 255, 255, 179);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(white, 2));
  p.setBrush(Qt::NoBrush);
  // Inset by 2 so that the 2-wide pen, half of which falls outside the ellipse, stays within the
  // 28-unit circle.
  p.drawEllipse(circle.adjusted(2, 2, -2, -2));
  QPainterPath tri;
  const QPointF c = circle.center();
  tri.moveTo(c.x() - 3.5, c.y() - 6);
  tri.lineTo(c.x() + 6.5, c.y());
  tri.lineTo(c.x() - 3.5, c.y() + 6);
  tri.closeSubpath();
  p.fillPath(tri, white);
}

// Returns a reference to a copy made on first use, valid until the program ends. The list of
// built-in themes must not be empty.
const Wallpaper& fallbackWallpaper() {
  static const Wallpaper w = builtinThemes().first().wallpaper;
  return w;
}

// Composed pictures by what they were composed for, shared by every view: a chat opened
// again, or another chat with the same wallpaper, paints at once. Bounded by pixel bytes.
QCache<QByteArray, QPixmap>& composedLayers() {
  // A 1920x1080 layer at 4 bytes a pixel costs 8100 KiB, so eight of them fit in the 65536 KiB.
  static QCache<QByteArray, QPixmap> cache(64 * 1024);  // KiB
  return cache;
}

// What a still picture's layer depends on (its colours only show while it is missing).
QByteArray layerKey(const Wallpaper& w, bool compact, QSize box, qreal dpr) {
  // Every setting that changes the composed pixels has to be part of this key; one left out would
  // let a view paint a layer made for other settings.
  QByteArray key = w.file.value_or(QString()).toUtf8();
  for (const double v : {w.dim, w.blur, w.tileSize, w.focusX, w.focusY, w.zoom, double(box.width()), double(box.height()), dpr})
    key += '|' + QByteArray::number(v, 'g', 12);
  key += w.tile ? "|t" : "|-";
  key += compact ? "c" : "f";
  return key;
}

// The cache owns the new pixmap and may delete it as soon as it is inserted, so callers keep their
// own copy. A null image is ignored, which lets startRead pass its layer on even when nothing was
// composed. The cost is at least 1, so tiny layers count too.
void keepLayer(const QByteArray& key, const QImage& image) {
  if (image.isNull()) return;
  composedLayers().insert(key, new QPixmap(QPixmap::fromImage(image)), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
}

}  // namespace

WallpaperView::WallpaperView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setFocusPolicy(Qt::NoFocus);
  // Covering the window raises no hide event here, so playback has to follow this signal as well.
  connect(&Covered::instance(), &Covered::changed, this, &WallpaperView::syncPlaying);
}

WallpaperView::~WallpaperView() {
  *_alive = false;
  stopVideo();
}

// The file, its type or, for a video, the compact flag decide whether bytes are read again; dim,
// blur, focus and the like only drop the layer. Generation 0 means nothing was ever set, so the
// first call gets past the early return even with a default wallpaper.
void WallpaperView::setWallpaper(const Wallpaper& wallpaper, bool compact) {
  // A video reads its bytes again to start or drop its player when the flag changes.
  const bool newFile = wallpaper.file != _w.file || wallpaper.mime != _w.mime || _generation == 0 ||
                       (wallpaper.isVideo() && compact != _compact);
  if (!newFile && wallpaper == _w && compact == _compact) return;
  _w = wallpaper;
  _compact = compact;
  if (newFile) startRead();
  dropLayer();
  updateMotion();
  update();
}

// Mirrors the choices of paintEvent and renderLayer; a new kind of content has to be added in all
// three.
WallpaperView::Kind WallpaperView::kind() const {
  if (!_w.file) return moving() ? Kind::moving : Kind::gradient;
  if (_w.isVideo()) {
    if (_compact) return Kind::videoPlaceholder;
    return !_videoFailed && !_videoFrame.isNull() ? Kind::video : Kind::placeholder;
  }
  if (_gif) return Kind::animation;
  if (_picture.isNull()) return Kind::placeholder;
  return _w.tile ? Kind::tiles : Kind::picture;
}

double WallpaperView::phase() const { return _motion.value(); }

void WallpaperView::setPhase(double t) {
  _motion.stop();
  // The phase lives only in the animation, so a fixed one is set as a zero-length run from t to t.
  _motion.start(t, t, 0, nullptr);
  update();
}

// Without a file, compact previews and single colours stay still, as does everything when the
// appearance turns motion off.
bool WallpaperView::moving() const {
  return !_w.file && _w.animated && !_compact && _w.colors.size() >= 2 && Appearance::motionOf(this);
}

void WallpaperView::updateMotion() {
  if (moving() && isVisible() && !Covered::of(this)) {
    // Called on each show, hide and wallpaper change, so a running period must be left alone
    // rather than restarted.
    if (_motion.running()) return;
    // From where it stopped; at the end of a period it starts again at 0, which looks the same.
    const double from = _motion.value() >= 1 ? 0 : _motion.value();
    // The time is cut to what is left of the period, which keeps the speed constant: from 0.25 the
    // run takes 30000 * 0.75 = 22500 ms. The callback starts the next period once this one has
    // ended.
    _motion.start(from, 1, qint64(kPeriodMs * (1 - from)), [this] {
      update();
      if (!_motion.running()) updateMotion();
    });
  } else if (_motion.running()) {
    _motion.stop();
  }
}

void WallpaperView::startRead() {
  // Raised before anything else, even when the new wallpaper has no file, so that a read still
  // under way finds its number outdated.
  ++_generation;
  _deferred = false;
  stopVideo();
  _picture = QImage();
  // The movie reads from the buffer, so it goes first. The members are declared in the order that
  // gives the same on destruction.
  _gif.reset();
  _gifBytes.reset();
  _lost = false;
  _reading = false;
  _videoFailed = false;
  if (!_w.file) return;
  if (!_store) {
    Providers* providers = Providers::of(this);
    if (providers) _store = providers->wallpapers();
  }
  // Set even if the read is then deferred: until the bytes are in, renderLayer paints the colours.
  _reading = true;
  _redecoding = false;
  _reduced = 1;
  _source = QSize();
  // Read once a window (and its store) holds this view and its box is known.
  _deferred = !_store || !isVisible();
  if (_deferred) return;
  const quint64 generation = _generation;
  const QString file = *_w.file;
  const bool still = !_w.isVideo() && _w.mime != QLatin1String("image/gif");
  // Cover pictures decode only what the box needs; tiles keep the window-sized rule.
  const qreal dpr = devicePixelRatioF();
  // An empty box makes decodePicture fall back to its fixed size limit. Tiles take that path
  // because their size does not depend on the view's.
  const QSizeF box = _w.tile || size().isEmpty() ? QSizeF() : QSizeF(size()) * dpr;
  const double detail = detailOf(_w, _compact, dpr);
  // The worker also composes the first layer, so the first paint only draws it.
  struct Decoded {
    QImage picture, layer;
    QSize source;
  };
  // The lambda captures nothing on purpose: its closure is gone once this function returns, while
  // parameters are copied into the coroutine and survive each suspension. The view itself is held
  // by a QPointer, as it may be destroyed meanwhile.
  auto run = [](QPointer<WallpaperView> self, std::shared_ptr<WallpaperStore> store, QString file, bool still,
                quint64 generation, QSizeF box, double detail, Wallpaper w, bool compact, QSize logical,
                qreal dpr) -> QCoro::Task<void> {
    auto load = store->load(file);
    std::optional<QByteArray> bytes = co_await load;
    Decoded decoded;
    if (bytes && still) {
      auto decode = [data = *bytes, box, detail, w, compact, logical, dpr] {
        Decoded out;
        out.picture = WallpaperView::decodePicture(data, box, detail, &out.source);
        if (!out.picture.isNull() && !logical.isEmpty())
          out.layer = w.tile ? WallpaperView::composeTiles(out.picture, logical, dpr, w, compact)
                             : WallpaperView::compose(out.picture, logical, dpr, w, compact);
        return out;
      };
      auto task = onWorker(std::move(decode));
      decoded = co_await task;
    }
    // Checked after the last suspension and before any member is touched. Nothing below suspends,
    // so the view and the generation stay valid to the end.
    if (!self || self->_generation != generation) co_return;
    // Stored under the size and settings it was composed for, not the present ones, since the view
    // may have been resized while the worker ran.
    keepLayer(layerKey(w, compact, logical, dpr), decoded.layer);
    QImage picture = std::move(decoded.picture);
    const QSize source = decoded.source;
    self->_picture = std::move(picture);
    self->_source = source;
    // Recovers the halving from the widths: a 4000-wide source decoded to 1000 gives 4. Rounding
    // absorbs widths that do not divide evenly.
    self->_reduced = source.isValid() && !self->_picture.isNull()
                         ? std::max(1, qRound(double(source.width()) / self->_picture.width()))
                         : 1;
    self->onBytes(generation, std::move(bytes));
  };
  spawn(run(this, _store, file, still, generation, box, detail, _w, _compact, size(), dpr), QStringLiteral("фон"));
}

// Called from renderLayer whenever a still picture's layer is built, so a resize gets here through
// the dropped layer. A picture decoded at full size (1) has nothing to gain and returns at once.
void WallpaperView::redecodeIfNeeded() {
  if (_redecoding || _picture.isNull() || _reduced <= 1 || !_w.file || !_store) return;
  const qreal dpr = devicePixelRatioF();
  QSizeF box = QSizeF(size()) * dpr;
  double detail = detailOf(_w, _compact, dpr);
  if (_w.tile) {
    // One tile's width in device pixels is what a tile needs.
    box = QSizeF((_compact ? _w.tileSize / 3 : _w.tileSize) * dpr, 1);
    detail = 1;
  }
  // Only a smaller halving is worth a new read. When the box shrinks, the larger picture already
  // in memory is kept.
  if (reduction(_source, box, detail) >= _reduced) return;
  _redecoding = true;
  const quint64 generation = _generation;
  auto run = [](QPointer<WallpaperView> self, std::shared_ptr<WallpaperStore> store, QString file,
                quint64 generation, QSizeF box, double detail) -> QCoro::Task<void> {
    auto load = store->load(file);
    std::optional<QByteArray> bytes = co_await load;
    QImage picture;
    if (bytes) {
      auto decode = [data = *bytes, box, detail] { return WallpaperView::decodePicture(data, box, detail); };
      auto task = onWorker(std::move(decode));
      picture = co_await task;
    }
    if (!self) co_return;
    // Cleared before the checks below, so a failed or outdated decode does not block later ones.
    self->_redecoding = false;
    if (self->_generation != generation || picture.isNull()) co_return;
    // The old picture stays on screen until this one is in.
    self->_picture = std::move(picture);
    self->_reduced = std::max(1, qRound(double(self->_source.width()) / self->_picture.width()));
    self->dropLayer();
    self->update();
  };
  spawn(run(this, _store, *_w.file, generation, box, detail), QStringLiteral("фон"));
}

// Takes over on the view's side once the bytes are in; no bytes means the file is lost and the
// colours stay. It emits loaded last, when kind() and the players already reflect the result.
void WallpaperView::onBytes(quint64 generation, std::optional<QByteArray> bytes) {
  if (generation != _generation) return;
  _reading = false;
  _lost = !bytes;
  if (bytes && _w.mime == QLatin1String("image/gif") && !_w.isVideo()) {
    _gifBytes = std::make_unique<QBuffer>();
    _gifBytes->setData(*bytes);
    _gifBytes->open(QIODevice::ReadOnly);
    _gif = std::make_unique<QMovie>(_gifBytes.get());
    // With both reset and no picture decoded for this type, the view falls back to its colours.
    if (!_gif->isValid()) {
      _gif.reset();
      _gifBytes.reset();
    } else {
      // Each frame invalidates the layer, so the next paint composes the movie's current image
      // with blur and dim.
      connect(_gif.get(), &QMovie::frameChanged, this, [this] {
        dropLayer();
        update();
      });
      _gif->start();
    }
  }
  if (bytes && _w.isVideo() && !_compact) startVideo(*bytes);
  dropLayer();
  update();
  emit loaded();
}

void WallpaperView::startVideo(const QByteArray& bytes) {
  stopVideo();
  // The player stays in a local until it is fully set up. If a step throws, it is destroyed on the
  // way out, _player stays empty and the failure flag leaves the colours showing.
  try {
    QMap<QString, QString> options = MpvPlayer::videoOptions();
    options[QStringLiteral("mute")] = QStringLiteral("yes");
    auto player = std::make_unique<MpvPlayer>(options);
    MpvVideoOutput* out = player->videoOutput();
    if (!out) throw StateError(QStringLiteral("нет вывода видео"));
    // Connected before openBytes, so that no early frame or failure is missed.
    connect(out, &MpvVideoOutput::frameReady, this, [this, out] {
      // The output's padding byte is not an opacity: drawn scaled, it would count as one.
      _videoFrame = out->frame().convertToFormat(QImage::Format_RGB32);
      ++_videoFrames;
      update();
    });
    connect(player.get(), &MpvPlayer::failed, this, [this](const QString& text) {
      debugLog(QStringLiteral("видео-фон: ") + text);
      _videoFailed = true;
      stopVideo();
      update();
    });
    player->setLoop(true);
    player->openBytes(bytes);
    if (!isVisible()) player->pause();
    _player = std::move(player);
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("видео-фон: ") + errorText(e));
    _videoFailed = true;
  }
}

// Also reached from the player's own failed signal, one more reason not to delete it on the spot.
// Both the player and its output are disconnected first, so that nothing they still send reaches
// this view.
void WallpaperView::stopVideo() {
  _videoFrame = QImage();
  if (!_player) return;
  _player->disconnect(this);
  if (_player->videoOutput()) _player->videoOutput()->disconnect(this);
  // Its events may still be queued: let the loop finish them first.
  _player.release()->deleteLater();
}

// Clears the gradient frame too: paintEvent compares only its size and phase, so after a change of
// colours the old one would otherwise be reused.
void WallpaperView::dropLayer() {
  _layer = QPixmap();
  _motionFrame = QImage();
}

int WallpaperView::reduction(QSize picture, QSizeF box, double detail) {
  if (picture.isEmpty() || box.isEmpty()) return 1;
  // The larger ratio is the one that makes the picture cover the box. For 4000x3000 in 1000x500 it
  // is 0.25, so d goes 1, 2, 4 and stops, as 0.25 * 8 exceeds 1: the decoded 1000x750 still covers
  // the box. With a detail of 2 the result is 2.
  const double scale = std::max(box.width() / picture.width(), box.height() / picture.height()) * detail;
  int d = 1;
  while (d < 8 && scale * d * 2 <= 1.0) d *= 2;
  return d;
}

QImage WallpaperView::decodePicture(const QByteArray& bytes, QSizeF box, double detail, QSize* source) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The reader reports its size, and takes the scaled size, before this rotation is applied. The
  // size is therefore turned here to compare it with the box and turned back before it is handed
  // over.
  reader.setAutoTransform(true);
  QSize size = reader.size();
  if (size.isValid()) {
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    if (source) *source = size;
    // Halving steps keep the decoders on their fast scaled paths.
    QSize scaled = size;
    if (!box.isEmpty()) {
      // Without a box, halving stops once another step would bring the longer side below 1920:
      // 6000x4000 becomes 3000x2000 and stays there.
      scaled = size / reduction(size, box, detail);
    } else {
      while (std::max(scaled.width(), scaled.height()) / 2 >= 1920) scaled /= 2;
    }
    if (scaled != size) {
      if (reader.transformation() & QImageIOHandler::TransformationRotate90) scaled.transpose();
      reader.setScaledSize(scaled);
    }
  }
  QImage image = reader.read();
  if (image.isNull()) return {};
  // A format that does not tell its size in advance is decoded in full, and its size is taken from
  // the result.
  if (source && !size.isValid()) *source = image.size();
  // Opaque pictures (JPEG) draw as fast as they come.
  if (image.format() == QImage::Format_RGB32) return image;
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

namespace {

// Device pixels of blur for a wallpaper in a box of this pixel ratio (0: none).
double blurSigma(const Wallpaper& w, bool compact, qreal dpr) {
  // The factor is smaller for compact previews, so that a small box looks about as blurred as the
  // full one. A blur of 0.5 at pixel ratio 1 gives 14 full size and 4 compact.
  return w.blur > 0 ? w.blur * (compact ? 8 : 28) * dpr : 0;
}

// The blurred picture is smooth: it is drawn and blurred on a copy reduced by this factor.
double blurReduction(double sigma) { return sigma >= 0.5 ? std::max(1.0, sigma / 3.0) : 1.0; }

QImage canvas(QSize box, qreal dpr) {
  // At least 1x1, since a painter cannot open on an empty image. The fill is needed because a new
  // QImage holds undefined pixels.
  QImage out((QSizeF(box) * dpr).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::transparent);
  return out;
}

// Paints the content in logical coordinates, then blurs (on the reduced copy) and dims it.
QImage layered(QSize box, qreal dpr, const Wallpaper& w, bool compact, const std::function<void(QPainter&)>& paint) {
  // With sigma 14 the reduction k is 14 / 3, so a 1400x700 box is painted at 300x150, blurred with
  // sigma 3 and enlarged again. Up to a sigma of 3, k is 1 and the blur runs at full size.
  const double sigma = blurSigma(w, compact, dpr);
  const double k = blurReduction(sigma);
  // Painted in logical coordinates onto device pixels reduced by k.
  QImage out = canvas((QSizeF(box) * dpr / k).toSize(), 1);
  {
    QPainter p(&out);
    // Scaled by the actual rounded image size rather than by dpr / k, so that the content reaches
    // the last row and column.
    p.scale(double(out.width()) / std::max(1, box.width()), double(out.height()) / std::max(1, box.height()));
    paint(p);
  }
  const QColor dim(0, 0, 0, int(std::round(w.dim * 255)));
  if (sigma < 0.5) {
    // The pixel ratio is set only after the content is painted: until then the image is treated as
    // plain device pixels.
    out.setDevicePixelRatio(dpr);
    if (w.dim > 0) QPainter(&out).fillRect(out.rect(), dim);
    return out;
  }
  gaussianBlur(out, sigma / k);
  // Dimming the small copy is the same as dimming the enlarged one, for far fewer pixels.
  if (w.dim > 0) QPainter(&out).fillRect(out.rect(), dim);
  if (k > 1) {
    QImage full = canvas((QSizeF(box) * dpr).toSize(), 1);
    QPainter p(&full);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(full.rect(), out);
    // The painter must let go of the image before it is moved.
    p.end();
    out = std::move(full);
  }
  out.setDevicePixelRatio(dpr);
  return out;
}

// The picture covering the box at the wallpaper's focus, enlarged by its zoom around that point.
void paintCovered(QPainter& p, const QImage& picture, QSize box, const Wallpaper& w, bool smooth) {
  const QSizeF b(box);
  // The larger ratio covers the box, and the overhang is shared out by the focus, where -1 to 1
  // becomes 0 to 1. A 400x100 picture in a 100x100 box overhangs by 300: focus 0 puts its left
  // edge at -150, focus 1 at -300, showing the right end.
  const double s = std::max(b.width() / picture.width(), b.height() / picture.height());
  const QSizeF scaled = QSizeF(picture.size()) * s;
  const double ax = (w.focusX + 1) / 2, ay = (w.focusY + 1) / 2;
  const QRectF target((b.width() - scaled.width()) * ax, (b.height() - scaled.height()) * ay, scaled.width(),
                      scaled.height());
  // Enlarging around a point inside the box keeps the box covered. A zoom below 1 would uncover
  // its edges and is ignored.
  if (w.zoom > 1) {
    const QPointF c(b.width() * ax, b.height() * ay);
    p.translate(c);
    p.scale(w.zoom, w.zoom);
    p.translate(-c);
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
  p.drawImage(target, picture);
}

}  // namespace

// Must use the same blur reduction as layered, or pictures would be decoded too coarse or
// needlessly large. Zoom 2 without blur gives 2; zoom 1 with k = 4 gives 0.25.
double WallpaperView::detailOf(const Wallpaper& w, bool compact, qreal dpr) {
  return std::max(1.0, w.zoom) / blurReduction(blurSigma(w, compact, dpr));
}

QImage WallpaperView::compose(const QImage& picture, QSize box, qreal dpr, const Wallpaper& w, bool compact) {
  if (picture.isNull() || box.isEmpty()) return canvas(box, dpr);
  return layered(box, dpr, w, compact, [&](QPainter& p) { paintCovered(p, picture, box, w, true); });
}

QImage WallpaperView::composeVideo(const QImage& frame, QSize box, qreal dpr, const Wallpaper& w) {
  if (frame.isNull() || box.isEmpty()) return canvas(box, dpr);
  return layered(box, dpr, w, false, [&](QPainter& p) { paintCovered(p, frame, box, w, false); });
}

QImage WallpaperView::composeTiles(const QImage& picture, QSize box, qreal dpr, const Wallpaper& w, bool compact) {
  if (picture.isNull() || box.isEmpty()) return canvas(box, dpr);
  const double tileWidth = compact ? w.tileSize / 3 : w.tileSize;
  // The height follows the picture's proportions: a 200x100 picture with a tile size of 300 gives
  // 300x150 tiles, or 100x50 when compact.
  const QSizeF tile(tileWidth, tileWidth * picture.height() / picture.width());
  QImage scaled = picture.scaled((tile * dpr).toSize().expandedTo(QSize(1, 1)), Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
  // Makes the device-pixel tile count as its logical size; without it tiles would come out dpr
  // times too large.
  scaled.setDevicePixelRatio(dpr);
  const QPixmap pixmap = QPixmap::fromImage(scaled);
  return layered(box, dpr, w, compact, [&](QPainter& p) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawTiledPixmap(QRectF(QPointF(), QSizeF(box)), pixmap);
  });
}

void WallpaperView::paintGradient(QPainter& p, const QRectF& box, const QList<QColor>& colors, double t) {
  if (colors.isEmpty() || box.isEmpty()) return;
  if (colors.size() == 1) {
    p.fillRect(box, colors.first());
    return;
  }
  if (colors.size() == 2 && t == 0) {
    QLinearGradient g(box.topRight(), box.bottomLeft());
    g.setColorAt(0, colors.first());
    g.setColorAt(1, colors.last());
    p.fillRect(box, g);
    return;
  }
  static const QPointF anchors[] = {{0.82, 0.12}, {0.30, 0.30}, {0.18, 0.88}, {0.70, 0.72}};
  p.fillRect(box, colors.first());
  const double radius = 0.85 * std::max(box.width(), box.height());
  // Each blob circles its anchor, a quarter turn apart and with odd ones going the other way. In a
  // 100x100 box the first is centred at (100, 12) for t = 0 and at (82, 26) for t = 0.25. Colours
  // after the fourth are not drawn.
  for (int i = 0; i < colors.size() && i < 4; ++i) {
    const QPointF anchor = anchors[i % 4];
    const double a = i * M_PI / 2 + 2 * M_PI * t;
    const double s = i % 2 == 0 ? 1 : -1;
    const QPointF centre(box.left() + (anchor.x() + 0.18 * std::cos(a)) * box.width(),
                         box.top() + (anchor.y() + 0.14 * std::sin(s * a)) * box.height());
    QRadialGradient g(centre, radius);
    QColor clear = colors[i];
    // Fades to the same colour at zero alpha, so that the rim does not pass through another hue.
    clear.setAlpha(0);
    g.setColorAt(0, colors[i]);
    g.setColorAt(1, clear);
    p.fillRect(box, g);
  }
}

// Builds the layer for the present size and ratio. Whatever cannot be drawn yet, including a GIF
// without a current frame, falls through to the colours at phase 0.
QImage WallpaperView::renderLayer() {
  const qreal dpr = devicePixelRatioF();
  const QSize box = size();
  const bool placeholder = !_w.file || _reading || _lost || _w.isVideo() ||
                           (_gif ? false : _picture.isNull());
  if (!placeholder) {
    if (_gif) {
      const QImage frame = _gif->currentImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
      if (!frame.isNull()) return compose(frame, box, dpr, _w, _compact);
    } else if (_w.tile) {
      redecodeIfNeeded();
      return composeTiles(_picture, box, dpr, _w, _compact);
    } else {
      redecodeIfNeeded();
      return compose(_picture, box, dpr, _w, _compact);
    }
  }
  QImage out = canvas(box, dpr);
  QPainter p(&out);
  paintGradient(p, QRectF(QPointF(), QSizeF(box)), _w.colors, 0);
  if (_w.file && _w.isVideo() && _compact) paintPlayIcon(p, QRectF(QPointF(), QSizeF(box)));
  return out;
}

void WallpaperView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (moving()) {
    // The blobs are smooth: paint a quarter-size frame and scale it up. Frosted panels draw
    // the same frame again: it is kept for its phase.
    const QSize small = (QSizeF(size()) / 4).toSize().expandedTo(QSize(1, 1));
    if (_motionFrame.size() != small || _motionFramePhase != _motion.value()) {
      _motionFrame = QImage(small, QImage::Format_ARGB32_Premultiplied);
      _motionFramePhase = _motion.value();
      QPainter f(&_motionFrame);
      paintGradient(f, QRectF(QPointF(), QSizeF(small)), _w.colors, _motionFramePhase);
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(rect(), _motionFrame);
    return;
  }
  const qreal dpr = devicePixelRatioF();
  if (!_videoFrame.isNull() && !_videoFailed) {
    // Composed anew on each paint and never stored in _layer, as the next frame would replace it.
    p.drawImage(0, 0, composeVideo(_videoFrame, size(), dpr, _w));
    return;
  }
  // The pixel ratio is compared as well, so moving to another screen rebuilds the layer even at
  // the same logical size.
  if (_layer.isNull() || _layer.deviceIndependentSize().toSize() != size() || _layer.devicePixelRatio() != dpr) {
    // A file found missing shows its colours, whatever was composed from it before.
    const bool still = _w.file && !_lost && !_w.isVideo() && _w.mime != QLatin1String("image/gif");
    const QByteArray key = still ? layerKey(_w, _compact, size(), dpr) : QByteArray();
    if (QPixmap* kept = still ? composedLayers().object(key) : nullptr) {
      // A copy, because a later insert may evict the cached one. A hit paints the picture even
      // while the file is still being read.
      _layer = *kept;
    } else {
      const QImage layer = renderLayer();
      // Colours painted in place of a picture must not be stored: under the picture's key they
      // would hide it in every view.
      if (still && !_picture.isNull() && !_reading) keepLayer(key, layer);
      _layer = QPixmap::fromImage(layer);
    }
  }
  p.drawPixmap(0, 0, _layer);
}

void WallpaperView::resizeEvent(QResizeEvent*) { dropLayer(); }

void WallpaperView::showEvent(QShowEvent*) {
  if (_deferred) startRead();
  syncPlaying();
}

void WallpaperView::hideEvent(QHideEvent*) { syncPlaying(); }

// The one place where GIF, video and gradient are started and paused; each change of visibility or
// cover ends here.
void WallpaperView::syncPlaying() {
  // Plays while shown and not under the lock screen.
  const bool on = isVisible() && !Covered::of(this);
  if (_gif) _gif->setPaused(!on);
  if (_player) {
    if (on) {
      _player->play();
    } else {
      _player->pause();
    }
  }
  updateMotion();
}

ChatWallpaper::ChatWallpaper(std::optional<qint64> chatId, QWidget* parent) : WallpaperView(parent), _chatId(chatId) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  onThemeChanged(this, [this] { refresh(); });
}

// Runs again on each show, theme change and look change, which is cheap because setWallpaper
// ignores an equal wallpaper. The look may be absent at first, so connecting is retried until it
// succeeds, and _watching keeps it to one connection.
void ChatWallpaper::refresh() {
  Appearance* look = Appearance::of(this);
  if (look && !_watching) {
    _watching = true;
    connect(look, &Appearance::changed, this, &ChatWallpaper::refresh);
  }
  std::optional<Wallpaper> own = look && _chatId ? look->chatWallpaper(*_chatId) : std::nullopt;
  setWallpaper(own ? *own : look ? look->current(this).wallpaper : fallbackWallpaper(), false);
}

void ChatWallpaper::showEvent(QShowEvent* e) {
  // Before the base handler, so that it starts a deferred read for the current wallpaper, not the
  // previous one.
  refresh();
  WallpaperView::showEvent(e);
}

}  // namespace pelk
