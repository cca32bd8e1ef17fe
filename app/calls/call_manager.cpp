/*
 * Runs the life of a call from start or accept to its end, with one current session at a time.
 * Starting and accepting check the audio, open devices, create the connection and exchange
 * descriptions; _markActive then begins the timed part, and _end is where the paths that finish a
 * session meet. The ended session stays current for a short hold so its message can be read.
 * Timers and coroutines outlive single steps, so they check again that the manager, the session
 * and the phase are still the ones they began with. Changes to what is shown are announced through
 * notify.
 */
#include "calls/call_manager.h"

#include "bytes.h"
#include "calls/rtc/fake_stack.h"
#include "calls/tones.h"
#include "log.h"
#include "awaitables.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"

namespace pelk {

namespace {

// Longer than 60 characters, so _end keeps it on screen for 6 seconds.
const QString kServiceStopped = QStringLiteral(
    "Звук Windows сломался: остановилась служба «Windows Audio». Перезвоните через пару минут — "
    "Windows перезапустит её сама");

}  // namespace

CallSession::CallSession(qint64 chatId, QString callId, bool caller, UserPublic peer, bool video)
    : callId(std::move(callId)),
      chatId(chatId),
      peer(std::move(peer)),
      caller(caller),
      video(video),
      phase(caller ? CallPhase::outgoing : CallPhase::incoming) {}

// Dependencies for a manager that makes no real calls: a fake media stack, a tone player with null
// output and a fake wake lock.
CallDeps quietCallDeps() {
  return CallDeps{std::make_shared<rtc::FakeStack>(), createTonePlayer({{QStringLiteral("ao"), QStringLiteral("null")}}),
                  AudioGuard(), std::make_shared<FakeWakeLock>()};
}

// Zero until the call first becomes active, so time spent ringing or connecting is not counted.
qint64 CallSession::elapsedMs() const { return activeSince ? Clock::current().nowMs() - *activeSince : 0; }

CallManager::CallManager(CallDeps deps, QObject* parent)
    : QObject(parent),
      _stack(std::move(deps.stack)),
      _tones(std::move(deps.tones)),
      _ring(std::move(deps.ring)),
      _audio(deps.audio),
      _wakeLock(std::move(deps.wake)) {
  _localRenderer = _stack->createRenderer();
  _remoteRenderer = _stack->createRenderer();
}

CallManager::~CallManager() {
  // Waits that end later find the engine gone and stop there.
  _life.reset();
  // Detaching also clears the client's onReset hook, which captures this and must not be called
  // once the manager is gone.
  attach(nullptr);
  dispose();
}

// Moves the manager to another client, or to none with null. The old client's signal connection
// and reset hook are removed first, so signals from it no longer reach this manager.
void CallManager::attach(PelkClient* client) {
  if (_client == client) return;
  if (_signalSub) disconnect(_signalSub);
  if (_client && _client->onReset) _client->onReset = nullptr;
  _client = client;
  if (!client) return;
  _signalSub = connect(client, &PelkClient::signalReceived, this, [this](const PeerSignal& s) { _onSignal(s); });
  // The hook returns the task, which lets the client wait until the call has ended and its record
  // is dealt with.
  client->onReset = [this] { return reset(); };
}

qint64 CallManager::_ownId() const { return _client ? _client->ownId() : 0; }

// Answers from the cached user; one that is not cached, or no client at all, counts as off line.
bool CallManager::_peerOnline(const CallSession& s) const {
  const auto user = _client ? _client->users().publicCached(s.peer.id) : std::nullopt;
  return user && user->online;
}

// Picks the line shown to the user: a server error brings its own message, a timeout is put down
// to the devices, and anything else gets the general text.
QString CallManager::_failureText(const std::exception& e) const {
  if (auto api = dynamic_cast<const ApiError*>(&e)) return api->message();
  if (dynamic_cast<const TimeoutError*>(&e)) return QStringLiteral("Устройства не ответили за минуту");
  return QStringLiteral("Не удалось начать звонок");
}

// ---- starting

QCoro::Task<void> CallManager::start(qint64 chatId, UserPublic peer, bool video) {
  const std::weak_ptr<bool> life = _life;
  // Both refusals come before any state is changed, so a caller that catches them has no session
  // to tidy up. Later errors with a std::exception do not reach the caller: _start turns them into
  // an ended call with a message.
  if (inCall()) throw ApiError(409, QStringLiteral("conflict"), QStringLiteral("Уже идёт звонок"));
  if (!_client || !_client->e2e().ready()) {
    throw ApiError(503, QStringLiteral("server_error"), QStringLiteral("Шифрование ещё запускается — подождите секунду"));
  }
  auto s = std::make_shared<CallSession>(chatId, uuidV4(), true, std::move(peer), video);
  // Set before the first wait, so another start made meanwhile finds this call.
  _current = s;
  _wake(true);
  notify();
  auto run = _start(s);
  co_await run;
}

QCoro::Task<void> CallManager::_start(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  std::optional<QString> failure;
  try {
    auto probe = _checkAudio(s);
    const AudioCheck check = co_await probe;
    if (life.expired() || !_alive(s)) co_return;
    if (check.dead()) {
      // The peer is not told, because no offer has gone out yet.
      auto ended = _end(s, *check.micText(), QStringLiteral("failed"));
      co_await ended;
      co_return;
    }
    s->outputNotice = check.outputText();
    s->localStream = _stack->createLocalStream(QStringLiteral("local"));
    auto devices = SharedOp<void>::start(_startDevices(s, check, s->video));
    // The limit applies to waiting for the devices, so one that hangs cannot hold up the call
    // without end.
    auto opened = withTimeout(devices->wait(), kDevicesCallerMs);
    co_await opened;
    if (life.expired() || !_alive(s)) co_return;
    auto made = _createPc(s);
    auto pc = co_await made;
    if (life.expired() || !pc) co_return;
    // Must come before createOffer, or the offer would have no audio and video sections.
    _reserve(s);
    auto synced = _syncSenders(s);
    co_await synced;
    if (life.expired()) co_return;
    auto offering = pc->createOffer(false);
    const rtc::Description offer = co_await offering;
    if (life.expired()) co_return;
    auto setting = pc->setLocalDescription(offer);
    co_await setting;
    if (life.expired() || !_alive(s)) co_return;
    spawn(_playTone(s, CallTones::ringback(), false, true), QStringLiteral("гудок"));
    Json data{{"sdp", ss(offer.sdp)}, {"video", s->video}};
    data.update(_describe(s));
    // The devices of the chat as the server knows them now: the peer may have signed in
    // again on a new device since they were last fetched, and nothing else would tell.
    if (_client) _client->e2e().forgetDevices(s->chatId);
    auto sent = _sendSignal(s->chatId, s->peer.id, CallSignal::make(QStringLiteral("offer"), s->callId, data));
    co_await sent;
    if (life.expired() || !_alive(s)) co_return;
    s->signalled = true;
    // Candidates gathered since setLocalDescription were held back and go out now, behind the
    // offer.
    _openIce(s);
    _sendMedia(s);
    _phaseTimer.start(kRingMs, [this, s] {
      // The answer may have come in the meantime, so the phase decides, not the fact that the
      // timer fired.
      if (_alive(s) && s->phase == CallPhase::outgoing) {
        _endLater(s, QStringLiteral("Не отвечает"), QStringLiteral("missed"), true);
      }
    });
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    debugLog(QStringLiteral("звонок"), errorText(e));
    // Only noted here, since co_await cannot be used in a catch block; _end runs below.
    failure = _failureText(e);
  }
  if (failure) {
    // The peer is notified because the error may have come after the offer was sent.
    auto ended = _end(s, *failure, QStringLiteral("failed"), true);
    co_await ended;
    if (life.expired()) co_return;
  }
}

// ---- answering, declining, hanging up

void CallManager::_handledHere(const CallSessionPtr& s, bool handled) {
  if (!_client) return;
  // Does nothing when the client's chats object is not a ChatsModel.
  if (auto* chats = dynamic_cast<ChatsModel*>(_client->chats())) chats->setCallHandledHere(s->chatId, handled);
}

QCoro::Task<void> CallManager::accept(bool withVideo) {
  const std::weak_ptr<bool> life = _life;
  auto s = _current;
  // _accept leaves the incoming phase before its first wait, so a second accept returns here.
  if (!s || s->phase != CallPhase::incoming) co_return;
  _handledHere(s, true);
  auto run = _accept(s, withVideo);
  co_await run;
}

// The callee's side of _start: it checks audio, opens devices, answers the stored offer and then
// watches the connection come up. The call can end during any of the waits, which is why _alive is
// asked so often.
QCoro::Task<void> CallManager::_accept(CallSessionPtr s, bool withVideo) {
  const std::weak_ptr<bool> life = _life;
  s->phase = CallPhase::connecting;
  _phaseTimer.stop();
  auto stopped = _stopTone();
  co_await stopped;
  if (life.expired() || !_alive(s)) co_return;
  notify();
  std::optional<QString> failure;
  try {
    // A check already begun for this session is shared rather than run twice; otherwise it starts
    // now.
    if (!s->audioCheck) s->audioCheck = SharedOp<AudioCheck>::start(_checkAudio(s));
    auto probe = s->audioCheck->wait();
    const AudioCheck check = co_await probe;
    if (life.expired() || !_alive(s)) co_return;
    if (check.dead()) {
      // The reject tells the caller why, so the _end that follows sends no hangup.
      auto rejected = _sendToPeer(s, QStringLiteral("reject"), Json{{"reason", "noaudio"}});
      co_await rejected;
      if (life.expired()) co_return;
      auto ended = _end(s, *check.micText(), QStringLiteral("failed"));
      co_await ended;
      co_return;
    }
    s->outputNotice = check.outputText();
    s->localStream = _stack->createLocalStream(QStringLiteral("local"));
    // The camera opens only if the call has video and the user accepted with it.
    auto devices = SharedOp<void>::start(_startDevices(s, check, s->video && withVideo));
    auto opened = withTimeout(devices->wait(), kDevicesCalleeMs);
    co_await opened;
    if (life.expired() || !_alive(s)) co_return;
    auto made = _createPc(s);
    auto pc = co_await made;
    if (life.expired() || !pc) co_return;
    auto answering = _answerOffer(s);
    const auto answer = co_await answering;
    if (life.expired() || !answer || !_alive(s)) co_return;
    Json data{{"sdp", ss(*answer)}};
    data.update(_describe(s));
    auto sent = _sendToPeer(s, QStringLiteral("answer"), data);
    co_await sent;
    if (life.expired()) co_return;
    s->signalled = true;
    _openIce(s);
    // Unlike in decline, the answer goes first and the user's other devices are told afterwards.
    auto handled = _sendToMyDevices(s);
    co_await handled;
    if (life.expired() || !_alive(s)) co_return;
    _sendMedia(s, true);
    _watchConnecting(s);
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    debugLog(QStringLiteral("ответ"), errorText(e));
    failure = _failureText(e);
  }
  if (failure) {
    auto ended = _end(s, *failure, QStringLiteral("failed"), true);
    co_await ended;
    if (life.expired()) co_return;
  }
}

QCoro::Task<void> CallManager::decline() {
  const std::weak_ptr<bool> life = _life;
  auto s = _current;
  if (!s || s->phase != CallPhase::incoming) co_return;
  _handledHere(s, true);
  // The own devices hear first: the caller answers a reject with a hangup to all of them,
  // which must not reach them before this notice.
  auto handled = _sendToMyDevices(s);
  co_await handled;
  if (life.expired()) co_return;
  auto rejected = _sendToPeer(s, QStringLiteral("reject"), Json{{"reason", "declined"}});
  co_await rejected;
  if (life.expired()) co_return;
  // The reject has already informed the caller, so no hangup is sent as well.
  auto ended = _end(s, QStringLiteral("Звонок отклонён"), QStringLiteral("declined"));
  co_await ended;
}

// Ends the call in whatever way its phase needs: an incoming one is declined, and one already
// ended is left alone.
QCoro::Task<void> CallManager::hangup() {
  const std::weak_ptr<bool> life = _life;
  auto s = _current;
  if (!s || s->phase == CallPhase::ended) co_return;
  if (s->phase == CallPhase::incoming) {
    auto declined = decline();
    co_await declined;
    co_return;
  }
  // The outcome depends on whether the call was ever active: one dropped while still connecting
  // shows the finished text but is recorded as missed.
  auto ended = _end(s, s->phase == CallPhase::outgoing ? QStringLiteral("Звонок отменён") : QStringLiteral("Звонок завершён"),
                    s->activeSince ? QStringLiteral("ended") : QStringLiteral("missed"), true);
  co_await ended;
}

QCoro::Task<void> CallManager::reset() {
  const std::weak_ptr<bool> life = _life;
  auto s = _current;
  if (s && s->phase != CallPhase::ended) {
    auto done = s->phase == CallPhase::incoming ? decline() : hangup();
    co_await done;
    if (life.expired()) co_return;
  }
  // Waits for the call record even if the call had ended before. The coroutine that sends it holds
  // a plain ChatsModel pointer, so the client must stay until this is done.
  if (auto ending = _ending) {
    auto recorded = ending->wait();
    co_await recorded;
  }
}

void CallManager::setMinimized(bool value) {
  if (!_current || _current->minimized == value) return;
  _current->minimized = value;
  notify();
}

void CallManager::showDevices(bool value) {
  if (!_current || _current->devicesOpen == value) return;
  _current->devicesOpen = value;
  notify();
}

void CallManager::dispose() {
  _phaseTimer.stop();
  _ticker.stop();
  _lossTimer.stop();
  _recoverTimer.stop();
  _serviceTimer.stop();
  // A _playTone still waiting holds an older ticket and gives up, so no sound starts after this.
  ++_toneTicket;
  spawn(_tones->stop(), QStringLiteral("гудок"));
  // The destructor calls dispose as well; the flag keeps the renderers from being disposed twice.
  if (_renderersReady) {
    _renderersReady = false;
    _localRenderer->dispose();
    _remoteRenderer->dispose();
  }
}

// ---- becoming active and ending

void CallManager::_markActive(CallSessionPtr s) {
  // Runs on the first connection and again after each recovery. The part down to the phase check
  // resets the loss and recovery state each time, and the rest happens once per call.
  if (!_alive(s)) return;
  _recoverTimer.stop();
  _lossTimer.stop();
  // Without this a later failure would count as already armed and start no countdown.
  _lossArmed = false;
  // The reconnection line gives way to the line it covered, unless another took its place.
  if (s->notice == QStringLiteral("Связь восстанавливается…")) {
    s->notice = s->noticeUnderRecovery;
    notify();
  }
  s->noticeUnderRecovery.reset();
  if (s->phase == CallPhase::active) return;
  s->phase = CallPhase::active;
  s->activeSince = Clock::current().nowMs();
  _phaseTimer.stop();
  spawn(_stopTone(), QStringLiteral("гудок"));
  // The repeated notify keeps the displayed call time moving.
  _ticker.startRepeating(1000, [this] { notify(); });
  _sendMedia(s, true);
  _tuneVideo(s);
  _serviceTimer.startRepeating(kServiceMs, [this, s] { _serviceTick(s); });
  notify();
}

// Asks whether the audio service still runs and ends an active call if it has stopped.
void CallManager::_serviceTick(CallSessionPtr s) {
  if (!_alive(s)) {
    _serviceTimer.stop();
    return;
  }
  // The lambda captures nothing on purpose: captures live in the lambda object, which is gone when
  // this function returns, while parameters are kept in the coroutine frame.
  auto watch = [](CallManager* self, CallSessionPtr s, std::weak_ptr<bool> life) -> QCoro::Task<void> {
    auto asked = self->_audio.serviceRunning();
    const bool running = co_await asked;
    if (life.expired() || running || !self->_alive(s)) co_return;
    // Stopped before the wait on _end, so no further tick follows.
    self->_serviceTimer.stop();
    auto ended = self->_end(s, kServiceStopped, QStringLiteral("ended"), true);
    co_await ended;
  };
  spawn(watch(this, s, _life), QStringLiteral("звук"));
}

// Lets timer callbacks, which cannot wait, end a call.
void CallManager::_endLater(CallSessionPtr s, QString message, QString outcome, bool notifyPeer,
                            std::optional<QByteArray> tone) {
  spawn(_end(std::move(s), std::move(message), std::move(outcome), notifyPeer, std::move(tone)), QStringLiteral("звонок"));
}

QCoro::Task<void> CallManager::_end(CallSessionPtr s, QString message, QString outcome, bool notifyPeer,
                                    std::optional<QByteArray> tone) {
  const std::weak_ptr<bool> life = _life;
  // The phase becomes ended before the first wait below, so when two causes end the call together
  // the second returns here and only one record is written.
  if (!_alive(s)) co_return;
  // Read now, so the waits for tones, signals and media do not lengthen the recorded call.
  const qint64 durationMs = s->elapsedMs();
  auto ending = Completion::make();
  // reset waits on this object, which is completed once the record was sent or failed, or right
  // away when there is none to send.
  _ending = ending;
  // The caller keeps the record. A callee keeps it in its place when the connection was lost
  // and the caller is no longer on line: it cannot write its own then.
  const bool records = s->caller || (s->lost && !_peerOnline(*s));
  s->phase = CallPhase::ended;
  s->endMessage = message;
  s->minimized = false;
  _phaseTimer.stop();
  _ticker.stop();
  _lossTimer.stop();
  _lossArmed = false;
  _recoverTimer.stop();
  _serviceTimer.stop();
  auto stopped = _stopTone();
  co_await stopped;
  if (life.expired()) co_return;
  notify();
  // The hangup goes out before the media is closed.
  if (notifyPeer) {
    auto sent = _sendToPeer(s, QStringLiteral("hangup"));
    co_await sent;
    if (life.expired()) co_return;
  }
  auto closed = _closeMedia(s);
  co_await closed;
  if (life.expired()) co_return;
  // A closing tone only while this call is still the one shown: a newer call keeps its own.
  if (tone && s == _current) {
    auto played = _playTone(s, *tone, true, false);
    co_await played;
    if (life.expired()) co_return;
  }
  auto* chats = records && _client ? dynamic_cast<ChatsModel*>(_client->chats()) : nullptr;
  if (chats) {
    // Whole seconds, rounded down: 65400 ms is recorded as 65. Outcomes other than "ended" are
    // recorded with 0.
    const qint64 seconds = outcome == QLatin1String("ended") ? durationMs / 1000 : 0;
    // It has no captures for the same reason as the lambda in _serviceTick.
    auto record = [](ChatsModel* chats, qint64 chat, qint64 seconds, QString outcome, bool video, bool callee,
                     std::shared_ptr<Completion> ending) -> QCoro::Task<void> {
      try {
        auto sent = chats->sendCallRecord(chat, seconds, outcome, video, callee);
        co_await sent;
      } catch (const std::exception& e) {
        debugLog(QStringLiteral("запись о звонке"), errorText(e));
      }
      // Completed after a failed send too, or reset would wait for it in vain.
      ending->complete();
    };
    spawn(record(chats, s->chatId, seconds, outcome, s->video, !s->caller, ending), QStringLiteral("запись о звонке"));
  } else {
    ending->complete();
  }
  // How long the ended call stays visible: "Звонок завершён" has 15 characters and, without a
  // tone, stays 1200 ms.
  const qint64 hold = message.size() > 60 ? 6000 : tone ? 2200 : 1200;
  std::weak_ptr<CallSession> weak = s;
  Clock::current().schedule(hold, [this, weak, life] {
    // A new call may have begun during the hold; it must keep its place as current, its tone and
    // its wake lock.
    auto held = weak.lock();
    if (life.expired() || !held || held != _current) return;
    _current.reset();
    spawn(_stopTone(), QStringLiteral("гудок"));
    _wake(false);
    notify();
  });
}

// ---- tones, audio check, wake lock

QCoro::Task<void> CallManager::_stopTone() {
  const std::weak_ptr<bool> life = _life;
  // Raised before the stop, so a _playTone that is between its waits no longer starts its sound.
  ++_toneTicket;
  auto stopped = _tones->stop();
  co_await stopped;
}

QCoro::Task<void> CallManager::_playTone(CallSessionPtr s, QByteArray bytes, bool allowEnded, bool loop) {
  const std::weak_ptr<bool> life = _life;
  // Only the latest stop or play counts, and only in the phase it was asked in.
  const quint64 ticket = ++_toneTicket;
  const CallPhase phase = s->phase;
  // Asked again after each wait. If ringback took ticket 5 and a stop made it 6, the comparison
  // fails and the sound is not played.
  auto may = [&] {
    return !life.expired() && ticket == _toneTicket && s == _current && s->phase == phase &&
           (allowEnded || s->phase != CallPhase::ended);
  };
  auto stopped = _tones->stop();
  co_await stopped;
  if (life.expired() || !may()) co_return;
  // No tone is started while the audio service is down.
  auto asked = _audio.serviceRunning();
  const bool running = co_await asked;
  if (life.expired() || !running || !may()) co_return;
  _tones->play(bytes, kToneVolume, loop);
}

// Checks the given microphone, or the one from the preferences when none is given. The session is
// marked as checking only if this takes longer than kSlowMs, so a quick check does not flicker on
// screen.
QCoro::Task<AudioCheck> CallManager::_checkAudio(CallSessionPtr s, std::optional<QString> mic) {
  const std::weak_ptr<bool> life = _life;
  ClockTimer slow;
  slow.start(kSlowMs, [this, s] {
    if (!_alive(s)) return;
    s->checkingAudio = true;
    notify();
  });
  if (!mic && _client) mic = _client->prefs().callMicId();
  std::exception_ptr error;
  AudioCheck check;
  try {
    auto probe = _audio.check(mic);
    check = co_await probe;
    if (life.expired()) co_return {};
  } catch (...) {
    if (life.expired()) co_return {};
    // Kept until the slow timer is stopped and the checking mark removed, then thrown on;
    // otherwise the mark would stay after a failed check.
    error = std::current_exception();
  }
  slow.stop();
  if (s->checkingAudio) {
    s->checkingAudio = false;
    notify();
  }
  if (error) std::rethrow_exception(error);
  co_return check;
}

void CallManager::_wake(bool on) {
  if (_wakeLock) _wakeLock->set(on);
}

}  // namespace pelk
