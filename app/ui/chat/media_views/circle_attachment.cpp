/*
 * Plays a round video message inside its bubble: muted and looping while on screen, or with sound,
 * a seek ring and a larger size after a tap. Both ways fetch the bytes asynchronously and end in
 * openPlayer(); _player and _silent together tell the mode. _generation marks the current start,
 * so a fetch that resumes after a stop or a newer start changes nothing. Silent playback needs a
 * place from CircleSilentSlots, given back on every way out. The shared CircleFocus value makes a
 * focused circle fall back to silent, or stop, once another message takes the focus.
 */
#include "chat/media_views/circle_attachment.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "providers/providers.h"
#include "providers/runtime_scope.h"
#include "chat/media_views/media_pieces.h"
#include "data/prefs.h"
#include "errors.h"
#include "log.h"
#include "media/media_service.h"
#include "media/mpv_video_output.h"
#include "media/voice_playback.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

// One set of places for all circles, created on first use. A silent start goes ahead only if
// take() grants a place.
PlaySlots& CircleSilentSlots::instance() {
  static PlaySlots places(3);
  return places;
}

CircleAttachment::CircleAttachment(ChatMessagePtr message, MediaRef ref, double restingSize, double focusedSize,
                                   QWidget* parent)
    : QWidget(parent),
      _message(std::move(message)),
      _ref(std::move(ref)),
      _resting(restingSize),
      _focused(focusedSize),
      _screen(this, [this](bool visible) {
        if (visible) startSilent();
        else if (_silent || _starting) stop();  // a focused one plays on off screen
      }) {
  setObjectName(QStringLiteral("media.circle"));
  _thumb = blurredThumb(_ref.thumb);
  _size.start(_resting, _resting, 0, [this] { update(); });
  _stampMs = Clock::current().nowMs();
}

// The ticker's callback captures this, so it stops first. The place is given back whether or not
// this circle holds one, as in stop().
CircleAttachment::~CircleAttachment() {
  _ticker.stop();
  ++_generation;
  CircleSilentSlots::instance().give(this);
}

// Also the point where a changed autoplay setting takes effect: a silent player stops, or one
// starts if the circle is on screen. A focused player goes on either way.
void CircleAttachment::refresh(ChatMessagePtr message, MediaRef ref) {
  _message = std::move(message);
  _ref = std::move(ref);
  if (!autoplay() && _silent) stop();
  else if (autoplay() && _screen.onScreen()) startSilent();
  update();
}

CircleAttachment::Mode CircleAttachment::mode() const {
  if (!_player) return Mode::idle;
  return _silent ? Mode::silent : Mode::focused;
}

// The runtime flag must be on; after that, missing preferences count as permission.
bool CircleAttachment::autoplay() const {
  if (!RuntimeScope::flag(this, QStringLiteral("autoplayEnabled"))) return false;
  auto prefs = prefsOf(this);
  return !prefs || prefs->autoplayCircles();
}

// The animated size may run ahead of the layout, so it is capped by the widget's shorter side: 300
// in a 260 by 280 widget gives 260. Painting and hit tests both use this value and so agree.
double CircleAttachment::currentSize() const {
  double s = _size.value();
  if (width() > 0 && height() > 0) s = std::min(s, double(std::min(width(), height())));
  return s;
}

qint64 CircleAttachment::lengthMs() const { return circleLengthMs(_durationMs, _ref.dur); }

void CircleAttachment::moveEvent(QMoveEvent*) { _screen.schedule(); }
void CircleAttachment::showEvent(QShowEvent*) {
  // Looked up on show until a provider is found, then kept, so that the signal is connected once
  // rather than on each show.
  if (!_focus) {
    if (Providers* p = Providers::of(this)) _focus = p->circleFocus();
    if (_focus) connect(_focus, &CircleFocus::changed, this, [this] { onFocus(); });
  }
  _screen.schedule();
}
void CircleAttachment::hideEvent(QHideEvent*) {
  _screen.hidden();
  if (_silent || _starting) stop();
}

// The place is taken last, after every check that can return, so an early return never holds one.
// From here it stays taken during the fetch, and startSilentBody() must give it back if no player
// opens.
void CircleAttachment::startSilent() {
  if (_player || _loading || _starting || !autoplay()) return;
  if (_ref.id.isEmpty() && !localBytesOf(*_message)) return;
  if (!CircleSilentSlots::instance().take(this)) return;
  _starting = true;
  spawn(startSilentBody(++_generation), QStringLiteral("Кружок"));
}

