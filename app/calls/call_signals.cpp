/*
 * Runs the signalling of a call in both directions. An arriving peer signal is filtered by kind,
 * queued on _inbound, parsed, checked for age and compared with the current session; an offer can
 * instead create that session and start the ringing. Outgoing signals pass through _outbound to
 * the client. The handlers are coroutines, so the engine, the client or the call can change during
 * a wait: they hold a weak copy of _life and test it before touching members again, and recheck
 * the call where its phase matters.
 */
#include "calls/call_manager.h"
#include "calls/tones.h"
#include "log.h"
#include "net/peer_signal.h"
#include "spawn.h"
#include "state/client.h"
#include "state/users_model.h"

namespace pelk {

namespace {

bool isCallKind(const QString& k) {
  static const QSet<QString> kinds{
      QStringLiteral("offer"),   QStringLiteral("answer"), QStringLiteral("ice"),   QStringLiteral("ringing"),
      QStringLiteral("reject"),  QStringLiteral("hangup"), QStringLiteral("handled"), QStringLiteral("media"),
      QStringLiteral("reoffer"), QStringLiteral("reanswer")};
  return kinds.contains(k);
}

// _sendNow passes this hint beside the payload. A missing or non-boolean "video" counts as a plain
// call, and kinds other than offer, reject, hangup and handled get no hint.
std::optional<QString> hintOf(const CallSignal& sig) {
  if (sig.kind == QLatin1String("offer")) {
    auto v = sig.data.find("video");
    return v != sig.data.end() && v->is_boolean() && v->get<bool>() ? QStringLiteral("video") : QStringLiteral("call");
  }
  if (sig.kind == QLatin1String("reject") || sig.kind == QLatin1String("hangup") || sig.kind == QLatin1String("handled")) {
    return QStringLiteral("end");
  }
  return std::nullopt;
}

// The ring sound of a stored name: the built-in rings, "melody" for any other.
const QByteArray& ringOf(const std::optional<QString>& name) {
  // An unset name equals none of these, so it also ends at the last return.
  if (name == QStringLiteral("classic")) return CallTones::classic();
  if (name == QStringLiteral("soft")) return CallTones::soft();
  if (name == QStringLiteral("digital")) return CallTones::digital();
  return CallTones::incoming();
}

}  // namespace

QCoro::Task<void> CallManager::_playRing(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  const std::optional<QString> choice = _client ? _client->prefs().ringSound() : std::nullopt;
  QByteArray bytes;
  if (_ring) {
    try {
      auto resolving = _ring(choice);
      bytes = co_await resolving;
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("мелодия звонка"), errorText(e));
    }
    // Resolving the sound may take a while; a call answered or ended meanwhile must not start
    // ringing.
    if (life.expired() || !_alive(s) || s->phase != CallPhase::incoming) co_return;
  }
  // With no resolver, a failed one or an empty result, bytes is empty and the built-in sound
  // plays.
  co_await _playTone(s, bytes.isEmpty() ? ringOf(choice) : bytes, false, true);
}

void CallManager::_onSignal(const PeerSignal& signal) {
  if (!isCallKind(signal.kind())) return;
  const qint64 chat = signal.chat, from = signal.peer, device = signal.device;
  const Json payload = signal.payload;
  // A queued job may get its turn after the engine is gone.
  auto job = [this, life = std::weak_ptr<bool>(_life), chat, from, device, payload]() -> QCoro::Task<void> {
    if (life.expired()) co_return;
    auto handled = _handle(chat, from, device, payload);
    co_await handled;
  };
  spawn(_inbound.run(std::move(job)), QStringLiteral("сигнал звонка"));
}

