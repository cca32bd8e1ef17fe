/*
 * Sets up the peer connection of a call, exchanges offers, answers and ICE candidates with the
 * other side, and tries to restore a connection that drops. Local candidates wait in the session
 * until the description they belong to has been sent, and remote ones wait until the remote
 * description is applied. Connection state changes drive the shared loss, recovery and phase
 * timers, which either lead to an ICE restart by the caller or end the call. The methods are
 * coroutines that may resume after the manager is destroyed, so they hold a weak copy of _life and
 * test it after a wait before touching members.
 */
#include <QRegularExpression>

#include "calls/call_manager.h"
#include "calls/call_quality.h"
#include "log.h"
#include "net/api.h"
#include "awaitables.h"
#include "spawn.h"
#include "state/client.h"

namespace pelk {

namespace {

// The text doubles as a marker: _recoverConnection compares the notice with it, and _markActive
// compares with the same literal, so the two must stay identical or the line would not be taken
// down.
const QString kRecovering = QStringLiteral("Связь восстанавливается…");

// Builds the text by which repeated candidates are recognised. A missing field and a null one read
// the same: candidate "x" with sdpMLineIndex 0 and no sdpMid gives "x|null|0".
QString keyOf(const Json& c) {
  auto part = [&](const char* key) -> QString {
    auto it = c.find(key);
    if (it == c.end() || it->is_null()) return QStringLiteral("null");
    if (it->is_string()) return qs(it->get<std::string>());
    return qs(it->dump());
  };
  return part("candidate") + QLatin1Char('|') + part("sdpMid") + QLatin1Char('|') + part("sdpMLineIndex");
}

// The three keys are always written, with null for an absent value.
Json candidateJson(const rtc::Candidate& c) {
  Json out = Json::object();
  out["candidate"] = c.candidate ? Json(ss(*c.candidate)) : Json(nullptr);
  out["sdpMid"] = c.sdpMid ? Json(ss(*c.sdpMid)) : Json(nullptr);
  out["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
  return out;
}

// Gives nothing when the field is missing or is not text; the handlers below then drop the signal.
std::optional<QString> sdpOf(const CallSignal& sig) {
  auto it = sig.data.find("sdp");
  if (it == sig.data.end() || !it->is_string()) return std::nullopt;
  return qs(it->get<std::string>());
}

// A new ICE generation: the peer's old candidates may come again and are taken.
void newIceGeneration(CallSession& s) {
  // New candidates queue again from here until _openIce, so they cannot overtake the description
  // that starts their generation.
  s.iceOpen = false;
  s.localIce.clear();
  s.pendingLocalIce.clear();
  s.seenIce.clear();
}

}  // namespace

// Makes the answer and applies it locally. The remote offer must be set before, since the
// transceivers adopted here come from it, and the senders get their tracks before createAnswer so
// the answer describes what is sent. The result is empty when the manager is gone, so callers test
// _life before using it.
QCoro::Task<QString> CallManager::_localAnswer(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  auto pc = s->pc;
  _adoptTransceivers(s);
  auto synced = _syncSenders(s);
  co_await synced;
  if (life.expired()) co_return {};
  auto answering = pc->createAnswer();
  const rtc::Description answer = co_await answering;
  if (life.expired()) co_return {};
  auto setting = pc->setLocalDescription(answer);
  co_await setting;
  if (life.expired()) co_return {};
  co_return answer.sdp;
}

// Counts the audio and video sections in which the offering side sends. An offer with sendrecv
// audio, recvonly video and a data section gives 1. A section without a direction line counts too,
// as SDP takes it for sendrecv.
int CallManager::sentTracks(const QString& sdp) {
  // The lookahead leaves "m=" at the head of each part, which the prefix tests rely on. Part 0 is
  // the session header, so the loop starts at 1.
  static const QRegularExpression split(QStringLiteral("\r?\n(?=m=)"));
  const QStringList parts = sdp.split(split);
  int n = 0;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString& p = parts[i];
    if (!p.startsWith(QLatin1String("m=audio")) && !p.startsWith(QLatin1String("m=video"))) continue;
    if (p.contains(QLatin1String("a=recvonly")) || p.contains(QLatin1String("a=inactive"))) continue;
    ++n;
  }
  return n;
}

// Asks the server for the ICE server list. An error caught here is logged and gives an empty
// array, so the call is still tried with no servers listed.
QCoro::Task<Json> CallManager::_iceServers() {
  const std::weak_ptr<bool> life = _life;
  try {
    Api* api = _client ? _client->apiOrNull() : nullptr;
    if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto asked = api->get(QStringLiteral("/api/calls/turn"));
    const J reply = co_await asked;
    if (life.expired()) co_return {};
    auto it = reply.map().find("iceServers");
    if (it == reply.map().end() || !it->is_array()) throw FormatError(QStringLiteral("нет списка iceServers"));
    // One entry of the wrong type discards the whole list rather than passing a partly usable one
    // to the stack.
    for (const auto& server : *it) {
      if (!server.is_object()) throw FormatError(QStringLiteral("сервер ICE не объект"));
    }
    co_return *it;
  } catch (const std::exception& e) {
    if (life.expired()) co_return {};
    debugLog(QStringLiteral("TURN"), errorText(e));
  }
  co_return Json::array();
}

// Creates the connection, stores it in the session and binds its callbacks. The result is null
// when the manager is gone or the call ended during the waits, and callers must stop then.
QCoro::Task<rtc::PeerConnectionPtr> CallManager::_createPc(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  auto listed = _iceServers();
  Json servers = co_await listed;
  if (life.expired()) co_return {};
  Json config{{"iceServers", servers}, {"sdpSemantics", "unified-plan"}, {"bundlePolicy", "max-bundle"}};
  auto making = _stack->createPeerConnection(config);
  rtc::PeerConnectionPtr pc = co_await making;
  if (life.expired()) co_return {};
  // The session does not know this connection yet, so nothing that tidies up the session could
  // close it.
  if (!_alive(s)) {
    pc->close();
    co_return rtc::PeerConnectionPtr{};
  }
  s->pc = pc;
  // The session owns the connection and the connection owns these callbacks; a strong pointer in
  // them would form a cycle that keeps both alive.
  std::weak_ptr<CallSession> weak = s;
  std::weak_ptr<rtc::PeerConnection> weakPc = pc;
  // Gives the session only while the manager exists, the call is alive and this is still its
  // connection. Late events from a replaced or closed connection thus end here.
  auto current = [this, life, weak, weakPc]() -> CallSessionPtr {
    auto s = weak.lock();
    if (life.expired() || !s || !_alive(s) || s->pc != weakPc.lock()) return nullptr;
    return s;
  };
  pc->onIceCandidate = [this, current](rtc::Candidate c) {
    auto s = current();
    if (!s || !c.candidate || c.candidate->isEmpty()) return;
    // The full list is kept besides the queue because _onAnswer sends it again once the answering
    // device is known.
    s->localIce.push_back(c);
    if (s->iceOpen) {
      _sendIce(s, c);
    } else {
      s->pendingLocalIce.push_back(c);
    }
  };
  pc->onTrack = [this, current](rtc::TrackEvent e) {
    auto s = current();
    if (s) spawn(_showRemote(s, std::move(e)), QStringLiteral("дорожка"));
  };
  pc->onConnectionState = [this, current](rtc::PcState state) {
    if (auto s = current()) _onConnection(s, state);
  };
  // ICE may report a connection before or after the overall state does. Whichever comes first
  // makes the call active, and _markActive tolerates the second report.
  pc->onIceConnectionState = [this, current](rtc::IceState state) {
    auto s = current();
    if (!s || (state != rtc::IceState::connected && state != rtc::IceState::completed)) return;
    _lossTimer.stop();
    _markActive(s);
  };
  co_return pc;
}

// The caller's side: both kinds are added even for a call without video, so the offer has a
// section for each and both senders exist before _syncSenders uses them.
void CallManager::_reserve(const CallSessionPtr& s) {
  auto audio = s->pc->addTransceiver(QStringLiteral("audio"), QStringLiteral("sendrecv"), s->localStream);
  auto video = s->pc->addTransceiver(QStringLiteral("video"), QStringLiteral("sendrecv"), s->localStream);
  s->audioSender = audio->sender();
  s->videoSender = video->sender();
}

// The answering side's counterpart of _reserve: it takes its senders from the transceivers the
// remote offer made. The first of each kind is used and a sender already held is kept, so running
// it again on a later offer changes nothing for that kind.
void CallManager::_adoptTransceivers(const CallSessionPtr& s) {
  for (const auto& t : s->pc->transceivers()) {
    const QString kind = t->receiverKind();
    const bool audio = kind == QLatin1String("audio");
    if (!audio && kind != QLatin1String("video")) continue;
    if (audio ? bool(s->audioSender) : bool(s->videoSender)) continue;
    try {
      // A transceiver made by a remote offer starts as recvonly, and the answer would then promise
      // no media from this side. A failure here does not stop the sender from being adopted.
      t->setDirection(QStringLiteral("sendrecv"));
    } catch (...) {
    }
    try {
      t->sender()->setStreams(s->localStream);
    } catch (...) {
    }
    (audio ? s->audioSender : s->videoSender) = t->sender();
  }
}

QCoro::Task<void> CallManager::_syncSenders(CallSessionPtr s) {
  s->sendersReady = true;
  if (s->audioTrack) _sendTrack(s->audioSender, s->audioTrack);
  // The camera track is held back during screen sharing, since both would need the one video
  // sender.
  if (s->videoTrack && !s->sharingScreen) _sendTrack(s->videoSender, s->videoTrack);
  _tuneVideo(s);
  co_return;
}

// Polls every 20 ms until n remote tracks have come. Running out of time is no error: it just
// returns and negotiation goes on. With n at 0 it does not wait at all.
QCoro::Task<void> CallManager::_remoteTracksIn(CallSessionPtr s, int n) {
  const std::weak_ptr<bool> life = _life;
  const qint64 deadline = Clock::current().nowMs() + kTrackWaitMs;
  while (s->remoteTracks < n && s == _current && s->phase != CallPhase::ended && Clock::current().nowMs() < deadline) {
    co_await sleepFor(20);
    if (life.expired()) co_return;
  }
}

// Applies the stored offer and returns the answer text without sending it; _accept does that.
// Nothing is returned when the call ended during one of the waits.
QCoro::Task<std::optional<QString>> CallManager::_answerOffer(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  auto pc = s->pc;
  const QString offer = s->remoteOffer.value_or(QString());
  auto applying = pc->setRemoteDescription({QStringLiteral("offer"), CallQuality::withVideoBitrate(offer)});
  co_await applying;
  if (life.expired()) co_return {};
  // Set before the flush, so a candidate that arrives while the queue is being worked off goes
  // straight to the connection and not into a queue already taken.
  s->remoteSet = true;
  auto flushed = _flushRemoteIce(s);
  co_await flushed;
  if (life.expired()) co_return {};
  auto tracks = _remoteTracksIn(s, sentTracks(offer));
  co_await tracks;
  if (life.expired()) co_return {};
  if (!_alive(s)) co_return std::nullopt;
  auto answering = _localAnswer(s);
  const QString answer = co_await answering;
  if (life.expired()) co_return {};
  if (!_alive(s)) co_return std::nullopt;
  co_return answer;
}

QCoro::Task<void> CallManager::_onAnswer(CallSessionPtr s, CallSignal sig) {
  const std::weak_ptr<bool> life = _life;
  const auto sdp = sdpOf(sig);
  if (!sdp || !s->pc) co_return;
  // Changed before the first wait: the ring timeout acts only on an outgoing call, so it can no
  // longer end this one.
  s->phase = CallPhase::connecting;
  _readPeerMedia(s, sig.data);
  _phaseTimer.stop();
  auto stopped = _stopTone();
  co_await stopped;
  if (life.expired()) co_return;
  notify();
  // co_await is not allowed inside a catch block, so the handler just sets this flag and _end runs
  // after it.
  bool failed = false;
  try {
    auto applying = s->pc->setRemoteDescription({QStringLiteral("answer"), CallQuality::withVideoBitrate(*sdp)});
    co_await applying;
    if (life.expired()) co_return;
    s->remoteSet = true;
    auto flushed = _flushRemoteIce(s);
    co_await flushed;
    if (life.expired()) co_return;
    if (_alive(s)) {
      // Earlier candidates went to every device, perhaps before this one had the call.
      for (const auto& c : s->localIce) _sendIce(s, c);
      _sendMedia(s, true);
      _watchConnecting(s);
    }
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    debugLog(QStringLiteral("answer"), errorText(e));
    failed = true;
  }
  if (failed) {
    auto ended = _end(s, QStringLiteral("Не удалось соединиться"), QStringLiteral("failed"), true);
    co_await ended;
    if (life.expired()) co_return;
  }
}

// Takes one candidate from the peer, drops it if its key was seen, and either adds it to the
// connection or queues it. The caller repeats its candidates after the answer, so duplicates are
// normal here.
QCoro::Task<void> CallManager::_onIce(CallSessionPtr s, CallSignal sig) {
  const std::weak_ptr<bool> life = _life;
  auto cIt = sig.data.find("c");
  if (cIt == sig.data.end() || !cIt->is_object()) co_return;
  const Json& c = *cIt;
  const QString key = keyOf(c);
  if (s->seenIce.contains(key)) co_return;
  s->seenIce.insert(key);
  // Absent and null both give nothing, but a value of another type throws a FormatError that
  // leaves this method, as the try block starts further down.
  auto text = [&](const char* k) -> std::optional<QString> {
    auto it = c.find(k);
    if (it == c.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw FormatError(QStringLiteral("«%1» не текст").arg(QLatin1String(k)));
    return qs(it->get<std::string>());
  };
  rtc::Candidate cand;
  cand.candidate = text("candidate");
  cand.sdpMid = text("sdpMid");
  if (auto it = c.find("sdpMLineIndex"); it != c.end() && !it->is_null()) {
    if (!it->is_number()) throw FormatError(QStringLiteral("«sdpMLineIndex» не число"));
    cand.sdpMLineIndex = qint64(it->get<double>());
  }
  // While the call still rings there is no connection, and a connection does not take candidates
  // before its remote description.
  if (!s->pc || !s->remoteSet) {
    // How many come before that is up to the peer, so the queue has a cap and candidates beyond it
    // are dropped.
    if (int(s->pendingRemoteIce.size()) >= kMaxPendingIce) {
      debugLog(QStringLiteral("ICE"), QStringLiteral("очередь кандидатов полна, кандидат отброшен"));
      co_return;
    }
    s->pendingRemoteIce.push_back(std::move(cand));
    co_return;
  }
  try {
    auto adding = s->pc->addCandidate(std::move(cand));
    co_await adding;
    if (life.expired()) co_return;
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    // A candidate that cannot be added is just logged, since another one may still connect the
    // call.
    debugLog(QStringLiteral("ICE"), errorText(e));
  }
}

// Call this after the offer or answer has been sent, so the peer knows the description first. The
// flag goes up before the queue is taken, and a second call finds the queue empty.
void CallManager::_openIce(const CallSessionPtr& s) {
  s->iceOpen = true;
  auto held = std::exchange(s->pendingLocalIce, {});
  for (const auto& c : held) _sendIce(s, c);
}

void CallManager::_sendIce(const CallSessionPtr& s, const rtc::Candidate& c) {
  spawn(_sendToPeer(s, QStringLiteral("ice"), Json{{"c", candidateJson(c)}}), QStringLiteral("ICE"));
}

// Takes the whole queue at once and adds its entries in order. Errors are caught per candidate, so
// one refused entry does not hold up the rest.
QCoro::Task<void> CallManager::_flushRemoteIce(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  auto held = std::exchange(s->pendingRemoteIce, {});
  auto pc = s->pc;
  for (auto& c : held) {
    try {
      auto adding = pc->addCandidate(std::move(c));
      co_await adding;
      if (life.expired()) co_return;
    } catch (...) {
      if (life.expired()) co_return;
    }
  }
}

// Arms two limits for a call that is connecting: a recovery attempt after kRecoverConnectingMs and
// the end of the call after kConnectMs.
void CallManager::_watchConnecting(const CallSessionPtr& s) {
  // ICE may have connected while the caller of this method awaited its signals; arming the timers
  // then would start a recovery on a working call.
  if (s->phase == CallPhase::active) return;
  _phaseTimer.stop();
  _recoverTimer.stop();
  _recoverTimer.start(kRecoverConnectingMs, [this, s] { spawn(_recoverConnection(s), QStringLiteral("восстановление")); });
  _phaseTimer.start(kConnectMs, [this, s] {
    if (_alive(s) && s->phase == CallPhase::connecting) {
      _endLater(s, QStringLiteral("Не удалось соединиться"), QStringLiteral("failed"), true);
    }
  });
}

// Starts the countdown after which a call without a connection ends. Message and outcome are fixed
// now, not when it fires.
void CallManager::_armLoss(const CallSessionPtr& s, QString message, QString outcome) {
  _lossArmed = true;
  _lossTimer.start(kLossMs, [this, s, message, outcome] {
    if (!_alive(s)) return;
    // Lets _end on the callee's side write the call record if the caller is off line.
    s->lost = true;
    _endLater(s, message, outcome, true);
  });
}

void CallManager::_onConnection(const CallSessionPtr& s, rtc::PcState state) {
  if (!_alive(s)) return;
  switch (state) {
    case rtc::PcState::disconnected:
      _lossTimer.stop();
      _armLoss(s, QStringLiteral("Связь потеряна"), QStringLiteral("ended"));
      _recoverTimer.stop();
      // A disconnected state can pass by itself, so the restart is delayed here, while a failed
      // one below starts it at once.
      _recoverTimer.start(kRecoverDisconnectedMs, [this, s] { spawn(_recoverConnection(s), QStringLiteral("восстановление")); });
      break;
    case rtc::PcState::failed:
      spawn(_recoverConnection(s), QStringLiteral("восстановление"));
      // A countdown begun by an earlier disconnect keeps running; starting it again would give the
      // call more time with each failure.
      if (!_lossArmed) {
        _armLoss(s, QStringLiteral("Не удалось соединиться"),
                 s->activeSince ? QStringLiteral("ended") : QStringLiteral("failed"));
      }
      break;
    case rtc::PcState::connected:
      _lossTimer.stop();
      _recoverTimer.stop();
      _markActive(s);
      break;
    default:
      break;
  }
}

// Restores the connection with an ICE restart. Only the caller does it, so the two sides do not
// both offer, and not before the peer has answered or while another negotiation runs. Attempts are
// counted over the session, up to kMaxRestarts.
QCoro::Task<void> CallManager::_recoverConnection(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  if (!_alive(s) || !s->caller || s->phase == CallPhase::outgoing || s->recovering || s->negotiation ||
      s->iceRestarts >= kMaxRestarts) {
    co_return;
  }
  ++s->iceRestarts;
  s->recovering = true;
  // A device line ("Камера не найдена…") is still true after the reconnection.
  if (s->notice != kRecovering) s->noticeUnderRecovery = s->notice;
  s->notice = kRecovering;
  notify();
  // A failed attempt is swallowed, as the loss and connecting timers decide when to give up. The
  // notice stays until _markActive takes it down.
  try {
    auto renegotiated = _renegotiate(s, true);
    co_await renegotiated;
    if (life.expired()) co_return;
  } catch (...) {
    if (life.expired()) co_return;
  }
  s->recovering = false;
}

// Sends a new offer and waits for the reanswer. s->negotiation serves as a lock: while it is set,
// a second call returns without doing anything.
QCoro::Task<void> CallManager::_renegotiate(CallSessionPtr s, bool restart) {
  const std::weak_ptr<bool> life = _life;
  auto pc = s->pc;
  if (!pc || s->negotiation) co_return;
  auto completer = std::make_shared<Completer>();
  s->negotiation = completer;
  if (restart) newIceGeneration(*s);
  std::exception_ptr error;
  try {
    auto offering = pc->createOffer(restart);
    const rtc::Description offer = co_await offering;
    if (life.expired()) co_return;
    auto setting = pc->setLocalDescription(offer);
    co_await setting;
    if (life.expired()) co_return;
    if (_alive(s)) {
      Json data{{"sdp", ss(offer.sdp)}};
      if (restart) data["iceRestart"] = true;
      auto sent = _sendToPeer(s, QStringLiteral("reoffer"), data);
      co_await sent;
      if (life.expired()) co_return;
      _openIce(s);
      // The reanswer can arrive while the send is still awaited; the completer is then done and
      // there is nothing to wait for.
      if (!completer->completed) {
        auto answered = completer->wake.wait(kRenegotiateMs);
        co_await answered;
        if (life.expired()) co_return;
      }
    }
  } catch (...) {
    if (life.expired()) co_return;
    error = std::current_exception();
  }
  // The slot is freed before the error goes on, or later negotiations would be refused. The
  // comparison spares a completer that belongs to another run.
  if (s->negotiation == completer) s->negotiation.reset();
  if (error) std::rethrow_exception(error);
}

// Answers an offer made during the call. If both sides offered at once, the caller ignores the
// peer's offer, while the callee withdraws its own, answers, and offers again afterwards.
QCoro::Task<void> CallManager::_onReoffer(CallSessionPtr s, CallSignal sig) {
  const std::weak_ptr<bool> life = _life;
  const auto sdp = sdpOf(sig);
  if (!s->pc || !sdp) co_return;
  auto pc = s->pc;
  try {
    if (pc->signalingState() == rtc::SignalingState::haveLocalOffer) {
      // Both sides offered at once: the caller's offer wins.
      if (s->caller) co_return;
      auto rolled = pc->setLocalDescription({QStringLiteral("rollback"), QString()});
      co_await rolled;
      if (life.expired()) co_return;
      // Wakes the _renegotiate whose offer was withdrawn so it can free the slot; the retry
      // spawned at the end would return at once while that is held.
      if (s->negotiation && !s->negotiation->completed) s->negotiation->complete();
      s->renegotiateAfter = true;
    }
    // Taken before the offer is applied, as applying it may add tracks. With 2 so far, the wait
    // below is for a third; an ICE restart skips it, since it changes the route and not the
    // tracks.
    const int before = s->remoteTracks;
    auto restart = sig.data.find("iceRestart");
    const bool iceRestart = restart != sig.data.end() && restart->is_boolean() && restart->get<bool>();
    if (iceRestart) newIceGeneration(*s);
    auto applying = pc->setRemoteDescription({QStringLiteral("offer"), CallQuality::withVideoBitrate(*sdp)});
    co_await applying;
    if (life.expired()) co_return;
    if (!iceRestart) {
      auto tracks = _remoteTracksIn(s, before + 1);
      co_await tracks;
      if (life.expired()) co_return;
    }
    QString answer;
    // Without a local stream there is nothing to attach to the senders, so the answer is made
    // directly.
    if (s->localStream) {
      auto answering = _localAnswer(s);
      answer = co_await answering;
      if (life.expired()) co_return;
    } else {
      auto answering = pc->createAnswer();
      const rtc::Description made = co_await answering;
      if (life.expired()) co_return;
      auto setting = pc->setLocalDescription(made);
      co_await setting;
      if (life.expired()) co_return;
      answer = made.sdp;
    }
    auto sent = _sendToPeer(s, QStringLiteral("reanswer"), Json{{"sdp", ss(answer)}});
    co_await sent;
    if (life.expired()) co_return;
    _openIce(s);
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    debugLog(QStringLiteral("reoffer"), errorText(e));
  }
  // Reached after an error too, so the withdrawn offer is still made again.
  if (s->renegotiateAfter) {
    s->renegotiateAfter = false;
    spawn(_renegotiate(s), QStringLiteral("согласование"));
  }
}

QCoro::Task<void> CallManager::_onReanswer(CallSessionPtr s, CallSignal sig) {
  const std::weak_ptr<bool> life = _life;
  const auto sdp = sdpOf(sig);
  if (!s->pc || !sdp) co_return;
  try {
    auto applying = s->pc->setRemoteDescription({QStringLiteral("answer"), CallQuality::withVideoBitrate(*sdp)});
    co_await applying;
    if (life.expired()) co_return;
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    debugLog(QStringLiteral("reanswer"), errorText(e));
  }
  // Completed even if the description was refused, so _renegotiate does not sit out its full time
  // limit. A reanswer that comes late finds no negotiation and wakes nobody.
  if (s->negotiation && !s->negotiation->completed) s->negotiation->complete();
}

}  // namespace pelk