QCoro::Task<void> CircleAttachment::startSilentBody(quint64 generation) {
  // The widget may be deleted while the coroutine is suspended, so self is tested before any
  // member is touched after the await.
  QPointer<CircleAttachment> self(this);
  try {
    auto fetching = attachmentBytes(this, _message, _ref);
    const QByteArray bytes = co_await fetching;
    // A tap, a stop or a newer start while fetching wins: this start stores nothing.
    if (!self || generation != self->_generation) co_return;
    _retry.reset();
    _starting = false;
    // The circle may have scrolled away or autoplay been switched off during the fetch, so the
    // conditions are checked again before a player is made.
    if (!_screen.onScreen() || !autoplay() || _player) {
      CircleSilentSlots::instance().give(this);
      co_return;
    }
    if (!openPlayer(bytes, true)) CircleSilentSlots::instance().give(this);
  } catch (const std::exception& e) {
    // Only the current start may clear the flags and give the place back. For an outdated one,
    // whoever raised _generation has already dealt with them, and a newer start may hold the
    // place. _silent is reset because openPlayer() sets it before opening the bytes, which can
    // throw.
    if (self && generation == self->_generation) {
      self->_starting = false;
      self->_silent = false;
      CircleSilentSlots::instance().give(self.data());
      self->_retry.failed(e, mediaOf(self), QStringLiteral("Кружок"));
    } else {
      debugLog(QStringLiteral("Кружок"), errorText(e));
    }
  }
}

namespace {
// Before the file is loaded there is nothing to seek: it starts at zero anyway.
void seekToStart(MpvPlayer& player) {
  try {
    player.seekMs(0);
  } catch (const std::exception&) {
  }
}
}  // namespace

// Signals are connected before openBytes(), so early reports are not missed, and _player is set
// only after it returns, so a throw leaves the circle without a player.
bool CircleAttachment::openPlayer(const QByteArray& bytes, bool silent) {
  QMap<QString, QString> options = MpvPlayer::videoOptions();
  if (silent) {
    options[QStringLiteral("demuxer-max-bytes")] = QStringLiteral("33554432");
    options[QStringLiteral("volume")] = QStringLiteral("0");
  }
  auto player = std::make_unique<MpvPlayer>(options);
  // Sized for the larger of the two states, so growing needs no new output size: 220 and 360 at a
  // pixel ratio of 1.5 give 540.
  const int px = int(std::ceil(std::max(_resting, _focused) * devicePixelRatioF()));
  player->videoOutput()->setSize(QSize(px, px));
  MpvVideoOutput* out = player->videoOutput();
  connect(out, &MpvVideoOutput::frameReady, this, [this, out] {
    _frame = out->frame();
    update();
  });
  connect(player.get(), &MpvPlayer::positionChanged, this, [this](qint64 ms) {
    // After a seek, positions that _seek turns down are dropped, so the ring doesn't follow them.
    // Position and time stamp are stored together because painting extrapolates from the pair.
    if (!_seek.accept(ms)) return;
    _positionMs = ms;
    _stampMs = Clock::current().nowMs();
  });
  connect(player.get(), &MpvPlayer::durationChanged, this, [this](qint64 ms) { _durationMs = ms; });
  connect(player.get(), &MpvPlayer::playingChanged, this, [this] { update(); });
  connect(player.get(), &MpvPlayer::completed, this, [this] {
    if (!_silent) toSilent();
  });
  _silent = silent;
  if (silent) player->setLoop(true);
  player->openBytes(bytes);
  _player = std::move(player);
  _cover.started();
  // The ring must move between position reports, hence the steady repaint. A silent circle has no
  // progress to show and repaints with its frames.
  if (!silent) {
    _ticker.startRepeating(AnimationDriver::kFrameMs, [this] { update(); });
  }
  grow();
  update();
  return true;
}

double CircleAttachment::targetSize() const {
  return (_player && !_silent && _focused > _resting) ? _focused : _resting;
}

// Starts from the present value, so a change of mode in mid-animation turns round without a jump.
// sizeChanged goes out on each step for the row to follow.
void CircleAttachment::grow() {
  const double target = targetSize();
  if (std::abs(_size.value() - target) < 0.01) return;
  _size.start(_size.value(), target, 220, [this] {
    update();
    emit sizeChanged();
  }, Animation::easeOutCubic);
}

// Takes the new sizes at once, without animation. The early return also ends the cycle in which a
// layout answers sizeChanged by setting the same sizes again.
void CircleAttachment::setSizes(double resting, double focused) {
  if (resting == _resting && focused == _focused) return;
  _resting = resting;
  _focused = focused;
  _size.start(targetSize(), targetSize(), 0, [this] { update(); });
  emit sizeChanged();
}