QCoro::Task<void> CallManager::_handle(qint64 chatId, qint64 from, qint64 device, Json payload) {
  const std::weak_ptr<bool> life = _life;
  CallSignal sig;
  try {
    sig = CallSignal::fromJson(payload);
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    debugLog(QStringLiteral("сигнал не открылся"), errorText(e));
    co_return;
  }
  // Age is judged when the job gets its turn, so time spent in the queue counts too.
  if (!sig.fresh(Clock::current().nowMs())) co_return;
  // This copy keeps the session alive across the waits below, even if _current is replaced.
  const CallSessionPtr s = _current;
  const qint64 own = _ownId();
  bool matches = false;
  // The call id and the chat must both agree. "handled" has to come from the user's own account,
  // the other kinds from the peer, and from the chosen device once there is one. A caller has none
  // until an answer is taken, so until then a signal from any device of the peer matches.
  if (s && s->callId == sig.call && s->chatId == chatId) {
    if (sig.kind == QLatin1String("handled")) {
      matches = from == own;
    } else {
      matches = from == s->peer.id && (!s->peerDevice || *s->peerDevice == device);
    }
  }
  const QString& k = sig.kind;
  if (k == QLatin1String("offer")) {
    if (from == own) co_return;
    auto offered = _onOffer(chatId, from, device, sig);
    co_await offered;
    if (life.expired()) co_return;
  } else if (k == QLatin1String("answer")) {
    if (!matches || !s->caller || s->phase != CallPhase::outgoing) co_return;
    // The device is chosen only by an answer that can be applied.
    auto sdp = sig.data.find("sdp");
    if (sdp == sig.data.end() || !sdp->is_string()) {
      debugLog(QStringLiteral("answer"), QStringLiteral("нет текста «sdp»"));
      co_return;
    }
    s->peerDevice = device;
    auto applied = _onAnswer(s, sig);
    co_await applied;
    if (life.expired()) co_return;
    // Candidates held for the answering device are applied after its answer; those of the peer's
    // other devices are dropped. Moving the list out first keeps the loop independent of the
    // session during the waits.
    auto early = std::move(s->earlyIce[device]);
    s->earlyIce.clear();
    for (auto& ice : early) {
      auto taken = _onIce(s, std::move(ice));
      co_await taken;
      if (life.expired()) co_return;
    }
  } else if (k == QLatin1String("ice")) {
    if (!matches) co_return;
    // Several devices of the peer may send candidates before one answers, so they are kept apart
    // by device. Past kMaxEarlyIce for a device, further ones are dropped.
    if (s->caller && !s->peerDevice) {
      auto& held = s->earlyIce[device];
      if (int(held.size()) < kMaxEarlyIce) held.push_back(std::move(sig));
      co_return;
    }
    auto taken = _onIce(s, std::move(sig));
    co_await taken;
    if (life.expired()) co_return;
  } else if (k == QLatin1String("ringing")) {
    // The first report is enough: a second device of the peer that starts ringing changes nothing.
    if (!matches || !s->caller || s->peerRinging) co_return;
    s->peerRinging = true;
    notify();
  } else if (k == QLatin1String("reject")) {
    if (!matches || !s->caller) co_return;
    // An absent or unknown reason reads as declined; "busy" is the one _replyBusy sends.
    const auto r = sig.data.find("reason");
    const QString reason = r != sig.data.end() && r->is_string() ? qs(r->get<std::string>()) : QString();
    QString message = QStringLiteral("Звонок отклонён"), outcome = QStringLiteral("declined");
    if (reason == QLatin1String("busy")) {
      message = QStringLiteral("Занято");
      outcome = QStringLiteral("busy");
    } else if (reason == QLatin1String("noaudio")) {
      message = QStringLiteral("У собеседника не работает звук");
      outcome = QStringLiteral("failed");
    }
    auto ended = _end(s, message, outcome, true, CallTones::busy());
    co_await ended;
    if (life.expired()) co_return;
  } else if (k == QLatin1String("hangup")) {
    if (!matches) co_return;
    // The outcome depends on activeSince, not on who began the call: a hangup before it is set
    // gives "missed", a later one gives "ended".
    const bool incoming = s->phase == CallPhase::incoming;
    auto ended = _end(s, incoming ? QStringLiteral("Пропущенный звонок") : QStringLiteral("Звонок завершён"),
                      s->activeSince ? QStringLiteral("ended") : QStringLiteral("missed"), false,
                      incoming ? std::nullopt : std::optional<QByteArray>(CallTones::busy()));
    co_await ended;
    if (life.expired()) co_return;
  } else if (k == QLatin1String("handled")) {
    // A device that has already taken the call is past the incoming phase, so this notice does not
    // end the call there.
    if (!matches || s->phase != CallPhase::incoming) co_return;
    auto ended = _end(s, QStringLiteral("Ответ на другом устройстве"), QStringLiteral("ended"));
    co_await ended;
    if (life.expired()) co_return;
  } else if (k == QLatin1String("reoffer")) {
    if (!matches || s->phase == CallPhase::ended) co_return;
    auto answered = _onReoffer(s, std::move(sig));
    co_await answered;
    if (life.expired()) co_return;
  } else if (k == QLatin1String("reanswer")) {
    if (!matches || s->phase == CallPhase::ended) co_return;
    auto applied = _onReanswer(s, std::move(sig));
    co_await applied;
    if (life.expired()) co_return;
  } else if (k == QLatin1String("media")) {
    if (!matches) co_return;
    _readPeerMedia(s, sig.data);
    notify();
  }
}

