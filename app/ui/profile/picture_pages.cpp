/*
 * Turns a picked picture or video into one JPEG, by cropping a still or choosing a frame on a
 * black full-window page. The routes at the end show a page as an overlay and wait until it closes
 * with the bytes, or with nothing when the user leaves. Decoding and drawing run on worker
 * threads, and the pages' coroutines test a shared flag after waiting, because the page may be
 * gone by then. In the crop page painting, dragging, wheel, slider and final crop share one base
 * scale, zoom and offset; place() alone sets zoom and offset.
 */
#include "profile/picture_pages.h"

#include <QBuffer>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QtConcurrent>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "awaitables.h"
#include "errors.h"
#include "profile/group_pictures.h"
#include "log.h"
#include "media/mpv_video_output.h"
#include "media/photo_prepare.h"
#include "media/voice_playback.h"
#include "widgets/public_picture.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/menus.h"

namespace pelk {

namespace {

constexpr double kBar = 56;

// The output has no alpha channel and starts black, so transparent parts of the picture come out
// black. The source is stretched to fill the output, so both need the same aspect to avoid
// distortion.
QImage drawCrop(const QImage& picture, const QRectF& source, QSize output) {
  QImage out(output, QImage::Format_RGB32);
  out.fill(Qt::black);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(QPointF(0, 0), QSizeF(output)), picture, source);
  return out;
}

QByteArray pngOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The first frame with the reader's own error text.
std::pair<QImage, QString> decodeFirst(const QByteArray& bytes) {
  // Orientation stored in the file is honoured only because setAutoTransform() comes before
  // read(). Runs on a worker thread, so it must touch no widget.
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if (image.isNull()) return {QImage(), reader.errorString()};
  return {image.convertToFormat(QImage::Format_ARGB32_Premultiplied), QString()};
}

void styleSlider(QSlider* slider) {
  // A 16 px handle on a 4 px groove needs a margin of -(16 - 4) / 2 = -6 px above and below to sit
  // centred.
  slider->setStyleSheet(QStringLiteral(
      "QSlider::groove:horizontal{height:4px;background:rgba(255,255,255,70);border-radius:2px}"
      "QSlider::sub-page:horizontal{background:white;border-radius:2px}"
      "QSlider::handle:horizontal{background:white;width:16px;height:16px;margin:-6px 0;border-radius:8px}"));
}

}  // namespace

// The worker draws the cut and packs it as lossless PNG, from which preparePhoto() makes the JPEG.
// The lambda takes copies because the caller's page may be gone before the thread finishes;
// copying a QImage shares its pixels.
QCoro::Task<QByteArray> cropJpeg(QImage picture, QRectF source, QSize output) {
  auto drawing = QtConcurrent::run([picture, source, output] { return pngOf(drawCrop(picture, source, output)); });
  const QByteArray png = co_await std::move(drawing);
  auto preparing = ImageTools::preparePhoto(png, false, QStringLiteral("image/png"));
  const PreparedPhoto prepared = co_await std::move(preparing);
  co_return prepared.bytes;
}