// What a tap does depends on the state: a silent circle gains focus, a focused one toggles pause,
// and an idle one fetches and opens with sound. Taps during that fetch are ignored.
QCoro::Task<void> CircleAttachment::tap() {
  if (_player && _silent) {
    focusIn();
    co_return;
  }
  if (_player) {
    if (_player->playing()) _player->pause();
    else _player->play();
    co_return;
  }
  if (_loading) co_return;
  if (_ref.id.isEmpty() && !localBytesOf(*_message)) co_return;
  // The tap wins over a silent start under way: that start ends here and frees its place.
  ++_generation;
  if (_starting) {
    _starting = false;
    CircleSilentSlots::instance().give(this);
  }
  const quint64 generation = _generation;
  _loading = true;
  update();
  QPointer<CircleAttachment> self(this);
  try {
    auto fetching = attachmentBytes(this, _message, _ref);
    const QByteArray bytes = co_await fetching;
    if (!self || generation != self->_generation) co_return;
    _retry.reset();
    if (_focus) _focus->set(_message->clientId);
    _positionMs = 0;
    _stampMs = Clock::current().nowMs();
    openPlayer(bytes, false);
  } catch (const std::exception& e) {
    if (self) {
      showTransientBar(self, QStringLiteral("Не удалось воспроизвести: ") + errorText(e));
      if (generation == self->_generation) self->_retry.failed(e, mediaOf(self), QStringLiteral("Кружок"));
    }
  }
  if (self) {
    self->_loading = false;
    self->update();
  }
}

// Reuses the silent player, so nothing is fetched again. Looping must go off for playback to reach
// completed, which leads back to toSilent().
void CircleAttachment::focusIn() {
  _silent = false;
  CircleSilentSlots::instance().give(this);
  if (_focus) _focus->set(_message->clientId);
  _player->setLoop(false);
  _player->setVolume(100);
  seekToStart(*_player);
  _positionMs = 0;
  _stampMs = Clock::current().nowMs();
  _player->play();
  if (!_ticker.active()) _ticker.startRepeating(AnimationDriver::kFrameMs, [this] { update(); });
  grow();
  update();
}

void CircleAttachment::onFocus() {
  if (!_focus) return;
  const auto& id = _focus->value();
  if ((!id || *id != _message->clientId) && _player && !_silent) toSilent();
}

void CircleAttachment::toSilent() {
  if (!_player) return;
  // take() comes last, so no place is claimed when the circle is off screen or autoplay is off.
  // Without a place the player is stopped instead.
  if (_screen.onScreen() && autoplay() && CircleSilentSlots::instance().take(this)) {
    _silent = true;
    _ticker.stop();
    _drag.reset();
    _seek.clear();
    spawn(mutePlayer(*_player), QStringLiteral("Кружок"));
    _player->setLoop(true);
    seekToStart(*_player);
    _player->play();
    grow();
    update();
    return;
  }
  stop();
}

// Raising _generation makes a fetch under way drop its result. grow() comes after the player is
// gone, so that its target is the resting size.
void CircleAttachment::stop() {
  ++_generation;
  _silent = false;
  _starting = false;
  CircleSilentSlots::instance().give(this);
  _drag.reset();
  _seek.clear();
  _positionMs = 0;
  _durationMs = 0;
  _ticker.stop();
  if (_player) {
    // This can run inside the player's own completed signal, by way of toSilent(), so the player
    // is deleted later rather than here. Until then it could still emit, hence the disconnects
    // first.
    _player->disconnect(this);
    if (_player->videoOutput()) _player->videoOutput()->disconnect(this);
    _player.release()->deleteLater();
  }
  _frame = QImage();
  grow();
  update();
}

bool CircleAttachment::seekPress(QPointF p) {
  if (!_player || _silent) return false;
  if (!onSeekRing(p, currentSize())) return false;
  _dragging = true;
  _drag = ringFraction(p, currentSize());
  update();
  return true;
}

void CircleAttachment::seekMove(QPointF p) {
  if (!_dragging || !_drag) return;
  if (auto next = ringDragStep(*_drag, ringFraction(p, currentSize()))) _drag = *next;
  update();
}

QCoro::Task<void> CircleAttachment::seekRelease() {
  _dragging = false;
  // stop() and toSilent() clear _drag but not _dragging, so a release can arrive with nothing left
  // to seek.
  if (!_drag || !_player) {
    _drag.reset();
    co_return;
  }
  // A quarter of the ring on a 60000 ms video gives 15000. _seek learns the target before the
  // player does, and _positionMs jumps there at once, so the ring stays where it was let go.
  const qint64 target = std::llround(*_drag * double(lengthMs()));
  _seek.seekTo(target);
  _positionMs = target;
  _stampMs = Clock::current().nowMs();
  _drag.reset();
  try {
    _player->seekMs(target);
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Кружок"), errorText(e));
  }
  QPointer<CircleAttachment> self(this);
  _seekExpiry.start(1000, [self, target] {
    if (self) self->_seek.expire(target);
  });
  update();
}