// Tells whether the chat is a direct one with this peer. An unknown chat causes one reload of the
// list and a second search; if it is still unknown, the answer is no.
QCoro::Task<bool> CallManager::_directWith(qint64 chatId, qint64 peer) {
  const std::weak_ptr<bool> life = _life;
  ChatsPort* chats = _client ? _client->chats() : nullptr;
  if (!chats) co_return false;
  auto find = [&]() -> std::optional<ChatDto> {
    for (auto& c : chats->chatList()) {
      if (c.id == chatId) return c;
    }
    return std::nullopt;
  };
  auto chat = find();
  if (!chat) {
    QPointer<PelkClient> client = _client;
    auto loading = chats->load();
    co_await loading;
    if (life.expired()) co_return {};
    // After the wait the client may be gone or hold another chat list, and then the old pointer
    // must not be used.
    if (!client || client->chats() != chats) co_return false;
    chat = find();
  }
  if (!chat || chat->kind != QLatin1String("direct")) co_return false;
  // A known peer decides alone; the member list is consulted only when the chat names no peer.
  if (chat->peer) co_return chat->peer->id == peer;
  co_return std::find(chat->memberIds.begin(), chat->memberIds.end(), peer) != chat->memberIds.end();
}

// A repeat of the current call's offer gets no reply.
QCoro::Task<void> CallManager::_replyBusy(qint64 chatId, qint64 from, QString callId) {
  const std::weak_ptr<bool> life = _life;
  if (_current && _current->callId == callId) co_return;
  // The busy reply is best effort: a failure is swallowed here and does not reach _onOffer.
  try {
    auto sent = _sendSignal(chatId, from, CallSignal::make(QStringLiteral("reject"), callId, Json{{"reason", "busy"}}));
    co_await sent;
    if (life.expired()) co_return;
  } catch (...) {
    if (life.expired()) co_return;
  }
}

