/*
 * Shows a message's video as a tile that plays muted while it rests on screen and opens the viewer
 * on a tap. The screen watch drives start() and stop(); a start takes a shared play place, fetches
 * the bytes in a coroutine, builds the player and repaints on the frames it reports. The tile can
 * be stopped, opened or destroyed while the fetch waits, so a start carries a generation number
 * and goes on afterwards only if that number is still current. Whatever ends a start or a playback
 * has to give the place back.
 */
#include "chat/media_views/video_attachment.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "providers/runtime_scope.h"
#include "chat/media_views/media_layout.h"
#include "chat/media_views/media_pieces.h"
#include "chat/media_views/video_viewer.h"
#include "data/prefs.h"
#include "errors.h"
#include "log.h"
#include "media/media_service.h"
#include "media/mpv_video_output.h"
#include "spawn.h"
#include "theme/theme.h"

namespace pelk {

PlaySlots& InlineVideoSlots::instance() {
  // Built on first use and shared by the tiles, so the limit of 2 counts across chats and not per
  // list.
  static PlaySlots places(2);
  return places;
}

VideoAttachment::VideoAttachment(ChatMessagePtr message, MediaRef ref, TileCorners corners, QWidget* parent)
    : QWidget(parent), _message(std::move(message)), _ref(std::move(ref)), _corners(corners), _screen(this, [this](bool visible) {
        if (visible) start();
        else stop();
      }) {
  setObjectName(QStringLiteral("media.video"));
  _thumb = blurredThumb(_ref.thumb);
}

// A tile destroyed while starting or playing must not keep its place, or other tiles would find
// one fewer from then on.
VideoAttachment::~VideoAttachment() {
  ++_generation;
  InlineVideoSlots::instance().give(this);
}

void VideoAttachment::refresh(ChatMessagePtr message, MediaRef ref) {
  _message = std::move(message);
  _ref = std::move(ref);
  // New message data can change the answer of allowed() both ways: an upload that has just ended
  // permits a start, and one that begins ends a running playback or fetch.
  if (!allowed() && (_player || _starting)) stop();
  else if (allowed() && onScreen()) start();
  update();
}

void VideoAttachment::setCorners(TileCorners corners) {
  if (corners == _corners) return;
  _corners = corners;
  update();
}

// The autoplay flag, the user's preference and a running upload can each forbid playing. Bytes
// already held locally skip the size limit, since nothing has to be downloaded; otherwise the
// attachment needs an id and a size within the limit, which is 15 when there are no preferences.
bool VideoAttachment::allowed() const {
  if (!RuntimeScope::flag(this, QStringLiteral("autoplayEnabled"))) return false;
  auto prefs = prefsOf(this);
  if (prefs && !prefs->autoplayVideos()) return false;
  if (uploading(*_message)) return false;
  if (localBytesOf(*_message)) return true;
  const qint64 limit = prefs ? prefs->autoDownloadVideoMb() : 15;
  return !_ref.id.isEmpty() && withinAutoDownload(_ref.size, limit);
}

void VideoAttachment::moveEvent(QMoveEvent*) { _screen.schedule(); }
void VideoAttachment::resizeEvent(QResizeEvent*) {
  if (_player && _player->videoOutput()) {
    // The output is sized in device pixels: a 300 x 200 tile at a ratio of 2 renders 600 x 400.
    _player->videoOutput()->setSize((QSizeF(size()) * devicePixelRatioF()).toSize());
  }
  _screen.schedule();
}
void VideoAttachment::showEvent(QShowEvent*) { _screen.schedule(); }
void VideoAttachment::hideEvent(QHideEvent*) {
  _screen.hidden();
  stop();
}

void VideoAttachment::start() {
  // Makes repeated calls harmless: the screen watch, refresh(), the retry and open() may all ask
  // for a start that is already running.
  if (_player || _starting || _opening || !allowed()) return;
  // The place is taken before the fetch, so tiles that are still loading count towards the limit
  // too.
  if (!InlineVideoSlots::instance().take(this)) return;
  _starting = true;
  spawn(startBody(++_generation), QStringLiteral("Видео"));
}

// Asked again after the fetch, because scrolling, a preference or an opened viewer may have
// changed the answer while it ran.
bool VideoAttachment::stillWanted(quint64 generation) const {
  return generation == _generation && !_opening && onScreen() && allowed();
}

QCoro::Task<void> VideoAttachment::startBody(quint64 generation) {
  // The coroutine can outlive the tile; after a wait this pointer has to be checked before any
  // member is touched.
  QPointer<VideoAttachment> self(this);
  std::unique_ptr<MpvPlayer> player;
  try {
    auto fetching = attachmentBytes(this, _message, _ref);
    const QByteArray bytes = co_await fetching;
    // A stop, an open or a newer start while fetching ends this one, and whoever stopped it
    // gave its place back. A start that is simply no longer allowed gives it back itself.
    if (!self) co_return;
    _retry.reset();
    if (!self->stillWanted(generation)) {
      if (generation == self->_generation) {
        self->_starting = false;
        InlineVideoSlots::instance().give(self.data());
      }
      co_return;
    }
    QMap<QString, QString> options = MpvPlayer::videoOptions();
    // Limits the demuxer's buffer to 32 MiB (32 x 1024 x 1024 bytes).
    options[QStringLiteral("demuxer-max-bytes")] = QStringLiteral("33554432");
    options[QStringLiteral("volume")] = QStringLiteral("0");
    options[QStringLiteral("mute")] = QStringLiteral("yes");
    player = std::make_unique<MpvPlayer>(options);
    player->videoOutput()->setSize((QSizeF(size()) * devicePixelRatioF()).toSize());
    MpvVideoOutput* out = player->videoOutput();
    connect(out, &MpvVideoOutput::frameReady, this, [this, out] {
      _frame = out->frame();
      update();
    });
    player->setLoop(true);
    player->openBytes(bytes);
    // Stored only once it is fully set up: if a step above throws, the local pointer destroys the
    // player and the tile still counts as not playing.
    _player = std::move(player);
    _cover.started();
    _starting = false;
    update();
  } catch (const std::exception& e) {
    // Only the current start may clear the flag, return the place and plan a retry; a failure of a
    // superseded one is just logged, as the place may already belong to a newer start.
    if (self && generation == self->_generation) {
      self->_starting = false;
      InlineVideoSlots::instance().give(self.data());
      self->_retry.failed(e, mediaOf(self), QStringLiteral("Видео"));
    } else {
      debugLog(QStringLiteral("Видео"), errorText(e));
    }
  }
}

void VideoAttachment::stop() {
  // Cancels a start under way as well: its place is free at once, and it stores nothing.
  ++_generation;
  _starting = false;
  InlineVideoSlots::instance().give(this);
  if (_player) {
    // The player lives on until the event loop deletes it, so both connections are cut first;
    // otherwise a late frame could fill _frame again after it is cleared below.
    _player->disconnect(this);
    if (_player->videoOutput()) _player->videoOutput()->disconnect(this);
    MpvPlayer* p = _player.release();
    p->deleteLater();
  }
  _frame = QImage();
  update();
}

QCoro::Task<void> VideoAttachment::open() {
  if (_opening) co_return;
  // Set before stop() and held until the viewer ends: start() and stillWanted() both refuse while
  // it is true, so the tile doesn't play behind the viewer.
  _opening = true;
  stop();
  QPointer<VideoAttachment> self(this);
  try {
    auto showing = showVideoViewer(this, _ref, localBytesOf(*_message));
    co_await showing;
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Видео"), errorText(e));
  }
  if (self) {
    self->_opening = false;
    if (self->onScreen()) self->start();
  }
}

void VideoAttachment::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = rect();
  p.setClipPath(tileClip(box, _corners));
  paintThumbBackground(p, box, _thumb);
  if (_player && !_frame.isNull()) {
    p.fillRect(box, Qt::black);
    paintCover(p, _frame, box);
  }
  const double ring = t.pxf(44);
  const QRectF centre(box.center().x() - ring / 2, box.center().y() - ring / 2, ring, ring);
  if (uploading(*_message) && _message->progress) {
    const bool cancel = bool(cancelUploadOf(this, _message));
    // The cross appears in the ring only when a cancel action exists for this upload.
    paintProgressRing(p, centre, *_message->progress, cancel ? std::optional(IconKind::close) : std::nullopt);
  } else if (!_player) {
    // Stays during the fetch as well, since _player is set only when playback begins.
    paintPlayMark(p, box.center(), 0.45);
  }
  QString pill = formatBytes(_ref.size);
  if (_ref.dur) pill = formatDuration(*_ref.dur) + QStringLiteral(" · ") + pill;
  paintPill(p, QPointF(t.pxf(8), t.pxf(8)), pill);
  if (_player) {
    // A 14 px icon with 8 px of padding gives a 22 px mark; at scale 1 in a tile 300 px wide its
    // left edge is at 300 - 8 - 22 = 270.
    const double s = t.pxf(14 + 8);
    paintRoundMark(p, QRectF(box.right() - t.pxf(8) - s, box.bottom() - t.pxf(8) - s, s, s), IconKind::speakerOff,
                   t.pxf(14), 0.45);
  }
}

QString VideoAttachment::tipAt(QPointF pos) const {
  // While it uploads, a tap anywhere on the tile cancels.
  return rect().contains(pos.toPoint()) ? cancelUploadTip(this, _message) : QString();
}

bool VideoAttachment::event(QEvent* e) {
  return answerToolTip(this, e, [this](QPointF pos) { return tipAt(pos); }) || QWidget::event(e);
}

void VideoAttachment::mousePressEvent(QMouseEvent* e) {
  // Accepting the press makes Qt send the matching release here; other buttons pass on to the
  // parent.
  if (e->button() == Qt::LeftButton) e->accept();
  else e->ignore();
}

void VideoAttachment::mouseReleaseEvent(QMouseEvent* e) {
  // Moving off the tile before letting go abandons the tap.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  if (uploading(*_message)) {
    if (auto cancel = cancelUploadOf(this, _message)) cancel();
    return;
  }
  // With neither an id nor local bytes the viewer would have nothing to play.
  if (_ref.id.isEmpty() && !localBytesOf(*_message)) return;
  spawn(open(), QStringLiteral("Видео"));
}

}  // namespace pelk
