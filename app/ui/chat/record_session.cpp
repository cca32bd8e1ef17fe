/*
 * Takes one recording from the press of the button to a sent voice note or round video. begin()
 * makes a recorder and moves the phase from idle through starting to recording, drag() may then
 * lock or cancel it, and finish() or cancel() ends it. Both endings go through detach(), which
 * empties the session and returns it to idle before the slow work on the recorder begins. The
 * static release() then disposes of the recorder without touching the session. Coroutines that use
 * the session after a wait copy the shared _alive flag first, because dispose() may run meanwhile
 * and the object may be gone.
 */
#include "chat/record_session.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

#include "chat/record_controls.h"
#include "errors.h"
#include "media/round_recorder.h"
#include "media/voice_recorder.h"
#include "json.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

QString holdHint(RecMode m) {
  return m == RecMode::voice ? QStringLiteral("Удерживайте кнопку, чтобы записать голосовое")
                             : QStringLiteral("Удерживайте кнопку, чтобы записать кружок");
}

std::shared_ptr<VoiceRecorder> makeVoiceRecorder() {
  const RecordDevices& d = RecordDevices::current();
  return std::make_shared<VoiceRecorder>(d.microphone ? d.microphone() : nullptr, d.guard ? d.guard() : AudioGuard(),
                                         d.tempRoot);
}

std::shared_ptr<CircleRecorder> makeCircleRecorder() {
  const RecordDevices& d = RecordDevices::current();
  return std::make_shared<CircleRecorder>(d.cameras ? d.cameras() : nullptr, d.guard ? d.guard() : AudioGuard());
}

}  // namespace

// Built on the first call and returned by mutable reference: a factory replaced here is used from
// the next recorder on.
RecordDevices& RecordDevices::current() {
  static RecordDevices devices;
  return devices;
}

RecordSession::RecordSession(qint64 chatId, ChatsModel* chats, Snack snack, QWidget* overlay)
    : QObject(overlay), _chatId(chatId), _chats(chats), _snack(std::move(snack)), _overlay(overlay) {}

RecordSession::~RecordSession() { dispose(); }

// Left and up are negative offsets, so the sign is turned: _dx = -55 gives 55 / 110 = 0.5.
double RecordSession::cancelProgress() const { return std::clamp(-_dx / kCancelPx, 0.0, 1.0); }
double RecordSession::lockProgress() const { return std::clamp(-_dy / kLockPx, 0.0, 1.0); }

bool RecordSession::canFlip() const { return _mode == RecMode::circle && _circle && _circle->canFlip(); }

void RecordSession::notify() {
  if (*_alive) emit changed();
}

// The rights are stored at once, but the mode moves only when idle, because tick() and finish()
// choose the recorder by _mode. With both kinds refused the mode stays and begin() declines to
// start.
void RecordSession::applyAllows(bool voice, bool circles) {
  _voiceOk = voice;
  _circlesOk = circles;
  if (_phase != RecPhase::idle) return;
  if (_mode == RecMode::circle && !circles && voice) _mode = RecMode::voice;
  if (_mode == RecMode::voice && !voice && circles) _mode = RecMode::circle;
}

void RecordSession::toggleMode() {
  if (_phase != RecPhase::idle || !*_alive) return;
  const RecMode target = _mode == RecMode::voice ? RecMode::circle : RecMode::voice;
  if (target == RecMode::circle && !_circlesOk) {
    showHint(QStringLiteral("Кружки в этой группе выключены"));
  } else if (target == RecMode::voice && !_voiceOk) {
    showHint(QStringLiteral("Голосовые в этой группе выключены"));
  } else {
    _mode = target;
    showHint(target == RecMode::voice ? QStringLiteral("Голосовое: удерживайте кнопку, чтобы записать")
                                      : QStringLiteral("Кружок: удерживайте кнопку, чтобы записать"));
  }
}

void RecordSession::showHint(const QString& text) {
  if (!*_alive) return;
  // Without the stop, the timer of an earlier hint could clear this newer one too soon.
  _hintTimer.stop();
  _hint = text;
  notify();
  _hintTimer.start(kHintMs, [this] {
    _hint.reset();
    notify();
  });
}