// Turns an offer into a ringing session. The chat check comes before the busy reply, so an offer
// from a group chat gets no reply at all.
QCoro::Task<void> CallManager::_onOffer(qint64 chatId, qint64 from, qint64 device, CallSignal sig) {
  const std::weak_ptr<bool> life = _life;
  // Calls come only in the direct chat with their sender.
  auto direct = _directWith(chatId, from);
  const bool isDirect = co_await direct;
  if (life.expired()) co_return;
  if (!isDirect) {
    debugLog(QStringLiteral("звонок"), QStringLiteral("предложение не из личного чата с отправителем"));
    co_return;
  }
  if (inCall()) {
    auto busy = _replyBusy(chatId, from, sig.call);
    co_await busy;
    co_return;
  }
  auto sdp = sig.data.find("sdp");
  // Checked after the busy test, so during a call even an offer without a description is told
  // busy.
  if (sdp == sig.data.end() || !sdp->is_string() || !_client) co_return;
  QPointer<PelkClient> client = _client;
  auto looked = _client->users().get(from);
  const auto user = co_await looked;
  if (life.expired() || !user || client != _client) co_return;
  // The user lookup waits, so another call may have begun since the first check. From here to the
  // assignment of _current the accepting path must not wait, or that call could be overwritten.
  if (inCall()) {
    auto busy = _replyBusy(chatId, from, sig.call);
    co_await busy;
    co_return;
  }
  auto v = sig.data.find("video");
  const bool video = v != sig.data.end() && v->is_boolean() && v->get<bool>();
  auto s = std::make_shared<CallSession>(chatId, sig.call, false, *user, video);
  s->remoteOffer = qs(sdp->get<std::string>());
  // Later signals of this call, except "handled", now match only from the device that sent the
  // offer.
  s->peerDevice = device;
  _readPeerMedia(s, sig.data);
  _current = s;
  _handledHere(s, false);
  _wake(true);
  notify();
  s->audioCheck = SharedOp<AudioCheck>::start(_checkAudio(s));
  // Spawned and not awaited, so the "ringing" signal does not wait for the sound to finish.
  spawn(_playRing(s), QStringLiteral("гудок"));
  auto ringing = _sendToPeer(s, QStringLiteral("ringing"));
  co_await ringing;
  // Sending may outlast the ringing; a call already answered or ended must not get a ring timeout.
  if (life.expired() || !_alive(s) || s->phase != CallPhase::incoming) co_return;
  _phaseTimer.start(kRingMs, [this, s] {
    if (_alive(s) && s->phase == CallPhase::incoming) {
      _endLater(s, QStringLiteral("Пропущенный звонок"), QStringLiteral("missed"));
    }
  });
}

// ---- sending

QCoro::Task<void> CallManager::_sendSignal(qint64 chatId, qint64 userId, CallSignal sig, std::optional<qint64> device) {
  const std::weak_ptr<bool> life = _life;
  auto send = [this, life, chatId, userId, sig, device]() -> QCoro::Task<void> {
    // The engine may go while the job waits in the queue, so the job makes its own check before
    // using members.
    if (life.expired()) co_return;
    auto sent = _sendNow(chatId, userId, sig, device);
    co_await sent;
  };
  auto job = _outbound.run(std::move(send));
  co_await job;
}

QCoro::Task<void> CallManager::_sendNow(qint64 chatId, qint64 userId, CallSignal sig, std::optional<qint64> device) {
  const std::weak_ptr<bool> life = _life;
  if (!_client) throw StateError(QStringLiteral("Нет соединения с сервером"));
  const bool own = userId == _ownId();
  auto sending = _client->sendSignal(chatId, userId, sig.toJson(), device, hintOf(sig));
  const bool sealed = co_await sending;
  if (life.expired()) co_return;
  // When nothing was sealed for the peer, no device there can answer, which is an error. For the
  // user's own account the same result is accepted, as there may be no other device to tell.
  if (!sealed && !own) {
    throw ApiError(404, QStringLiteral("not_found"), QStringLiteral("У собеседника нет устройства, где можно ответить"));
  }
}

// Failures are logged and not thrown, so _onOffer still arms its ring timeout when "ringing"
// cannot be sent.
QCoro::Task<void> CallManager::_sendToPeer(CallSessionPtr s, QString kind, Json data) {
  const std::weak_ptr<bool> life = _life;
  // A hangup is not narrowed to the chosen device; other kinds go to that device once it is known.
  const std::optional<qint64> device = kind == QLatin1String("hangup") ? std::nullopt : s->peerDevice;
  try {
    auto sent = _sendSignal(s->chatId, s->peer.id, CallSignal::make(kind, s->callId, std::move(data)), device);
    co_await sent;
    if (life.expired()) co_return;
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    debugLog(QStringLiteral("сигнал ") + kind + QStringLiteral(" не ушёл"), errorText(e));
  }
}

// Sends "handled" to the user's own account, where _handle ends the same call on a device that
// still shows it as incoming. Errors are swallowed, so the caller cannot tell whether it went out.
QCoro::Task<void> CallManager::_sendToMyDevices(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  try {
    auto sent = _sendSignal(s->chatId, _ownId(), CallSignal::make(QStringLiteral("handled"), s->callId));
    co_await sent;
    if (life.expired()) co_return;
  } catch (...) {
    if (life.expired()) co_return;
  }
}

}  // namespace pelk
