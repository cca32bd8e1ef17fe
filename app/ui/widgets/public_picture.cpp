/*
 * Fetches a public picture by id, tells its kind from the first bytes and shows it as a still, a
 * GIF or a looping silent video. The first show calls load(), which spawns the fetch() coroutine;
 * clear() raises the generation, so an older fetch drops its result. Because a widget can die
 * while a coroutine waits, each coroutine holds the shared alive flag and checks it before
 * touching the widget again. Video frames travel from the player through startLoopPlayer() into
 * LoopVideo, whose stateChanged makes PublicPicture choose anew between picture and fallback.
 */
#include "widgets/public_picture.h"

#include <QMovie>
#include <QPainter>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include "providers/covered.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "awaitables.h"
#include "errors.h"
#include "log.h"
#include "media/media_service.h"
#include "media/mpv_video_output.h"
#include "media/photo_prepare.h"
#include "media/voice_playback.h"
#include "spawn.h"
#include "state/client.h"
#include "widgets/avatar.h"

namespace pelk {

namespace {

// A buffer too short for the signature is a mismatch: four bytes at offset 8 need at least 12.
bool startsWith(const QByteArray& b, qsizetype at, const char* hex) {
  const QByteArray want = QByteArray::fromHex(hex);
  return b.size() >= at + want.size() && b.mid(at, want.size()) == want;
}

}  // namespace

std::optional<PictureKind> sniffPicture(const QByteArray& b) {
  if (startsWith(b, 0, "47494638")) return PictureKind::gif;
  if (startsWith(b, 0, "ffd8ff") || startsWith(b, 0, "89504e47")) return PictureKind::image;
  // The signature at 0 alone is not enough here; the one at 8 must match as well.
  if (startsWith(b, 0, "52494646") && startsWith(b, 8, "57454250")) return PictureKind::image;
  if (startsWith(b, 4, "66747970") || (b.size() >= 4 && startsWith(b, 0, "1a45dfa3"))) return PictureKind::video;
  return std::nullopt;
}

// A 200x100 source in a 100x100 box becomes 100x50 at y 25 with contain, and 200x100 at x -50 with
// cover, so painting has to clip what sticks out.
QRectF fittedRect(QSizeF source, const QRectF& box, PictureFit fit) {
  if (source.isEmpty() || box.isEmpty()) return {};
  source.scale(box.size(), fit == PictureFit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  return QRectF(box.center() - QPointF(source.width() / 2, source.height() / 2), source);
}

// ---- the looping player

namespace {
constexpr qint64 kFirstFrameMs = 12000;
}  // namespace

QCoro::Task<void> startLoopPlayer(std::unique_ptr<MpvPlayer>& player, QObject* owner, QByteArray bytes,
                                  std::shared_ptr<bool> alive, std::function<void(const QImage&)> onFrame,
                                  std::function<void(const QString&)> onFailed) {
  // What the first-frame wait watches; the hooks outlive this call.
  struct Seen {
    bool frame = false;
    std::optional<QString> failure;
  };
  auto seen = std::make_shared<Seen>();
  Wake woken;
  QMap<QString, QString> options = MpvPlayer::videoOptions();
  options[QStringLiteral("mute")] = QStringLiteral("yes");
  player = std::make_unique<MpvPlayer>(options);
  MpvVideoOutput* out = player->videoOutput();
  if (!out) throw StateError(QStringLiteral("нет вывода видео"));
  const std::function<void()> wake = woken.firer();
  // Both hooks are set before openBytes(), so an early failure or frame is not missed. Only a
  // failure before the first frame is kept for the throw below; onFailed hears of the later ones
  // too.
  QObject::connect(player.get(), &MpvPlayer::failed, owner, [seen, wake, onFailed](const QString& text) {
    if (!seen->frame && !seen->failure) seen->failure = text;
    onFailed(text);
    wake();
  });
  QObject::connect(out, &MpvVideoOutput::frameReady, owner, [seen, wake, onFrame, out] {
    // The padding byte is no opacity.
    const QImage frame = out->frame().convertToFormat(QImage::Format_RGB32);
    if (frame.isNull()) return;
    onFrame(frame);
    seen->frame = true;
    wake();
  });
  player->setVolume(0);
  player->setLoop(true);
  player->openBytes(bytes);
  // One deadline for the whole wait: a wake after 5 s that brought neither a frame nor a failure
  // leaves 7 s, not another 12.
  const qint64 deadline = Clock::current().nowMs() + kFirstFrameMs;
  while (*alive && !seen->frame && !seen->failure) {
    const bool fired = co_await woken.wait(msLeft(deadline));
    if (!fired) break;
  }
  // The flag comes first: once it is false, neither the owner nor `player`, which is a member of
  // it in LoopVideo, may be touched.
  if (!*alive || seen->frame) co_return;
  if (seen->failure) throw StateError(*seen->failure);
  throw TimeoutError(QStringLiteral("первый кадр не пришёл"));
}

void releaseLoopPlayer(std::unique_ptr<MpvPlayer>& player, QObject* owner) {
  if (!player) return;
  // Cut first, so no late frame or failure reaches an owner being destroyed.
  player->disconnect(owner);
  if (player->videoOutput()) player->videoOutput()->disconnect(owner);
  // Its events may still be queued: let the loop finish them first.
  player.release()->deleteLater();
}

// ---- CoverPause

CoverPause::CoverPause(QWidget* owner, std::function<MpvPlayer*()> player)
    : _owner(owner), _player(std::move(player)) {
  _covered = QObject::connect(&Covered::instance(), &Covered::changed, owner, [this] { sync(); });
}

// The connection is tied to the owner, which can outlive this object, so it must be cut here.
CoverPause::~CoverPause() { QObject::disconnect(_covered); }

void CoverPause::started() {
  MpvPlayer* p = _player();
  // A hold belonged to the previous player.
  _held = false;
  if (!p || !Covered::of(_owner)) return;
  p->pause();
  _held = true;
}

void CoverPause::sync() {
  MpvPlayer* p = _player();
  if (!p) {
    _held = false;
    return;
  }
  if (Covered::of(_owner)) {
    // A player already paused by someone else is not marked held, so opening the lock leaves it
    // paused.
    if (_held || !p->playing()) return;
    p->pause();
    _held = true;
  } else if (std::exchange(_held, false)) {
    p->play();
  }
}

// ---- LoopVideo

LoopVideo::LoopVideo(QByteArray bytes, PictureFit fit, QWidget* parent)
    : QWidget(parent), _bytes(std::move(bytes)), _fit(fit) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  spawn(start(), QStringLiteral("видео профиля"));
}

LoopVideo::~LoopVideo() {
  *_alive = false;
  releaseLoopPlayer(_player, this);
}

void LoopVideo::fail(const QString& error) {
  debugLog(QStringLiteral("видео профиля: ") + error);
  // A player failure before the first frame comes twice, through the hook and through the
  // exception: both are logged, one is announced.
  if (_failed) return;
  _failed = true;
  update();
  emit stateChanged();
}

QCoro::Task<void> LoopVideo::start() {
  std::shared_ptr<bool> alive = _alive;
  try {
    auto starting = startLoopPlayer(
        _player, this, _bytes, alive,
        [this](const QImage& frame) {
          _frame = frame;
          update();
        },
        [this](const QString& text) { fail(text); });
    co_await std::move(starting);
    // A failure can arrive between the first frame and this resumption.
    if (!*alive || _failed) co_return;
    // Set before _cover.started(), which gets no player from its lambda until _first is true.
    _first = true;
    // The lock came while the first frame was awaited.
    _cover.started();
    update();
    emit stateChanged();
  } catch (const std::exception& e) {
    if (*alive) fail(errorText(e));
  }
}

QRectF LoopVideo::videoRect() const {
  if (!playing()) return {};
  return fittedRect(_frame.size(), rect(), _fit);
}

void LoopVideo::paintEvent(QPaintEvent*) {
  if (!playing()) return;
  QPainter p(this);
  p.setClipRect(rect());
  p.drawImage(videoRect(), _frame);
}

// ---- PublicPicture

PublicPicture::PublicPicture(QString id, PictureFit fit, bool motion, QWidget* fallback, QWidget* parent)
    : QWidget(parent),
      _id(std::move(id)),
      _fit(fit),
      _motion(motion),
      _fallback(fallback),
      _retry([this] { spawn(fetch(_id, _generation), QStringLiteral("картинка профиля")); }) {
  if (_fallback) _fallback->setParent(this);
  // A GIF stands still under the lock screen.
  connect(&Covered::instance(), &Covered::changed, this, [this] {
    if (_gif && _gif->state() != QMovie::NotRunning) _gif->setPaused(Covered::of(this));
  });
  sync();
}

PublicPicture::~PublicPicture() { *_alive = false; }

void PublicPicture::setId(const QString& id) {
  if (id == _id) return;
  _id = id;
  clear();
  if (_key) load();
}

void PublicPicture::showEvent(QShowEvent*) {
  // _key is unset until the first load(), so follow() runs once and the account signal is not
  // connected again on later shows.
  if (!_key) follow();
  load();
}

// Loads again when the account behind the window changes.
void PublicPicture::follow() {
  Providers* providers = Providers::of(this);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  if (!client) return;
  connect(client, &PelkClient::changed, this, [this] {
    // A hidden widget skips the change; its next show calls load(), which compares the key.
    if (isVisible()) load();
  });
}

void PublicPicture::load() {
  Providers* providers = Providers::of(this);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  const QString key = client ? client->server() + QLatin1Char('|') + QString::number(client->ownId()) : QString();
  // Without a client the key is empty but set, which still differs from the unset one, so the
  // first call goes through.
  if (_key == key) return;
  _key = key;
  clear();
  spawn(fetch(_id, _generation), QStringLiteral("картинка профиля"));
}

QCoro::Task<void> PublicPicture::fetch(QString id, quint64 generation) {
  std::shared_ptr<bool> alive = _alive;
  Providers* providers = Providers::of(this);
  MediaService* media = providers && providers->media ? providers->media() : nullptr;
  if (id.isEmpty() || !media) co_return;
  QByteArray bytes;
  try {
    auto fetching = media->fetchPublic(id);
    bytes = co_await std::move(fetching);
  } catch (const std::exception& e) {
    // A fetch that clear() has outdated must not schedule a retry for the present one.
    if (*alive && generation == _generation)
      _retry.failed(e, AvatarSources::of(this).media, QStringLiteral("картинка профиля"));
    co_return;
  }
  if (!*alive || generation != _generation) co_return;
  _retry.reset();
  const std::optional<PictureKind> kind = sniffPicture(bytes);
  if (!kind) co_return;
  if (*kind == PictureKind::video) {
    if (!_motion) co_return;
    _video = new LoopVideo(bytes, _fit, this);
    _video->setGeometry(rect());
    // A child added to a widget already on screen stays hidden until shown. No stateChanged is
    // sent yet: the fallback remains until the first frame.
    _video->show();
    connect(_video, &LoopVideo::stateChanged, this, [this] {
      sync();
      emit stateChanged();
    });
    co_return;
  }
  if (*kind == PictureKind::gif && _motion && Appearance::motionOf(this)) {
    // QMovie reads from the buffer and the buffer from _gifBytes, so all three must live on
    // together and go in reverse order.
    _gifBytes = bytes;
    _gifBuffer = std::make_unique<QBuffer>(&_gifBytes);
    _gifBuffer->open(QIODevice::ReadOnly);
    _gif = std::make_unique<QMovie>(_gifBuffer.get());
    if (_gif->isValid()) {
      connect(_gif.get(), &QMovie::frameChanged, this, [this] { update(); });
      _gif->start();
      // Pausing works only on a movie already started.
      if (Covered::of(this)) _gif->setPaused(true);
      sync();
      emit stateChanged();
      co_return;
    }
    // showing() takes any _gif for a visible GIF, so an invalid one must go before the bytes are
    // tried as a still.
    _gif.reset();
    _gifBuffer.reset();
  }
  const int width = _decodeWidth > 0 ? _decodeWidth : ImageTools::kNormalLimit;
  // Runs on a pool thread with its own copies of the bytes and the width, since the widget may be
  // gone before it ends.
  auto decoding = QtConcurrent::run([bytes, width] { return ImageTools::decode(bytes, width).image; });
  const QImage still = co_await std::move(decoding);
  if (!*alive || generation != _generation) co_return;
  if (still.isNull()) {
    debugLog(QStringLiteral("картинка профиля: не раскодировалась"));
    co_return;
  }
  _still = still;
  sync();
  emit stateChanged();
}

void PublicPicture::clear() {
  ++_generation;
  _retry.reset();
  _still = QImage();
  _gif.reset();
  _gifBuffer.reset();
  _gifBytes.clear();
  // Deleted at once: its destructor turns its own alive flag off and hands the player to
  // deleteLater().
  delete _video;
  _video = nullptr;
  sync();
}

PublicPicture::Showing PublicPicture::showing() const {
  if (_video && _video->playing()) return Showing::video;
  if (_gif) return Showing::gif;
  if (!_still.isNull()) return Showing::still;
  return Showing::fallback;
}

bool PublicPicture::moving() const {
  switch (showing()) {
    case Showing::video: return _video->player() && _video->player()->playing();
    case Showing::gif: return _gif->state() == QMovie::Running;
    case Showing::still:
    case Showing::fallback: break;
  }
  return false;
}

void PublicPicture::sync() {
  if (_fallback) {
    _fallback->setGeometry(rect());
    _fallback->setVisible(showing() == Showing::fallback);
  }
  update();
}

QRectF PublicPicture::pictureRect() const {
  switch (showing()) {
    case Showing::video: return _video->videoRect().translated(_video->pos());
    case Showing::gif: return fittedRect(_gif->currentImage().size(), rect(), _fit) & QRectF(rect());
    case Showing::still: return fittedRect(_still.size(), rect(), _fit) & QRectF(rect());
    case Showing::fallback: break;
  }
  return {};
}

void PublicPicture::resizeEvent(QResizeEvent*) {
  if (_video) _video->setGeometry(rect());
  sync();
}

void PublicPicture::paintEvent(QPaintEvent*) {
  // currentImage() returns a value, so the choice yields a temporary that the reference keeps
  // alive.
  const QImage& image = _gif ? _gif->currentImage() : _still;
  // A playing video is painted by the LoopVideo child, not here.
  if (image.isNull() || showing() == Showing::video) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setClipRect(rect());
  p.drawImage(fittedRect(image.size(), rect(), _fit), image);
}

}  // namespace pelk