QCoro::Task<void> RecordSession::begin() {
  if (_phase != RecPhase::idle || !allowed(_mode) || !*_alive) co_return;
  // Set before the first wait, so a second begin() returns at the guard above.
  _phase = RecPhase::starting;
  _releasePending = false;
  _dx = _dy = 0;
  _elapsed = {};
  notify();
  // A cancel during the waits below returns the session to idle, where _mode may be switched, so
  // this start keeps its own copy.
  const RecMode mode = _mode;
  auto alive = _alive;
  // The page may close during any wait: then only the recorder made here is released.
  Detached mine;
  std::exception_ptr failure;
  try {
    if (mode == RecMode::voice) {
      mine.voice = makeVoiceRecorder();
      _voice = mine.voice;
      auto started = mine.voice->start();
      co_await started;
    } else {
      mine.circle = makeCircleRecorder();
      _circle = mine.circle;
      showCircleOverlay();
      auto init = mine.circle->init();
      co_await init;
      if (*alive) {
        notify();
        auto started = mine.circle->start();
        co_await started;
      }
    }
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and a closed page has
    // to be handled first whether the start failed or not.
    failure = std::current_exception();
  }
  if (!*alive) {
    auto released = release(mine, true);
    co_await released;
    co_return;
  }
  if (failure) {
    // Only when the recorder that failed is still this session's.
    if (_voice == mine.voice && _circle == mine.circle) cleanup();
    try {
      std::rethrow_exception(failure);
    } catch (const RecorderException& e) {
      _snack(e.message());
    } catch (const std::exception& e) {
      _snack(QStringLiteral("Не удалось начать запись: ") + errorText(e));
    }
    co_return;
  }
  // The phase alone is not enough: after a cancel and a new press it is starting again, but with
  // another recorder. Comparing the pointers stops this older start from taking over the newer
  // one.
  if (_phase != RecPhase::starting || _voice != mine.voice || _circle != mine.circle) co_return;
  // The button was let go before the recorder was ready, so nothing is sent and the user is told
  // to hold it.
  if (_releasePending) {
    auto cancelled = cancel(holdHint(mode));
    co_await cancelled;
    co_return;
  }
  _phase = RecPhase::recording;
  Haptics::medium();
  _ticker.startRepeating(kTickMs, [this] { tick(); });
  notify();
}

// The time is read from the recorder rather than counted in ticks, so late ticks add no error.
void RecordSession::tick() {
  if (_mode == RecMode::voice) {
    _elapsed = _voice ? _voice->elapsed() : std::chrono::milliseconds(0);
  } else {
    _elapsed = _circle ? _circle->elapsed() : std::chrono::milliseconds(0);
  }
  // Whole seconds are compared: 59999 ms gives 59 and goes on, 60000 ms gives 60 and sends the
  // video.
  if (_mode == RecMode::circle && _elapsed.count() / 1000 >= kCircleLimitSeconds) {
    spawn(finish(), QStringLiteral("Запись кружка"));
    return;
  }
  notify();
}

// The offset is the whole distance from the press, as it replaces the old values instead of adding
// to them. Cancel is tested before lock, so a diagonal drag to (-120, -80) cancels. Once locked,
// further drags are ignored by the phase check.
void RecordSession::drag(QPointF offset) {
  if (_phase != RecPhase::recording) return;
  _dx = std::min(0.0, offset.x());
  _dy = std::min(0.0, offset.y());
  if (-_dx > kCancelPx) {
    spawn(cancel(), QStringLiteral("Запись"));
    return;
  }
  if (-_dy > kLockPx) {
    _phase = RecPhase::locked;
    _dx = _dy = 0;
    Haptics::heavy();
  }
  notify();
}

// In the locked phase letting go does nothing and the recording runs on. During starting it is
// only noted, for begin() to act on.
QCoro::Task<void> RecordSession::release() {
  if (_phase == RecPhase::starting) {
    _releasePending = true;
  } else if (_phase == RecPhase::recording) {
    auto finished = finish();
    co_await finished;
  }
}

// A press lost while recording locks it instead of sending, so the user still decides what becomes
// of it.
void RecordSession::interrupted() {
  if (_phase == RecPhase::starting) {
    _releasePending = true;
  } else if (_phase == RecPhase::recording) {
    _phase = RecPhase::locked;
    _dx = _dy = 0;
    notify();
  }
}