// Under the odd-even rule a point inside both rectangle and ellipse counts twice and stays
// unpainted, so only the corners darken. The 1 px inset leaves room for the outer half, 0.75 px,
// of the outline's pen.
void paintCircleMask(QPainter& p, const QRectF& frame) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF circle = frame.adjusted(1, 1, -1, -1);
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  path.addRect(frame);
  path.addEllipse(circle);
  p.fillPath(path, QColor(0, 0, 0, 140));
  p.setPen(QPen(QColor(255, 255, 255, 179), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(circle);
  p.restore();
}

// ---- PicturePage

PicturePage::PicturePage(const QString& title, QWidget* parent) : Overlay(parent) {
  _back = new IconButton(IconKind::back, QStringLiteral("Назад"), 40, 22, this);
  _back->setObjectName(QStringLiteral("picture.back"));
  _back->setIconColor(QColor(Qt::white));
  connect(_back, &QPushButton::clicked, this, [this] { close(); });
  _title = makeLabel("picture.title", 20, 1);
  _title->setText(title);
  _done = new TextLink(QStringLiteral("Готово"), this);
  _done->setObjectName(QStringLiteral("picture.done"));
  _done->setColor(QColor(Qt::white));
  _done->setEnabled(false);
  onThemeChanged(this, [this] {
    _done->setFont(Theme::current().font(16, QFont::DemiBold));
    relayout();
  });
}

QLabel* PicturePage::makeLabel(const char* name, double px, double opacity) {
  auto* label = new QLabel(this);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  setLabelColor(label, QColor(255, 255, 255, int(255 * opacity)));
  label->setFont(Theme::current().font(px, px >= 20 ? QFont::DemiBold : QFont::Normal));
  onThemeChanged(label, [label, px] { label->setFont(Theme::current().font(px, px >= 20 ? QFont::DemiBold : QFont::Normal)); });
  return label;
}

// Writes no label itself. The video page's arrange() ends in refresh(), which shows the text; the
// crop page's returns early without a picture, so decode() has to call refresh() afterwards.
void PicturePage::setError(std::optional<QString> error) {
  _error = std::move(error);
  arrange();
  update();
}

QRect PicturePage::body() const {
  const int bar = Theme::current().px(kBar);
  return rect().adjusted(0, bar, 0, 0);
}

void PicturePage::relayout() {
  const Theme& t = Theme::current();
  const int bar = t.px(kBar);
  _back->setGeometry(t.px(8), (bar - t.px(40)) / 2, t.px(40), t.px(40));
  _done->adjustSize();
  const QSize done(_done->sizeHint().width() + t.px(16), t.px(40));
  _done->setGeometry(width() - done.width() - t.px(8), (bar - done.height()) / 2, done.width(), done.height());
  _title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The title runs from 60 to 8 short of the link, as 60 + (x - 68) = x - 8, so the link must be
  // placed first.
  _title->setGeometry(t.px(60), 0, std::max(0, _done->x() - t.px(68)), bar);
  arrange();
  update();
}

void PicturePage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

// ---- ProfileCropPage

ProfileCropPage::ProfileCropPage(QByteArray bytes, bool cover, double aspect, QWidget* parent)
    : PicturePage(cover ? QStringLiteral("Кадрирование обложки") : QStringLiteral("Фото профиля"), parent),
      _cover(cover),
      _aspect(cover && aspect > 0 && std::isfinite(aspect) ? aspect : 1) {
  // _aspect is 1 for an avatar, and for a cover aspect that is zero, negative or not finite, which
  // keeps later divisions by it valid.
  setObjectName(QStringLiteral("picture.crop"));
  _hint = makeLabel("picture.hint", 14, 0.7);
  if (_cover) {
    _scaleLabel = makeLabel("picture.scaleLabel", 14, 1);
    _scaleLabel->setText(QStringLiteral("Масштаб"));
    _slider = new QSlider(Qt::Horizontal, this);
    _slider->setObjectName(QStringLiteral("picture.scale"));
    _slider->setRange(100, int(kMaxZoom * 100));
    styleSlider(_slider);
    connect(_slider, &QSlider::valueChanged, this, [this](int value) {
      if (!_busy && ready()) place(imageCenter(), value / 100.0);
    });
  }
  connect(doneButton(), &QPushButton::clicked, this, [this] { spawn(done(), QStringLiteral("Кадрирование")); });
  refresh();
  spawn(decode(std::move(bytes)), QStringLiteral("Кадрирование"));
}

// Waiting coroutines hold their own copy of the flag, so they can read it after the page is
// destroyed.
ProfileCropPage::~ProfileCropPage() { *_alive = false; }

// After a success relayout() works out the first frame, scale and offset, since arrange() could
// not do so without a picture. After a failure ready() stays false and the hint fills the body
// with the error.
QCoro::Task<void> ProfileCropPage::decode(QByteArray bytes) {
  std::shared_ptr<bool> alive = _alive;
  auto decoding = QtConcurrent::run(decodeFirst, bytes);
  const std::pair<QImage, QString> decoded = co_await std::move(decoding);
  if (!*alive) co_return;
  if (decoded.first.isNull()) {
    setError(QStringLiteral("Картинка не открылась: ") + decoded.second);
  } else {
    _image = decoded.first;
  }
  refresh();
  relayout();
}

// The height follows the frame's aspect: 2.5 gives 1280 x 512. The max keeps an extremely wide
// aspect from rounding to height 0.
QSize ProfileCropPage::outputSize() const {
  if (!_cover) return {640, 640};
  return {1280, std::max(1, int(std::lround(1280 / _aspect)))};
}

void ProfileCropPage::refresh() {
  doneButton()->setEnabled(ready() && !_busy);
  const bool shown = ready();
  _hint->setText(_error ? *_error
                        : (_cover ? QStringLiteral("Перетащите фото и настройте масштаб в рамке")
                                  : QStringLiteral("Подвиньте и приблизьте — в круге то, что увидят другие")));
  _hint->setVisible(shown || _error);
  if (_slider) {
    _slider->setVisible(shown);
    _scaleLabel->setVisible(shown);
    // Without the blocker setValue() would call back into place() and snap the zoom to a whole
    // percent: 1.197 from the wheel would become 1.20.
    const QSignalBlocker quiet(_slider);
    _slider->setValue(int(std::lround(std::clamp(_zoom, 1.0, kMaxZoom) * 100)));
  }
  update();
}

void ProfileCropPage::arrange() {
  const Theme& t = Theme::current();
  const QRect area = body();
  if (!ready()) {
    _hint->setGeometry(area.adjusted(t.px(24), 0, -t.px(24), 0));
    return;
  }
  const int hintH = t.px(56);
  const int sliderH = _cover ? t.px(48) : 0;
  _hint->setGeometry(area.left() + t.px(16), area.bottom() - hintH, area.width() - t.px(32), hintH);
  if (_slider) {
    const int rowW = std::min(t.px(360), area.width() - t.px(32));
    const int x = area.center().x() - rowW / 2;
    const int y = area.bottom() - hintH - sliderH;
    const int labelW = _scaleLabel->sizeHint().width() + t.px(8);
    _scaleLabel->setGeometry(x, y, labelW, sliderH);
    _slider->setGeometry(x + labelW + t.px(8), y, rowW - labelW - t.px(8), sliderH);
  }
  // The frame: as wide as the mode allows, the area less 16 px on each side.
  const QRectF frameArea(area.left(), area.top(), area.width(), area.height() - hintH - sliderH);
  // The tightest limit wins. An aspect of 2.5 in an 800 x 600 area at scale 1 gives 760, 768 and
  // 568 * 2.5 = 1420, so the frame is 760 x 304. The floor of 1 keeps a tiny window from producing
  // a zero base scale, by which imageCenter() divides.
  double w = std::min({t.pxf(_cover ? 760 : 520), frameArea.width() - t.pxf(32), (frameArea.height() - t.pxf(32)) * _aspect});
  w = std::max(1.0, w);
  const QSizeF size(w, w / _aspect);
  // Set before setFrame(), which returns early for an unchanged size. A frame that only moved
  // takes the picture along, since _offset is relative to it.
  _frameAt = frameArea.center() - QPointF(size.width() / 2, size.height() / 2);
  setFrame(size);
}

void ProfileCropPage::setFrame(QSizeF size) {
  if (size == _frame) return;
  // Read before _frame and _base change, because imageCenter() needs the old values. The first
  // time, the picture's own middle is used.
  const QPointF keep = _frame.width() > 0 && _frame.height() > 0
                           ? imageCenter()
                           : QPointF(_image.width() / 2.0, _image.height() / 2.0);
  _frame = size;
  // The larger ratio makes the picture cover the frame at zoom 1: 1000 x 500 in a 500 x 500 frame
  // gives max(0.5, 1) = 1.
  _base = std::max(size.width() / _image.width(), size.height() / _image.height());
  place(keep, _zoom);
}

QRectF ProfileCropPage::frameRect() const { return QRectF(_frameAt, _frame); }

QPointF ProfileCropPage::imageCenter() const {
  const QPointF centre(_frame.width() / 2, _frame.height() / 2);
  return (centre - _offset) / _zoom / _base;
}

void ProfileCropPage::place(QPointF point, double zoom) {
  if (!ready()) return;
  _zoom = std::clamp(zoom, 1.0, kMaxZoom);
  const double a = _base * _zoom;
  // The offset stays between frame minus picture and 0, so no gap opens at an edge. With a 500 px
  // frame and a picture 1000 px wide at scale 1, point 900 asks for 250 - 900 = -650 and gets
  // -500. The inner min keeps rounding from lifting the lower bound above 0, as std::clamp
  // requires low <= high.
  const double x = std::clamp(_frame.width() / 2 - point.x() * a, std::min(_frame.width() - _image.width() * a, 0.0), 0.0);
  const double y = std::clamp(_frame.height() / 2 - point.y() * a, std::min(_frame.height() - _image.height() * a, 0.0), 0.0);
  _offset = QPointF(x, y);
  refresh();
}

QRectF ProfileCropPage::visibleSource() const {
  const QPointF a = (QPointF(0, 0) - _offset) / _zoom / _base;
  const QPointF b = (QPointF(_frame.width(), _frame.height()) - _offset) / _zoom / _base;
  return QRectF(a, b).normalized() & QRectF(0, 0, _image.width(), _image.height());
}

// _busy blocks a second press, and also the slider, the wheel and new drags, while the crop is
// made. A failure leaves the page open so the user can try again.
QCoro::Task<void> ProfileCropPage::done() {
  if (!ready() || _busy) co_return;
  std::shared_ptr<bool> alive = _alive;
  _busy = true;
  _error.reset();
  refresh();
  try {
    auto cropping = cropJpeg(_image, visibleSource(), outputSize());
    const QByteArray jpeg = co_await std::move(cropping);
    if (!*alive) co_return;
    close(jpeg);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    _error = QStringLiteral("Не получилось: ") + errorText(e);
  }
  _busy = false;
  refresh();
}

void ProfileCropPage::paintEvent(QPaintEvent* e) {
  PicturePage::paintEvent(e);
  if (!ready()) return;
  QPainter p(this);
  const QRectF frame = frameRect();
  p.save();
  p.setClipRect(frame);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Uses the same scale and offset that visibleSource() inverts, so the saved crop matches what
  // the clip lets through here.
  const double a = _base * _zoom;
  p.drawImage(QRectF(frame.topLeft() + _offset, QSizeF(_image.width() * a, _image.height() * a)), _image);
  p.restore();
  if (_cover) {
    p.setPen(QPen(QColor(255, 255, 255, 179), 1.5));
    p.drawRect(frame.adjusted(0.75, 0.75, -0.75, -0.75));
  } else {
    paintCircleMask(p, frame);
  }
}

void ProfileCropPage::mousePressEvent(QMouseEvent* e) {
  if (ready() && !_busy && frameRect().contains(e->position())) _drag = e->position();
}

void ProfileCropPage::mouseMoveEvent(QMouseEvent* e) {
  if (!_drag) return;
  const QPointF delta = e->position() - *_drag;
  _drag = e->position();
  // The picture follows the pointer, so the centre point moves the opposite way, in picture
  // pixels: at a total scale of 2, dragging 10 px right moves it 5 left.
  place(imageCenter() - delta / (_base * _zoom), _zoom);
}

void ProfileCropPage::mouseReleaseEvent(QMouseEvent*) { _drag.reset(); }

void ProfileCropPage::wheelEvent(QWheelEvent* e) {
  if (!ready() || _busy) return;
  // A wheel step of 120 multiplies the zoom by 1.0015^120, about 1.2. It is clamped already here
  // because the shift below must use the zoom that place() will really apply.
  const double zoom = std::clamp(_zoom * std::pow(1.0015, e->angleDelta().y()), 1.0, kMaxZoom);
  // The picture point under the pointer stays under it.
  const QPointF at = e->position() - _frameAt;
  const QPointF point = (at - _offset) / (_base * _zoom);
  const QPointF centre(_frame.width() / 2, _frame.height() / 2);
  // With s as the new scale, the offset becomes centre - point * s - (centre - at) = at - point *
  // s, which keeps the point under the pointer unless the edge clamp steps in.
  place(point + (centre - at) / (_base * zoom), zoom);
}

// ---- AvatarVideoPage

AvatarVideoPage::AvatarVideoPage(QByteArray bytes, QString mime, QWidget* parent)
    : PicturePage(QStringLiteral("Видео профиля"), parent), _bytes(std::move(bytes)), _mime(std::move(mime)) {
  setObjectName(QStringLiteral("picture.video"));
  _pick = makeLabel("picture.pick", 14, 1);
  _pick->setText(QStringLiteral("Выберите кадр для аватарки"));
  _message = makeLabel("picture.message", 14, 1);
  _slider = new QSlider(Qt::Horizontal, this);
  _slider->setObjectName(QStringLiteral("picture.frame"));
  styleSlider(_slider);
  connect(_slider, &QSlider::sliderPressed, this, [this] {
    if (_player) _player->pause();
  });
  // Once set, _chosen replaces the playing position in both refresh() and save().
  connect(_slider, &QSlider::sliderMoved, this, [this](int value) {
    if (!_saving) _chosen = value;
  });
  connect(_slider, &QSlider::sliderReleased, this, [this] {
    if (_saving) return;
    _chosen = _slider->value();
    // Captures nothing and takes the page as a parameter: parameters live in the coroutine's
    // frame, while captures would die with the lambda object when this handler returns.
    auto seeking = [](QPointer<AvatarVideoPage> page, qint64 ms) -> QCoro::Task<void> {
      try {
        auto moving = page->seek(ms);
        co_await std::move(moving);
      } catch (const std::exception&) {
        if (page) page->setError(QStringLiteral("Не удалось открыть выбранный кадр"));
      }
    };
    spawn(seeking(this, _slider->value()), QStringLiteral("Видео профиля"));
  });
  connect(doneButton(), &QPushButton::clicked, this, [this] { spawn(save(), QStringLiteral("Видео профиля")); });
  refresh();
  spawn(open(), QStringLiteral("Видео профиля"));
}

AvatarVideoPage::~AvatarVideoPage() {
  *_alive = false;
  // Comes after the flag is cleared, so a coroutine resumed from here on sees the page as gone.
  releaseLoopPlayer(_player, this);
}

// startLoopPlayer() fills _player and hands over frames for painting. _ready is set only after it
// succeeds, so the slider and "Готово" have a player behind them when they come on.
QCoro::Task<void> AvatarVideoPage::open() {
  std::shared_ptr<bool> alive = _alive;
  try {
    auto starting = startLoopPlayer(
        _player, this, _bytes, alive,
        [this](const QImage& frame) {
          _frame = frame;
          update();
        },
        [this](const QString& text) {
          debugLog(QStringLiteral("видео профиля: ") + text);
          refresh();
        });
    co_await std::move(starting);
    if (!*alive) co_return;
    auto moved = [this] {
      if (!_slider->isSliderDown()) refresh();
    };
    connect(_player.get(), &MpvPlayer::positionChanged, this, moved);
    connect(_player.get(), &MpvPlayer::durationChanged, this, moved);
    _ready = true;
    refresh();
    arrange();
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    debugLog(QStringLiteral("видео профиля: ") + errorText(e));
    setError(QStringLiteral("Видео не удалось открыть. Выберите другое."));
    refresh();
  }
}

void AvatarVideoPage::refresh() {
  doneButton()->setEnabled(_ready && !_saving);
  const bool controls = _ready && _player;
  _pick->setVisible(controls);
  _slider->setVisible(controls);
  _slider->setEnabled(!_saving);
  if (controls) {
    // The range stops 100 ms before the end, so 5000 ms gives 0 to 4900. A duration still reported
    // as 0 gives 0 to 1, not a negative range.
    const qint64 max = std::max<qint64>(1, _player->durationMs() - 100);
    const qint64 value = std::clamp<qint64>(_chosen.value_or(_player->positionMs()), 0, max);
    const QSignalBlocker quiet(_slider);
    _slider->setRange(0, int(max));
    if (!_slider->isSliderDown()) _slider->setValue(int(value));
  }
  _message->setText(_error.value_or(QString()));
  _message->setVisible(_error.has_value());
  update();
}

QRectF AvatarVideoPage::videoSquare() const {
  const Theme& t = Theme::current();
  // The 120 left free below holds the rows of arrange(): 12 + 28 + 40 + 40.
  const QRect area = body().adjusted(0, 0, 0, -t.px(120));
  const double side = std::min({double(area.width()), double(area.height()), t.pxf(520)});
  return QRectF(area.center().x() - side / 2 + 0.5, area.center().y() - side / 2 + 0.5, side, side);
}

void AvatarVideoPage::arrange() {
  const Theme& t = Theme::current();
  const QRectF square = videoSquare();
  const int w = std::min(int(square.width()), width() - t.px(32));
  const int x = width() / 2 - w / 2;
  int y = int(square.bottom()) + t.px(12);
  _pick->setGeometry(x, y, w, t.px(24));
  y += t.px(28);
  _slider->setGeometry(x, y, w, t.px(32));
  y += t.px(40);
  _message->setGeometry(x, y, w, t.px(40));
  refresh();
}

QCoro::Task<void> AvatarVideoPage::seek(qint64 ms) {
  if (!_player) throw StateError(QStringLiteral("Нет кадра"));
  std::shared_ptr<bool> alive = _alive;
  _player->pause();
  const qint64 target = ms;
  if (std::abs(_player->positionMs() - target) < 100) co_return;
  // The wake is attached before seekMs() so an early report is not missed. Each report only
  // prompts another look at the position, and the single deadline bounds the total wait however
  // many arrive. Running out of time is no error; the caller goes on with the frame there is.
  Wake reported;
  reported.on(_player.get(), &MpvPlayer::positionChanged);
  _player->seekMs(target);
  const qint64 deadline = Clock::current().nowMs() + kSeekWaitMs;
  while (*alive && _player && std::abs(_player->positionMs() - target) > 150) {
    const bool woken = co_await reported.wait(msLeft(deadline));
    if (!woken) break;
  }
}

QCoro::Task<void> AvatarVideoPage::save() {
  if (_saving || !_ready || !_player) co_return;
  std::shared_ptr<bool> alive = _alive;
  _saving = true;
  _error.reset();
  refresh();
  try {
    // Repeated even if the slider has already moved the player: seek() returns at once when close
    // enough, but first pauses, so the picture holds still for the grab.
    auto seeking = seek(_chosen.value_or(_player->positionMs()));
    co_await std::move(seeking);
    if (!*alive) co_return;
    const QImage shot = _player->videoOutput()->renderNow();
    if (shot.isNull() || shot.size().isEmpty()) throw StateError(QStringLiteral("Нет кадра"));
    const QByteArray png = pngOf(shot.convertToFormat(QImage::Format_RGB32));
    auto squaring = QtConcurrent::run([png] { return squareJpeg(png, 320); });
    const QByteArray still = co_await std::move(squaring);
    if (!*alive) co_return;
    // Returns with _saving still set, so the button stays off while the page closes.
    close(still);
    co_return;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    debugLog(QStringLiteral("видео профиля: ") + errorText(e));
    _error = QStringLiteral("Не удалось сохранить кадр. Попробуйте другой.");
  }
  _saving = false;
  refresh();
}

void AvatarVideoPage::paintEvent(QPaintEvent* e) {
  PicturePage::paintEvent(e);
  QPainter p(this);
  const QRectF square = videoSquare();
  if (!_frame.isNull()) {
    p.save();
    p.setClipRect(square);
    // Scaled to cover the square, the overhang being clipped: a 1920 x 1080 frame in a 520 square
    // is drawn about 924 x 520.
    QSizeF size = _frame.size();
    size.scale(square.size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF(square.center() - QPointF(size.width() / 2, size.height() / 2), size), _frame);
    p.restore();
  }
  if (_ready) paintCircleMask(p, square);
  const Theme& t = Theme::current();
  if (!_ready && !_error) {
    // A ring while the video opens.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 200), t.pxf(3), Qt::SolidLine, Qt::RoundCap));
    const double r = t.pxf(18);
    // Qt counts sixteenths of a degree anticlockwise from three o'clock, so this runs 270 degrees
    // clockwise from the top.
    p.drawArc(QRectF(square.center() - QPointF(r, r), QSizeF(2 * r, 2 * r)), 90 * 16, -270 * 16);
  }
  if (_saving) {
    const QRectF bar(0, body().top(), width(), t.pxf(3));
    p.fillRect(bar, QColor(255, 255, 255, 60));
    p.fillRect(QRectF(bar.left(), bar.top(), bar.width() / 3, bar.height()), QColor(Qt::white));
  }
}

// ---- routes

QCoro::Task<std::optional<QByteArray>> cropPicture(QWidget* from, QByteArray bytes, bool cover, double aspect) {
  auto shown = showOverlay(from, new ProfileCropPage(std::move(bytes), cover, aspect));
  const std::optional<QVariant> result = co_await std::move(shown);
  // The back arrow closes without bytes, so a missing result or one of another type means the user
  // left.
  if (!result || result->typeId() != QMetaType::QByteArray) co_return std::nullopt;
  co_return result->toByteArray();
}

QCoro::Task<std::optional<QByteArray>> chooseVideoFrame(QWidget* from, QByteArray bytes, QString mime) {
  auto shown = showOverlay(from, new AvatarVideoPage(std::move(bytes), std::move(mime)));
  const std::optional<QVariant> result = co_await std::move(shown);
  if (!result || result->typeId() != QMetaType::QByteArray) co_return std::nullopt;
  co_return result->toByteArray();
}

}  // namespace pelk