void CircleAttachment::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = currentSize();
  const QRectF outer(0, 0, s, s);
  const QRectF inner = outer.adjusted(4, 4, -4, -4);
  QPainterPath clip;
  clip.addEllipse(inner);
  p.save();
  p.setClipPath(clip);
  // Until the first frame arrives the blurred thumbnail stands in, and without one a gradient. The
  // clip is saved and restored around this, since the ring lies outside the inner circle.
  if (_player && !_frame.isNull()) {
    p.fillRect(inner, Qt::black);
    paintCover(p, _frame, inner);
  } else if (!_thumb.isNull()) {
    paintThumbBackground(p, inner, _thumb);
  } else {
    QLinearGradient g(inner.topLeft(), inner.topRight());
    g.setColorAt(0, QColor(0x2B, 0x52, 0x78));
    g.setColorAt(1, QColor(0x17, 0x21, 0x2B));
    p.fillRect(inner, g);
  }
  p.restore();
  // The ring.
  const bool interactive = _player && !_silent;
  double progress = 0;
  if (_drag) {
    progress = *_drag;
  } else if (interactive && lengthMs() >= 1) {
    // While playing, the time since the last report is added: 4000 ms reported 250 ms ago in a
    // 10000 ms video gives 0.425. A drag overrides this, and the time pill follows the dragged
    // value too.
    qint64 now = _positionMs + (_player->playing() ? Clock::current().nowMs() - _stampMs : 0);
    progress = std::clamp(double(std::clamp<qint64>(now, 0, lengthMs())) / double(lengthMs()), 0.0, 1.0);
  }
  const QRectF ring = outer.adjusted(2, 2, -2, -2);
  QColor colour(255, 255, 255, 230);
  if (interactive) {
    QColor track = colour;
    track.setAlphaF(0.28f);
    p.setPen(QPen(track, 3.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
  }
  if (progress > 0 || interactive) {
    QPen pen(colour, 3.5);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at 90
    // degrees with a negative span runs clockwise from the top; progress 0.25 spans -1440.
    p.drawArc(ring, 90 * 16, -int(std::lround(progress * 360 * 16)));
  }
  if (interactive) {
    const double a = progress * 2 * M_PI - M_PI / 2;
    const QPointF knob(ring.center().x() + ring.width() / 2 * std::cos(a), ring.center().y() + ring.height() / 2 * std::sin(a));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(knob, 7, 7);
  }
  // Centre mark.
  const double mark = t.pxf(54);
  const QRectF centre(outer.center().x() - mark / 2, outer.center().y() - mark / 2, mark, mark);
  // An upload's ring comes before the loading ring, and both before the play mark. The close icon
  // appears only if the upload can be cancelled.
  if (uploading(*_message) && _message->progress) {
    paintProgressRing(p, centre, *_message->progress, cancelUploadOf(this, _message) ? std::optional(IconKind::close) : std::nullopt);
  } else if (_loading) {
    paintProgressRing(p, centre, std::nullopt, std::nullopt);
  } else if (!_player || (!_silent && !_player->playing())) {
    paintPlayMark(p, outer.center(), 0.4);
  }
  // Pills.
  const double pillY = s - 0.08 * s - t.pxf(20);
  if (interactive) {
    paintPill(p, QPointF(0.18 * s, pillY), formatDuration(progress * double(lengthMs()) / 1000.0));
  } else if (_ref.dur) {
    paintPill(p, QPointF(0.18 * s, pillY), formatDuration(*_ref.dur));
  }
  if (_player && _silent) {
    const double b = t.pxf(14 + 8);
    paintRoundMark(p, QRectF(s - 0.16 * s - b, pillY, b, b), IconKind::speakerOff, t.pxf(14), 0.45);
  }
}

void CircleAttachment::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  seekPress(e->position());
}

void CircleAttachment::mouseMoveEvent(QMouseEvent* e) { seekMove(e->position()); }

// A drag ends as a seek wherever the button is released; otherwise the release must fall in the
// circle's square. During an upload a tap can only cancel, never play.
void CircleAttachment::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  if (_dragging) {
    spawn(seekRelease(), QStringLiteral("Кружок"));
    return;
  }
  if (!QRectF(0, 0, currentSize(), currentSize()).contains(e->position())) return;
  if (uploading(*_message)) {
    if (auto cancel = cancelUploadOf(this, _message)) cancel();
    return;
  }
  spawn(tap(), QStringLiteral("Кружок"));
}

}  // namespace pelk