QCoro::Task<void> RecordSession::finish() {
  if (_phase != RecPhase::recording && _phase != RecPhase::locked) co_return;
  const RecMode mode = _mode;
  // From here the session is idle: a second finish() returns at the guard, and a new recording can
  // start while this one is being sent.
  Detached recorders = detach();
  auto alive = _alive;
  // Messages are gathered here and shown only after the recorder is released and the page is known
  // to be open.
  std::optional<QString> snackText, hintText;
  bool dropped = false;
  try {
    ChatsModel::MediaArgs args;
    bool send = false;
    if (mode == RecMode::voice && recorders.voice) {
      auto stopping = recorders.voice->stop();
      const std::optional<VoiceRecording> rec = co_await stopping;
      if (!*alive) {
        dropped = true;
      } else if (!rec || rec->bytes.isEmpty()) {
        // An empty file is no recording either.
        snackText = QStringLiteral("Запись не получилась: микрофон ничего не записал. Попробуйте ещё раз");
      } else if (rec->seconds < kShortestSeconds) {
        hintText = QStringLiteral("Слишком коротко — удерживайте кнопку, пока говорите");
      } else {
        args.bytes = rec->bytes;
        args.mime = rec->mime;
        args.kind = QStringLiteral("voice");
        args.duration = rec->seconds;
        args.wave = rec->wave;
        args.name = QStringLiteral("голосовое");
        send = true;
      }
    } else if (mode == RecMode::circle && recorders.circle) {
      auto stopping = recorders.circle->stop();
      const std::optional<CircleRecording> rec = co_await stopping;
      if (!*alive) {
        dropped = true;
      } else if (!rec || rec->bytes.isEmpty()) {
        snackText = QStringLiteral("Кружок не записался: камера ничего не сняла. Попробуйте ещё раз");
      } else if (rec->seconds < kShortestSeconds) {
        hintText = QStringLiteral("Слишком коротко — удерживайте кнопку, пока снимаете");
      } else {
        args.bytes = rec->bytes;
        args.mime = rec->mime;
        args.kind = QStringLiteral("circle");
        args.duration = rec->seconds;
        args.thumb = rec->thumbnail;
        args.name = QStringLiteral("кружок");
        send = true;
      }
    }
    // send is set only after _alive was found true with no wait since, so the members can still be
    // read here.
    if (send) {
      QPointer<ChatsModel> chats = _chats;
      if (!chats) throw StateError(QStringLiteral("чат закрыт"));
      auto sending = chats->sendMedia(_chatId, std::move(args));
      co_await sending;
    }
  } catch (const ApiError& e) {
    snackText = e.message();
  } catch (const std::exception& e) {
    snackText = QStringLiteral("Не удалось отправить запись: ") + errorText(e);
  }
  auto released = release(recorders, dropped);
  co_await released;
  if (!*alive) co_return;
  if (snackText) _snack(*snackText);
  if (hintText) showHint(*hintText);
}

// Works in any phase; when idle there is no recorder to release and only the message is shown.
QCoro::Task<void> RecordSession::cancel(std::optional<QString> message) {
  Detached recorders = detach();
  auto alive = _alive;
  auto released = release(std::move(recorders), true);
  co_await released;
  if (*alive && message) showHint(*message);
}

QCoro::Task<void> RecordSession::flipCamera() {
  // This copy keeps the recorder alive during the switch even if the session lets go of it.
  std::shared_ptr<CircleRecorder> camera = _circle;
  if (!camera) co_return;
  auto alive = _alive;
  std::optional<QString> failure;
  try {
    auto flipping = camera->flip();
    co_await flipping;
  } catch (const RecorderException& e) {
    failure = e.message();
  }
  if (!*alive) {
    // The page closed meanwhile: the switch may have opened another camera.
    auto released = release({nullptr, camera}, true);
    co_await released;
    co_return;
  }
  if (failure) _snack(*failure);
  notify();
}

void RecordSession::showCircleOverlay() {
  removeOverlay();
  if (!_overlay) return;
  auto* entry = new CircleRecordingOverlay(*this, _overlay);
  entry->show();
  entry->raise();
  _overlayEntry = entry;
}

void RecordSession::removeOverlay() {
  // The pointer is null if the overlay was already deleted elsewhere, which prevents a second
  // delete.
  if (_overlayEntry) delete _overlayEntry.data();
  _overlayEntry = nullptr;
}

RecordSession::Detached RecordSession::detach() {
  _ticker.stop();
  removeOverlay();
  Detached out{std::move(_voice), std::move(_circle)};
  _voice.reset();
  _circle.reset();
  _phase = RecPhase::idle;
  _dx = _dy = 0;
  // Sent after the fields are reset, so listeners already see an idle session without a recorder.
  notify();
  return out;
}

void RecordSession::cleanup() { spawn(release(detach(), false), QStringLiteral("Запись")); }

// Each step has its own try, so a failed cancel does not keep the recorder from being disposed.
// The recorders are taken by value and live in the coroutine until it ends.
QCoro::Task<void> RecordSession::release(Detached recorders, bool cancelFirst) {
  if (cancelFirst) {
    if (recorders.voice) {
      try {
        auto t = recorders.voice->cancel();
        co_await t;
      } catch (...) {
      }
    }
    if (recorders.circle) {
      try {
        auto t = recorders.circle->cancel();
        co_await t;
      } catch (...) {
      }
    }
  }
  if (recorders.voice) {
    try {
      auto t = recorders.voice->dispose();
      co_await t;
    } catch (...) {
    }
  }
  if (recorders.circle) {
    try {
      auto t = recorders.circle->dispose();
      co_await t;
    } catch (...) {
    }
  }
}

// May be called again, as the destructor does; the flag lets only the first call through.
void RecordSession::dispose() {
  if (!*_alive) return;
  *_alive = false;
  _ticker.stop();
  _hintTimer.stop();
  removeOverlay();
  Detached recorders{std::move(_voice), std::move(_circle)};
  _voice.reset();
  _circle.reset();
  _phase = RecPhase::idle;
  // A destructor cannot wait, so the release runs on its own and owns the recorders after the
  // session is gone.
  if (recorders.voice || recorders.circle) spawn(release(std::move(recorders), true), QStringLiteral("Запись"));
}

}  // namespace pelk
