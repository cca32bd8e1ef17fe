/*
 * Plays one video over the whole window and lets the user pause, seek, mute and save it.
 * showVideoViewer() pushes the overlay and calls begin(), which runs start() once: it prepares the
 * player, opens a progressive source and hands its address to the player. Player signals then feed
 * refreshControls() and the canvas, while fitOutput() keeps the render size equal to the shown
 * size. Loading, ready and failed follow from _ready and _error, which decide what is painted and
 * which controls show. The coroutines hold a copy of the shared _alive flag and check it after
 * waiting, because the viewer may be gone by then.
 */
#include "chat/media_views/video_viewer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QToolButton>
#include <cmath>

#include <qcoro/qcorosignal.h>

#include "chat/media_views/media_pieces.h"
#include "chat/media_views/photo_viewer.h"
#include "errors.h"
#include "log.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "media/media_source.h"
#include "media/mpv_video_output.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/viewer_backdrop.h"

namespace pelk {

VideoViewer::VideoViewer(MediaRef ref, std::optional<QByteArray> bytes, QWidget* parent)
    : Overlay(parent),
      _ref(std::move(ref)),
      _bytes(std::move(bytes)),
      _backdrop(new ViewerBackdrop(this)),
      _canvas(new ViewerCanvas(this, [this](QPainter& p) { paintContent(p); })) {
  setObjectName(QStringLiteral("media.videoViewer"));
  _close = viewerButton(this, "viewer.close", IconKind::close, QStringLiteral("Закрыть"));
  connect(_close, &QToolButton::clicked, this, [this] { close(); });
  _save = viewerButton(this, "viewer.save", IconKind::folderAdd, QStringLiteral("Сохранить"));
  _save->hide();
  connect(_save, &QToolButton::clicked, this, [this] { spawn(save(), QStringLiteral("Сохранение видео")); });
  _play = viewerButton(this, "viewer.play", IconKind::media, QStringLiteral("Пауза"));
  _mute = viewerButton(this, "viewer.mute", IconKind::speaker, QStringLiteral("Без звука"));
  _seek = new QSlider(Qt::Horizontal, this);
  _seek->setObjectName(QStringLiteral("viewer.seek"));
  _times = new QLabel(this);
  _times->setObjectName(QStringLiteral("viewer.times"));
  _times->setTextFormat(Qt::PlainText);
  // Hidden until refreshControls() finds the source ready and no error.
  for (QWidget* w : {static_cast<QWidget*>(_play), static_cast<QWidget*>(_mute), static_cast<QWidget*>(_seek),
                     static_cast<QWidget*>(_times)}) {
    w->hide();
  }
  QMap<QString, QString> options = MpvPlayer::videoOptions();
  options[QStringLiteral("demuxer-max-bytes")] = QStringLiteral("33554432");
  try {
    _player = std::make_unique<MpvPlayer>(options);
  } catch (const std::exception& e) {
    // Without a player the viewer still opens and shows this text; begin() then does nothing, and
    // the signals below are not connected.
    _error = errorText(e);
  }
  if (_player) {
    connect(_player->videoOutput(), &MpvVideoOutput::frameReady, this, [this] {
      _frame = _player->videoOutput()->frame();
      // The video's size may only become known with its frames, so the output is fitted again
      // here; when the size already matches this returns at once.
      fitOutput();
      // Only the picture repaints, and where the previous one stood.
      const QRect shown = frameRect(_frame.size()).toAlignedRect();
      // Joining the old and new rectangles also clears what the previous frame covered when the
      // new one is smaller or has moved.
      _canvas->update(shown | _shown);
      _shown = shown;
    });
    connect(_player.get(), &MpvPlayer::failed, this, [this](const QString& text) {
      // A refusal recorded by the source tells more than the player's own error, so it takes
      // precedence.
      const auto refusal = _source ? _source->refusal() : std::nullopt;
      _error = refusal ? *refusal : QStringLiteral("Не удалось воспроизвести видео: ") + text;
      refreshControls();
      update();
    });
    auto refresh = [this] { refreshControls(); };
    connect(_player.get(), &MpvPlayer::positionChanged, this, refresh);
    connect(_player.get(), &MpvPlayer::durationChanged, this, refresh);
    connect(_player.get(), &MpvPlayer::playingChanged, this, refresh);
    connect(_play, &QToolButton::clicked, this, [this] {
      if (_player->playing()) _player->pause();
      else _player->play();
    });
    connect(_mute, &QToolButton::clicked, this, [this] {
      _mute->setChecked(!_mute->isChecked());
      _player->setMuted(_mute->isChecked());
    });
    // Seeks once, when the handle is let go, and not for every step of a drag.
    connect(_seek, &QSlider::sliderReleased, this, [this] { _player->seekMs(_seek->value()); });
  }
  onThemeChanged(this, [this] {
    // Over the blur of a light window too.
    setLabelColor(_times, Theme::current().scheme().onSurface);
    _times->setFont(Theme::current().font(13));
    relayout();
  });
}

// The flag keeps a second call from opening another source over the first.
void VideoViewer::begin() {
  if (_player && !_started) {
    _started = true;
    spawn(start(), QStringLiteral("Видео"));
  }
}

// Clearing the shared flag tells waiting coroutines to leave the members alone; they hold their
// own reference, so the flag itself outlives the viewer. An open source is closed here, while one
// still being opened is closed by start() when it arrives.
VideoViewer::~VideoViewer() {
  *_alive = false;
  if (_source) _source->close();
}

QCoro::Task<void> VideoViewer::start() {
  // Copied before the first wait, since reading _alive through a destroyed viewer would be
  // invalid.
  std::shared_ptr<bool> alive = _alive;
  MediaService* media = mediaOf(parentWidget() ? parentWidget() : this);
  try {
    if (!media) throw StateError(QStringLiteral("Нет соединения с сервером"));
    std::optional<QByteArray> bytes = _bytes;
    // The order of preference is the bytes passed in, then the service's cache; if both are
    // missing, the source is opened without bytes.
    if (!bytes && !_ref.id.isEmpty()) bytes = media->cached(_ref.id);
    auto preparing = prepareStreamingPlayer(*_player);
    co_await preparing;
    if (!*alive) co_return;
    auto opening = media->openProgressive(_ref, bytes);
    std::unique_ptr<ProgressiveMediaSource> source = co_await opening;
    // Closed while the source was opening: it closes now.
    if (!*alive) {
      source->close();
      co_return;
    }
    // The source becomes a member before the player gets its address: it has to stay open for as
    // long as the player reads from it, and the failure handler asks it for a refusal.
    _source = std::move(source);
    _ready = true;
    fitOutput();
    _player->openAddress(_source->url().toEncoded());
    _cover.started();
    refreshControls();
    update();
  } catch (const std::exception& e) {
    // With the viewer gone there is nowhere to show the error, so it is dropped.
    if (!*alive) co_return;
    _error = errorText(e);
    refreshControls();
    update();
  }
}

// Saves through the media service when the attachment has an id, and otherwise writes the bytes
// the viewer was given. _saving turns away a second save and disables the button meanwhile.
QCoro::Task<void> VideoViewer::save() {
  if (_saving) co_return;
  std::shared_ptr<bool> alive = _alive;
  _saving = true;
  refreshControls();
  const QString name = _ref.name.isEmpty() ? QStringLiteral("Pelk-видео.mp4") : _ref.name;
  MediaService* media = mediaOf(parentWidget() ? parentWidget() : this);
  // Points to the parent where there is one, so a failure can still be reported after the viewer
  // has closed; it turns null if that widget goes too.
  QPointer<QWidget> where(parentWidget() ? parentWidget() : this);
  try {
    if (!_ref.id.isEmpty() && media) {
      // Streamed to the download folder: the video is never held whole in memory.
      auto saving = media->saveAttachment(_ref);
      co_await saving;
    } else if (_bytes) {
      auto saving = saveViewedBytes(this, name, *_bytes, QString());
      co_await saving;
    } else {
      throw StateError(QStringLiteral("Нет соединения с сервером"));
    }
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Сохранение видео"), errorText(e));
    if (where) showTransientBar(where, QStringLiteral("Не удалось сохранить видео"));
  }
  // The save may finish after the viewer is closed, and then its state must not be touched.
  if (!*alive) co_return;
  _saving = false;
  refreshControls();
}

void VideoViewer::refreshControls() {
  const bool controls = _ready && !_error;
  // Depends on _ready alone, so a video that opened but failed to play can still be saved.
  _save->setVisible(_ready);
  _save->setEnabled(!_saving);
  for (QWidget* w : {static_cast<QWidget*>(_play), static_cast<QWidget*>(_mute), static_cast<QWidget*>(_seek),
                     static_cast<QWidget*>(_times)}) {
    w->setVisible(controls);
  }
  if (_player) {
    _seek->setRange(0, int(std::max<qint64>(0, _player->durationMs())));
    // While the user drags the handle, position updates must not pull it back.
    if (!_seek->isSliderDown()) _seek->setValue(int(_player->positionMs()));
    _times->setText(formatDuration(double(_player->positionMs()) / 1000.0) + QStringLiteral(" / ") +
                    formatDuration(double(_player->durationMs()) / 1000.0));
    _play->setToolTip(_player->playing() ? QStringLiteral("Пауза") : QStringLiteral("Смотреть"));
  }
  const bool spinning = !_ready && !_error;
  // Refreshes come often, so the timer is started only if it isn't running; a tick every 40 ms
  // makes 25 repaints a second.
  if (spinning && !_spin.active()) _spin.startRepeating(40, [this] { update(); });
  if (!spinning) _spin.stop();
}

void VideoViewer::relayout() {
  placeViewerTop(this, _backdrop, _canvas, _close, {_save});
  const Theme& t = Theme::current();
  const int m = t.px(12);
  const int barY = height() - m - _play->height();
  _play->move(m, barY);
  _mute->move(width() - m - _mute->width(), barY);
  const int timesW = t.px(110);
  // The bar is laid out from the right and the slider takes what is left. At scale 1, 800 px wide
  // with 40 px buttons, mute is at 748, the times at 630, and the slider runs from 60 to 622.
  _times->setGeometry(_mute->x() - t.px(8) - timesW, barY, timesW, _play->height());
  _seek->setGeometry(_play->x() + _play->width() + t.px(8), barY, _times->x() - t.px(8) - _play->x() - _play->width() - t.px(8),
                     _play->height());
  fitOutput();
  update();
}

void VideoViewer::fitOutput() {
  MpvVideoOutput* out = _player ? _player->videoOutput() : nullptr;
  if (!out) return;
  // Frames are rendered at the size they are shown, so they are drawn unscaled; until the
  // video's size is known, at the video's own size.
  const QSize video = out->videoSize();
  // A 1920 x 1080 video in an 800 x 472 area is shown at 800 x 450, so at a pixel ratio of 2 it
  // renders at 1600 x 900.
  const QSize want = video.isEmpty() ? QSize() : (frameRect(video).size() * devicePixelRatioF()).toSize();
  // Runs for every frame and every layout; an unchanged size must not set the output again.
  if (want == out->size()) return;
  out->setSize(want);
  // A paused video has no next frame to show the new size.
  if (_ready && !_frame.isNull() && !_player->playing()) _frame = out->renderNow();
}

QRectF VideoViewer::videoRect() const {
  const Theme& t = Theme::current();
  // Leaves 64 px free at the top and at the bottom for the buttons and the seek bar.
  return QRectF(rect()).adjusted(0, t.pxf(64), 0, -t.pxf(64));
}

// Fits the picture into the video area with its proportions kept, and centres it. The corner is
// rounded to whole units: with 450 px of height in an area centred at 300.5, the top is 75.5 and
// becomes 76.
QRectF VideoViewer::frameRect(QSizeF picture) const {
  const QRectF box = videoRect();
  const QSizeF fit = picture.scaled(box.size(), Qt::KeepAspectRatio);
  return QRectF(std::round(box.center().x() - fit.width() / 2), std::round(box.center().y() - fit.height() / 2), fit.width(),
                fit.height());
}

void VideoViewer::paintContent(QPainter& p) const {
  const Theme& t = Theme::current();
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = videoRect();
  // The error comes first, so it replaces even a frame that was already shown.
  if (_error) {
    // On a dark plate: the backdrop behind it may be light.
    p.setFont(t.font(15));
    const QRectF area = box.adjusted(t.pxf(40), 0, -t.pxf(40), 0);
    const QRectF text = p.boundingRect(area, Qt::AlignCenter | Qt::TextWordWrap, *_error);
    const double pad = t.pxf(14);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 170));
    p.drawRoundedRect(text.adjusted(-pad, -pad, pad, pad), t.pxf(12), t.pxf(12));
    p.setPen(Qt::white);
    p.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, *_error);
    return;
  }
  if (_ready && !_frame.isNull()) {
    p.drawImage(frameRect(_frame.size()), _frame);
    return;
  }
  if (!_ready) {
    const double s = t.pxf(60);
    MediaService* media = mediaOf(parentWidget() ? parentWidget() : this);
    const double v = media && !_ref.id.isEmpty() ? media->progressOf(_ref.id)->value() : 0.0;
    // Until some progress is known the ring gets no value instead of zero.
    paintProgressRing(p, QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s),
                      v > 0 ? std::optional(v) : std::nullopt, std::nullopt);
  }
}

// Completes when the viewer is finished, so a caller that awaits it knows when it may resume its
// own playback. Without an overlay host it returns at once and shows nothing.
QCoro::Task<void> showVideoViewer(QWidget* from, MediaRef ref, std::optional<QByteArray> bytes) {
  OverlayHost* host = OverlayHost::of(from);
  if (!host) co_return;
  auto* viewer = new VideoViewer(std::move(ref), std::move(bytes));
  host->push(viewer);
  // Comes after the push because start() looks up the media service through the viewer's parent.
  viewer->begin();
  auto finished = qCoro(viewer, &Overlay::finished);
  co_await std::move(finished);
}

}  // namespace pelk
