/*
 * Opens, switches and releases the microphone, camera and screen capture of a call, announces
 * their state to the peer, and shows the peer's tracks. A device opening runs from _chosenDevices,
 * which settles the ids, through _getMedia, which captures, to _adopt, which passes the tracks to
 * _setMic and _setCam; those update the session, its senders and the announced state. The engine
 * can be destroyed during a wait, so coroutines keep a weak copy of _life and test it before
 * touching members again. The session stays valid through its shared pointer, but _alive must
 * still tell whether it is the running call. The micStarting, camStarting and screenStarting flags
 * make a switch that would open the same device again return early.
 */
#include "calls/call_manager.h"
#include "calls/media_permission_native.h"
#include "log.h"
#include "awaitables.h"
#include "spawn.h"
#include "state/client.h"

namespace pelk {

namespace {

const QString kMicMissing = QStringLiteral("Выбранный микрофон не подключён — взят обычный");
const QString kCamMissing = QStringLiteral("Выбранная камера не подключена — взята обычная");
const QString kNoCamera = QStringLiteral("Камера не найдена — звонок без видео");
// The camera notices end with exactly this suffix, and withoutVideo cuts it off by comparison, so
// a new wording has to go into all of them together.
const QString kWithoutVideo = QStringLiteral(" — звонок без видео");
// The limit for one capture attempt. micText tells the user that the microphone did not answer for
// a minute, so the text and this value must change together.
constexpr qint64 kCaptureMs = 60000;
constexpr qint64 kListMs = 5000;

// Errors are told apart by their text, in any letter case: "NotAllowedError" matches through
// "notallowed". _getMedia uses this to skip its second attempt, and startScreen to stay silent.
bool denied(const QString& error) {
  const QString e = error.toLower();
  return e.contains(QLatin1String("notallowed")) || e.contains(QLatin1String("permission")) ||
         e.contains(QLatin1String("denied"));
}

// The first match wins: a timeout is known by its type, and a refusal is tested before a missing
// or busy device. Text that fits none of them gets the general line.
QString micText(const std::exception& err) {
  if (dynamic_cast<const TimeoutError*>(&err)) return QStringLiteral("Микрофон не ответил за минуту");
  const QString raw = errorText(err);
  const QString e = raw.toLower();
  if (denied(raw)) return QStringLiteral("Нет доступа к микрофону");
  if (e.contains(QLatin1String("notfound")) || e.contains(QLatin1String("not found")) || e.contains(QLatin1String("no device"))) {
    return QStringLiteral("Микрофон не найден");
  }
  if (e.contains(QLatin1String("notreadable")) || e.contains(QLatin1String("could not start"))) {
    return QStringLiteral("Микрофон занят другой программой");
  }
  return QStringLiteral("Микрофон не включился");
}

QString cameraNotice(const std::exception& err) {
  const QString raw = errorText(err);
  const QString e = raw.toLower();
  if (denied(raw)) return QStringLiteral("Нет доступа к камере — звонок без видео");
  if (e.contains(QLatin1String("notfound")) || e.contains(QLatin1String("not found"))) return kNoCamera;
  return QStringLiteral("Камера занята другой программой — звонок без видео");
}

// For a camera switched during the call, where the part about a call without video does not fit:
// "Нет доступа к камере — звонок без видео" becomes "Нет доступа к камере". Text without the
// suffix comes back unchanged.
QString withoutVideo(QString text) {
  if (text.endsWith(kWithoutVideo)) text.chop(kWithoutVideo.size());
  return text;
}

Json captureRequest(bool audio, bool video, const std::optional<QString>& camId, const std::optional<QString>& micId) {
  Json req = Json::object();
  if (audio) {
    Json a{{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}};
    if (micId) a["optional"] = Json::array({Json{{"sourceId", ss(*micId)}}});
    req["audio"] = a;
  } else {
    req["audio"] = false;
  }
  if (video) {
    Json v = Json::object();
    if (camId) {
      v["optional"] = Json::array({Json{{"sourceId", ss(*camId)}}});
    } else {
      // The facing is asked for only when no camera is named, so it cannot contradict a chosen id.
      v["facingMode"] = "user";
    }
    // The sizes and the rate are "ideal" values, which a capture may miss: a camera without
    // 1920x1080 still opens in a mode it has.
    v["width"] = Json{{"ideal", 1920}};
    v["height"] = Json{{"ideal", 1080}};
    v["frameRate"] = Json{{"ideal", 30}};
    req["video"] = v;
  } else {
    req["video"] = false;
  }
  return req;
}

// Whether the session's own devices can change: it neither ended nor still rings.
bool devicesChange(const CallSessionPtr& s) {
  return s && s->phase != CallPhase::ended && s->phase != CallPhase::incoming;
}

}  // namespace

Json CallManager::mediaState(const CallSession& s) {
  // A microphone that is still opening counts as present, so the peer does not see it as missing
  // meanwhile. With micOn set and no track, micStarting gives mic true and no "noMic"; once the
  // opening fails and the flag is cleared, the same session gives mic false and noMic true.
  Json m{{"mic", s.micOn && (s.audioTrack || s.micStarting)}, {"cam", s.camOn}};
  if (s.sharingScreen) m["screen"] = true;
  if (!s.audioTrack && !s.micStarting) m["noMic"] = true;
  return m;
}

QCoro::Task<void> CallManager::_ensureRenderers() {
  const std::weak_ptr<bool> life = _life;
  if (_renderersReady) co_return;
  // Set before the first wait, so that an overlapping caller does not initialize the renderers a
  // second time. A true flag therefore means that initialization has begun, not that it has
  // finished.
  _renderersReady = true;
  auto a = _localRenderer->initialize();
  co_await a;
  if (life.expired()) co_return;
  auto b = _remoteRenderer->initialize();
  co_await b;
}

// ---- opening devices

QCoro::Task<void> CallManager::_startDevices(CallSessionPtr s, AudioCheck check, bool camera) {
  const std::weak_ptr<bool> life = _life;
  auto renderers = _ensureRenderers();
  co_await renderers;
  if (life.expired()) co_return;
  const bool mic = check.micOk();
  // A failed probe rules out only the microphone; the camera is still opened if it was asked for.
  if (!mic) s->micNotice = check.micText();
  if (mic || camera) {
    s->needsPermission = mediaPermission() != QLatin1String("granted");
    s->micStarting = mic;
    s->camStarting = camera;
    notify();
    ClockTimer slow;
    // Only raises a flag for the screen after 1200 ms; the opening itself goes on until its own
    // time limits.
    slow.start(kSlowMs, [this, s] {
      if (!_alive(s)) return;
      s->slowDevices = true;
      notify();
    });
    try {
      auto choosing = _chosenDevices(s, mic, camera, check);
      const auto [camId, micId] = co_await choosing;
      if (life.expired()) co_return;
      auto acquiring = _acquire(s, mic, camera, camId, micId);
      co_await acquiring;
      if (life.expired()) co_return;
      slow.stop();
      s->slowDevices = false;
      // Runs on its own, because listing the cameras can take seconds and the starting flags below
      // should not wait for it.
      if (s->videoTrack) spawn(_countCameras(s), QStringLiteral("камеры"));
    } catch (const std::exception& e) {
      if (life.expired()) co_return;
      slow.stop();
      s->slowDevices = false;
      debugLog(QStringLiteral("устройства"), errorText(e));
    }
  }
  // Cleared before _sendMedia, since mediaState reads micStarting: left on after a failed opening,
  // it would keep announcing a microphone that is not there.
  s->micStarting = false;
  s->camStarting = false;
  if (_alive(s)) {
    _sendMedia(s);
    notify();
  }
}

QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>> CallManager::_chosenDevices(
    CallSessionPtr s, bool mic, bool cam, std::optional<AudioCheck> check) {
  const std::weak_ptr<bool> life = _life;
  // The result is a camera id and a microphone id, where an empty one means the system's default.
  // A device that was not asked for has no stored id here, so it is neither looked up nor reported
  // missing.
  const std::optional<QString> storedMic = mic && _client ? _client->prefs().callMicId() : std::nullopt;
  const std::optional<QString> storedCam = cam && _client ? _client->prefs().callCamId() : std::nullopt;
  const std::optional<QString> probedMic = mic && check ? check->micId : std::nullopt;
  // The microphone found by the probe outweighs the stored one, and the user is told when they
  // differ.
  if (probedMic && storedMic && *probedMic != *storedMic) s->notice = kMicMissing;
  // The device list is needed only to verify a stored camera, or a stored microphone the probe did
  // not settle. With no stored camera, stored microphone "A" and probed "B", the answer is "B"
  // without listing; with nothing probed, "A" has to be looked up.
  if (!storedCam && (probedMic || !storedMic)) co_return std::pair{std::optional<QString>(), probedMic};
  std::vector<rtc::Device> list;
  try {
    if (!check) {
      auto probe = _audio.check();
      const AudioCheck c = co_await probe;
      if (life.expired()) co_return {};
      // Lands in the handler below, so a dead probe ends the same way as a list that failed or
      // timed out.
      if (c.dead()) throw StateError(*c.micText());
    }
    auto listing = withTimeout(_stack->devices(), kListMs);
    auto listed = co_await listing;
    if (life.expired()) co_return {};
    if (!listed) throw TimeoutError(QStringLiteral("список устройств"));
    list = std::move(*listed);
  } catch (...) {
    if (life.expired()) co_return {};
    // Without a list nothing shows that the stored devices are gone, so they are tried as they
    // are. If the capture then fails, _getMedia can still turn to the system's default.
    co_return std::pair{storedCam, probedMic ? probedMic : storedMic};
  }
  // A list whose ids are all blank cannot show that a device is absent, so stored ids then count
  // as present. An empty list does the same, because all_of over no elements is true.
  const bool tellsNothing = std::all_of(list.begin(), list.end(), [](const rtc::Device& d) { return d.id.isEmpty(); });
  auto present = [&](const QString& kind, const QString& id) {
    return tellsNothing || std::any_of(list.begin(), list.end(), [&](const rtc::Device& d) { return d.kind == kind && d.id == id; });
  };
  std::optional<QString> micId = probedMic;
  if (!micId && storedMic) {
    if (present(QStringLiteral("audioinput"), *storedMic)) {
      micId = storedMic;
    } else {
      s->notice = kMicMissing;
    }
  }
  std::optional<QString> camId;
  if (storedCam) {
    if (present(QStringLiteral("videoinput"), *storedCam)) {
      camId = storedCam;
    } else {
      s->notice = kCamMissing;
    }
  }
  co_return std::pair{camId, micId};
}

// Captures with the chosen ids and, if that fails, once more with the system's defaults, each
// attempt having its own time limit. If the engine is gone the result is an empty pointer, so
// callers must test their life copy before they use the stream.
QCoro::Task<rtc::StreamPtr> CallManager::_getMedia(bool audio, bool video, std::optional<QString> camId,
                                                   std::optional<QString> micId) {
  const std::weak_ptr<bool> life = _life;
  std::optional<QString> retry;
  try {
    auto capturing = withTimeout(_stack->getUserMedia(captureRequest(audio, video, camId, micId)), kCaptureMs);
    auto stream = co_await capturing;
    if (life.expired()) co_return {};
    if (!stream) throw TimeoutError(QStringLiteral("устройство не ответило"));
    co_return *stream;
  } catch (const TimeoutError&) {
    // Caught apart from other errors so that silence is not retried: a second attempt could keep
    // the user waiting another full minute.
    if (life.expired()) co_return {};
    throw;
  } catch (const std::exception& e) {
    if (life.expired()) co_return {};
    // A second attempt makes sense only if an id was named, as the first one otherwise used the
    // defaults already. A refusal is passed on at once.
    if ((!camId && !micId) || denied(errorText(e))) throw;
    // C++ does not allow co_await inside a catch handler, so the second attempt has to stand after
    // the try block.
    retry = errorText(e);
  }
  // The chosen device failed: the system's own.
  auto capturing = withTimeout(_stack->getUserMedia(captureRequest(audio, video, std::nullopt, std::nullopt)), kCaptureMs);
  auto stream = co_await capturing;
  if (life.expired()) co_return {};
  if (!stream) throw TimeoutError(QStringLiteral("устройство не ответило"));
  co_return *stream;
}

QCoro::Task<void> CallManager::_acquire(CallSessionPtr s, bool mic, bool cam, std::optional<QString> camId,
                                        std::optional<QString> micId) {
  const std::weak_ptr<bool> life = _life;
  // Both devices are first opened in one capture. If that throws, each is tried alone below, so
  // that a broken camera costs the call its video but not its sound.
  if (mic && cam) {
    bool tried = false;
    try {
      auto capturing = _getMedia(true, true, camId, micId);
      auto stream = co_await capturing;
      if (life.expired()) co_return;
      // Reached only when a stream came back. The separate attempts are then skipped, even if the
      // stream had no video or the call had ended.
      tried = true;
      if (_adopt(s, stream, camId, micId) && !s->videoTrack) s->notice = kNoCamera;
    } catch (...) {
      if (life.expired()) co_return;
    }
    if (tried) co_return;
  }
  // The joint attempt may have lasted minutes, so a device is opened only if the call still runs.
  if (mic && _alive(s)) {
    std::optional<QString> problem;
    try {
      auto capturing = _getMedia(true, false, std::nullopt, micId);
      auto stream = co_await capturing;
      // A stream that was not adopted means the call is over, so the camera is not tried either.
      if (life.expired() || !_adopt(s, stream, std::nullopt, micId)) co_return;
    } catch (const std::exception& e) {
      if (life.expired()) co_return;
      problem = micText(e);
    }
    if (problem) s->micNotice = problem;
  }
  if (cam && _alive(s)) {
    try {
      auto capturing = _getMedia(false, true, camId, std::nullopt);
      auto stream = co_await capturing;
      if (life.expired() || !_adopt(s, stream, camId, std::nullopt)) co_return;
      if (!s->videoTrack) s->notice = kNoCamera;
    } catch (const std::exception& e) {
      if (life.expired()) co_return;
      s->notice = cameraNotice(e);
    }
  }
}

bool CallManager::_adopt(const CallSessionPtr& s, const rtc::StreamPtr& stream, std::optional<QString> camId,
                         std::optional<QString> micId) {
  // The call ended while the device was opening. No session will close this stream, so it is
  // stopped here; otherwise the device would stay on after the call.
  if (!_alive(s)) {
    for (const auto& t : stream->tracks()) t->stop();
    stream->dispose();
    return false;
  }
  // From here the session owns the stream and _closeMedia releases it. The result is true even
  // when the stream lacks a track that was asked for, which is why callers look at s->videoTrack
  // afterwards.
  s->streams.push_back(stream);
  if (auto a = stream->firstOf(QStringLiteral("audio"))) _setMic(s, a, micId);
  if (auto v = stream->firstOf(QStringLiteral("video"))) _setCam(s, v, camId);
  return true;
}

void CallManager::_setMic(const CallSessionPtr& s, rtc::TrackPtr track, std::optional<QString> id) {
  auto old = s->audioTrack;
  s->audioTrack = track;
  s->micId = std::move(id);
  s->micNotice.reset();
  // A new track takes over the mute state, so changing the device does not unmute the user.
  track->setEnabled(s->micOn);
  if (s->localStream) {
    if (old) s->localStream->removeTrack(old);
    s->localStream->addTrack(track);
  }
  // The sender is told to take the new track before the old one is stopped. Until the senders are
  // ready, the track is only kept in the session.
  if (s->sendersReady) _sendTrack(s->audioSender, track);
  if (old) old->stop();
  _sendMedia(s);
  notify();
}

void CallManager::_setCam(const CallSessionPtr& s, rtc::TrackPtr track, std::optional<QString> id) {
  auto old = s->videoTrack;
  s->videoTrack = track;
  s->camId = std::move(id);
  s->camOn = true;
  if (s->localStream) {
    if (old) s->localStream->removeTrack(old);
    s->localStream->addTrack(track);
  }
  if (_renderersReady) {
    // The local stream can be the same object with another track in it, so the source is cleared
    // first to make the next call a real change.
    _localRenderer->setSource(nullptr);
    _localRenderer->setSource(s->localStream);
  }
  // During a screen share the video sender carries the screen. The new camera track waits in the
  // session, and stopScreen puts it on the sender.
  if (s->sendersReady && !s->sharingScreen) {
    if (s->videoSender) {
      _sendTrack(s->videoSender, track);
    } else {
      // Without a video sender one has to be added, which needs a new negotiation. _tuneVideo
      // below does nothing as long as the sender is not there.
      spawn(_addVideoSender(s, track), QStringLiteral("видео"));
    }
    _tuneVideo(s);
  }
  if (old) old->stop();
  _sendMedia(s);
  notify();
}

// Used when the connection has no video sender yet. Swapping a track on an existing sender needs
// no new offer, but an added sender does, hence the renegotiation at the end. If adding fails, the
// call goes on without the new video.
QCoro::Task<void> CallManager::_addVideoSender(CallSessionPtr s, rtc::TrackPtr track) {
  const std::weak_ptr<bool> life = _life;
  if (!s->pc || !s->localStream) co_return;
  try {
    auto adding = s->pc->addTrack(track, s->localStream);
    // Stored before the life check, which is in order because this coroutine itself holds the
    // session, whatever became of the engine.
    s->videoSender = co_await adding;
    if (life.expired()) co_return;
    spawn(_renegotiate(s), QStringLiteral("согласование"));
  } catch (...) {
    if (life.expired()) co_return;
  }
}

void CallManager::_sendTrack(const rtc::SenderPtr& sender, rtc::TrackPtr track) {
  // The sender may be missing, for example in a call without video. An empty track, on the other
  // hand, is meaningful: it makes the sender send nothing.
  if (!sender) return;
  spawn(sender->replaceTrack(std::move(track)), QStringLiteral("дорожка"));
}

void CallManager::_tuneVideo(const CallSessionPtr& s) {
  // The values depend on sharingScreen, so callers must change that flag first. A screen gets 15
  // frames and 3 Mbit/s and keeps its resolution, so text stays readable; a camera gets 30 frames
  // and 4 Mbit/s and keeps its motion smooth.
  if (!s->videoSender) return;
  try {
    rtc::SendParameters p = s->videoSender->parameters();
    // With no encoding reported, the loop below would have nothing to put the limits on.
    if (p.encodings.empty()) p.encodings.push_back(rtc::Encoding{});
    for (auto& e : p.encodings) {
      e.maxBitrate = s->sharingScreen ? 3'000'000 : 4'000'000;
      e.maxFramerate = s->sharingScreen ? 15 : 30;
      e.scaleResolutionDownBy = 1.0;
    }
    p.degradationPreference = s->sharingScreen ? QStringLiteral("maintain-resolution") : QStringLiteral("maintain-framerate");
    spawn(s->videoSender->setParameters(std::move(p)), QStringLiteral("видео"));
  } catch (...) {
  }
}

// ---- switches during a call

QCoro::Task<CallSessionPtr> CallManager::_micSession() {
  auto s = _current;
  if (!devicesChange(s)) co_return CallSessionPtr();
  if (s->audioTrack) co_return s;
  auto retried = _retryMic(s);
  co_await retried;
  co_return CallSessionPtr();
}

// Without a microphone track a press means "open it": _micSession tries that and gives no session,
// so nothing is flipped. A session comes back only on the path that never waited, so no life check
// is needed before the members are used.
QCoro::Task<void> CallManager::toggleMic() {
  auto session = _micSession();
  auto s = co_await session;
  if (!s) co_return;
  s->micOn = !s->micOn;
  // Muting only disables the track; the device stays open and the sender keeps its track, so
  // unmuting needs neither a capture nor a negotiation.
  s->audioTrack->setEnabled(s->micOn);
  _sendMedia(s);
  notify();
}

QCoro::Task<void> CallManager::toggleCam() {
  const std::weak_ptr<bool> life = _life;
  auto s = _current;
  if (!devicesChange(s)) co_return;
  // Turning the camera off keeps its track, and turning it on again enables that same track. Only
  // a session without a video track opens a device, and then _setCam sets camOn and announces it.
  if (s->camOn) {
    if (s->videoTrack) s->videoTrack->setEnabled(false);
    s->camOn = false;
    _sendMedia(s);
    notify();
  } else if (s->videoTrack) {
    s->videoTrack->setEnabled(true);
    s->camOn = true;
    _sendMedia(s);
    notify();
  } else {
    auto opened = _enableCamera(s);
    co_await opened;
    if (life.expired()) co_return;
  }
}

QCoro::Task<void> CallManager::_retryMic(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  if (s->micStarting) co_return;
  s->micStarting = true;
  notify();
  std::optional<QString> problem;
  try {
    auto probe = _checkAudio(s);
    const AudioCheck check = co_await probe;
    if (life.expired()) co_return;
    if (_alive(s)) {
      if (!check.micOk()) {
        s->micNotice = check.micText();
      } else {
        auto choosing = _chosenDevices(s, true, false, check);
        const auto chosen = co_await choosing;
        if (life.expired()) co_return;
        auto capturing = _getMedia(true, false, std::nullopt, chosen.second);
        auto stream = co_await capturing;
        if (life.expired()) co_return;
        // Set before _adopt, because _setMic applies it to the new track: asking for the
        // microphone again means wanting to be heard, even if the user was muted before.
        s->micOn = true;
        _adopt(s, stream, std::nullopt, chosen.second);
      }
    }
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    problem = micText(e);
  }
  if (problem) s->micNotice = problem;
  // Cleared before _sendMedia, so that after a failure the peer is told there is no microphone. If
  // the call has ended, _sendMedia sends nothing.
  s->micStarting = false;
  _sendMedia(s);
  notify();
}

QCoro::Task<void> CallManager::_enableCamera(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  if (s->camStarting) co_return;
  s->camStarting = true;
  notify();
  try {
    auto choosing = _chosenDevices(s, false, true, std::nullopt);
    const auto chosen = co_await choosing;
    if (life.expired()) co_return;
    auto capturing = _getMedia(false, true, chosen.first, std::nullopt);
    auto stream = co_await capturing;
    if (life.expired()) co_return;
    // False means the call ended during the opening; there is then nobody to show a notice to.
    if (_adopt(s, stream, chosen.first, std::nullopt)) {
      if (!s->videoTrack) {
        s->notice = QStringLiteral("Камера не найдена");
      } else {
        s->notice.reset();
        spawn(_countCameras(s), QStringLiteral("камеры"));
      }
    }
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    s->notice = withoutVideo(cameraNotice(e));
  }
  // Nothing is announced here: after a success _setCam has done it, and a failure leaves the
  // announced state as it was.
  s->camStarting = false;
  notify();
}

// Gives the ids of the cameras. A dead audio probe, a timeout and an error all give an empty list,
// so callers cannot tell "no camera" from "unknown".
QCoro::Task<std::vector<QString>> CallManager::_videoInputs() {
  const std::weak_ptr<bool> life = _life;
  std::vector<QString> out;
  try {
    auto probe = _audio.check();
    const AudioCheck c = co_await probe;
    if (life.expired()) co_return {};
    if (c.dead()) co_return out;
    auto listing = withTimeout(_stack->devices(), kListMs);
    auto listed = co_await listing;
    if (life.expired()) co_return {};
    if (!listed) co_return out;
    for (const auto& d : *listed) {
      // A device with a blank id could not be selected later, so it does not count.
      if (d.kind == QLatin1String("videoinput") && !d.id.isEmpty()) out.push_back(d.id);
    }
  } catch (...) {
    if (life.expired()) co_return {};
    out.clear();
  }
  co_return out;
}

QCoro::Task<void> CallManager::_countCameras(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  auto listing = _videoInputs();
  const auto ids = co_await listing;
  if (life.expired()) co_return;
  if (_alive(s) && s->cameraCount != int(ids.size())) {
    s->cameraCount = int(ids.size());
    notify();
  }
}

QCoro::Task<void> CallManager::flipCamera() {
  const std::weak_ptr<bool> life = _life;
  auto s = _current;
  if (!_alive(s) || !s->camOn || s->camStarting) co_return;
  auto listing = _videoInputs();
  const auto ids = co_await listing;
  if (life.expired() || ids.size() < 2) co_return;
  // Steps to the next camera and wraps around: with A, B, C and C in use, (2 + 1) % 3 is 0, so A
  // follows. If the camera in use has no recorded id or is not in the list, the first one is
  // taken.
  size_t next = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (s->camId && ids[i] == *s->camId) next = (i + 1) % ids.size();
  }
  // Not remembered: a flip holds for this call and leaves the stored choice alone.
  auto selected = selectCamera(ids[next], false);
  co_await selected;
}

QCoro::Task<void> CallManager::selectCamera(std::optional<QString> id, bool remember) {
  const std::weak_ptr<bool> life = _life;
  // Stored even with no call running or the camera off, for _chosenDevices to read at a later
  // opening.
  if (remember && _client) spawn(_client->prefs().setCallCamId(id), QStringLiteral("камера"));
  auto s = _current;
  if (!_alive(s) || !s->camOn || s->camStarting || id == s->camId) co_return;
  s->camStarting = true;
  notify();
  try {
    auto capturing = _getMedia(false, true, id, std::nullopt);
    auto stream = co_await capturing;
    if (life.expired()) co_return;
    // The old camera is stopped only inside _setCam, after the new one has opened. If the opening
    // throws, the old one keeps running, as the notice below says.
    if (_adopt(s, stream, id, std::nullopt)) s->notice.reset();
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    s->notice = withoutVideo(cameraNotice(e)) + QStringLiteral(" — осталась прежняя");
  }
  s->camStarting = false;
  notify();
}

QCoro::Task<void> CallManager::selectMic(std::optional<QString> id) {
  const std::weak_ptr<bool> life = _life;
  // Handed to the preferences first, because _micSession may open a missing microphone by the
  // stored id.
  if (_client) spawn(_client->prefs().setCallMicId(id), QStringLiteral("микрофон"));
  auto session = _micSession();
  auto s = co_await session;
  if (!s || s->micStarting) co_return;
  s->micStarting = true;
  notify();
  try {
    auto probe = _checkAudio(s, id);
    const AudioCheck check = co_await probe;
    if (life.expired()) co_return;
    if (_alive(s)) {
      if (!check.micOk()) {
        s->notice = check.micText();
      } else {
        // Redirects the input instead of opening a new capture, so the session keeps its audio
        // track and sender. The id found by the probe goes before the chosen one; with neither,
        // the input is left as it is.
        const auto input = check.micId ? check.micId : id;
        if (input) {
          auto selecting = _stack->selectAudioInput(*input);
          co_await selecting;
          if (life.expired()) co_return;
        }
        s->micId = id;
        s->notice.reset();
      }
    }
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    s->notice = micText(e) + QStringLiteral(" — остался прежний");
  }
  s->micStarting = false;
  notify();
}

QCoro::Task<void> CallManager::selectOutput(std::optional<QString> id) {
  const std::weak_ptr<bool> life = _life;
  if (_client) {
    // Waited for, since _applyOutput reads the choice back through outputId().
    auto stored = _client->prefs().setCallOutId(id);
    co_await stored;
    if (life.expired()) co_return;
  }
  if (!_alive(_current)) co_return;
  // With true, clearing the choice also takes effect during the call: the sound goes to the output
  // the probe names.
  auto applied = _applyOutput(true);
  co_await applied;
  if (life.expired()) co_return;
  notify();
}

std::optional<QString> CallManager::outputId() const { return _client ? _client->prefs().callOutId() : std::nullopt; }

QCoro::Task<void> CallManager::_applyOutput(bool system) {
  const std::weak_ptr<bool> life = _life;
  const auto stored = outputId();
  // Called for a new remote stream with nothing stored, it leaves the routing alone.
  if (!stored && !system) co_return;
  try {
    auto probe = _audio.check();
    const AudioCheck c = co_await probe;
    if (life.expired() || c.dead()) co_return;
    const auto out = stored ? stored : c.outputId;
    if (out) {
      auto selecting = _stack->selectAudioOutput(*out);
      co_await selecting;
      if (life.expired()) co_return;
    }
  } catch (...) {
    if (life.expired()) co_return;
  }
}

QCoro::Task<std::pair<std::vector<rtc::Device>, std::optional<QString>>> CallManager::devices() {
  const std::weak_ptr<bool> life = _life;
  using Result = std::pair<std::vector<rtc::Device>, std::optional<QString>>;
  auto probe = _audio.check();
  const AudioCheck c = co_await probe;
  if (life.expired()) co_return {};
  // The probe's text becomes the problem shown in the panel, and the media stack is not asked for
  // its list.
  if (c.dead()) co_return Result{{}, c.micText()};
  try {
    auto listing = withTimeout(_stack->devices(), 10000);
    auto listed = co_await listing;
    if (life.expired()) co_return {};
    if (listed) co_return Result{std::move(*listed), std::nullopt};
  } catch (...) {
    if (life.expired()) co_return {};
  }
  co_return Result{{}, QStringLiteral("Не удалось получить список устройств")};
}

// ---- screen

QCoro::Task<std::vector<rtc::ScreenSource>> CallManager::screenSources() {
  const std::weak_ptr<bool> life = _life;
  try {
    auto listing = _stack->screenSources(QSize(320, 180));
    co_return co_await listing;
  } catch (...) {
    if (life.expired()) co_return {};
  }
  co_return std::vector<rtc::ScreenSource>{};
}

QCoro::Task<void> CallManager::startScreen(std::optional<QString> sourceId) {
  const std::weak_ptr<bool> life = _life;
  auto s = _current;
  if (!_alive(s) || s->sharingScreen || s->screenStarting) co_return;
  s->screenStarting = true;
  s->notice.reset();
  notify();
  // A picked source is named as "exact", so the capture must not put another window or screen in
  // its place. Without an id the request names no source.
  Json video = sourceId ? Json{{"deviceId", {{"exact", ss(*sourceId)}}}, {"mandatory", {{"frameRate", 15.0}}}}
                        : Json{{"frameRate", {{"ideal", 15}}}};
  std::optional<QString> problem;
  try {
    auto capturing = _stack->getDisplayMedia(Json{{"video", video}, {"audio", false}});
    auto stream = co_await capturing;
    if (life.expired()) co_return;
    auto track = stream->firstOf(QStringLiteral("video"));
    if (track && _alive(s)) {
      s->screenStream = stream;
      s->sharingScreen = true;
      // A source that goes away (its window closed) ends the share as the stop button would.
      track->onEnded = [this, life, weak = std::weak_ptr<CallSession>(s), shared = std::weak_ptr<rtc::Stream>(stream)] {
        auto session = weak.lock();
        // Weak references keep the track's handler from holding the session and stream that own
        // it. The stream is compared so that the late end of an earlier share cannot stop a newer
        // one. The null test is needed because after a stop both screenStream and an expired
        // reference are empty and would compare equal.
        if (life.expired() || !session || session != _current || !session->screenStream ||
            session->screenStream != shared.lock()) {
          return;
        }
        spawn(stopScreen(), QStringLiteral("экран"));
      };
      if (s->sendersReady) {
        if (s->videoSender) {
          // The screen takes over the camera's sender, while the camera track stays open in the
          // session for stopScreen to restore.
          _sendTrack(s->videoSender, track);
        } else {
          auto added = _addVideoSender(s, track);
          co_await added;
          if (life.expired()) co_return;
        }
      }
      _tuneVideo(s);
      _sendMedia(s);
    } else {
      // There is no picture, or the call ended while the user was choosing; no session takes the
      // stream, so it is released here.
      for (const auto& t : stream->tracks()) t->stop();
      stream->dispose();
      if (!track) throw StateError(QStringLiteral("нет картинки"));
    }
  } catch (const std::exception& e) {
    if (life.expired()) co_return;
    // Closing the system's picker arrives as a refusal. That was the user's own decision, so it
    // gets no error notice.
    if (!denied(errorText(e))) problem = QStringLiteral("Экран не показался");
  }
  if (problem) s->notice = problem;
  s->screenStarting = false;
  notify();
}

QCoro::Task<void> CallManager::stopScreen() {
  auto s = _current;
  if (!s || !s->sharingScreen) co_return;
  // Cleared first, because _tuneVideo and _sendMedia read it: the sender then gets the camera's
  // limits, and the peer is told the share is over.
  s->sharingScreen = false;
  // Taken out of the session before its tracks are stopped, so an end handler running because of
  // that finds no share and does not stop it again.
  auto stream = std::exchange(s->screenStream, nullptr);
  // If there is no camera track this passes an empty one, and the sender falls silent.
  if (s->sendersReady) _sendTrack(s->videoSender, s->videoTrack);
  _tuneVideo(s);
  _sendMedia(s);
  notify();
  if (stream) {
    for (const auto& t : stream->tracks()) t->stop();
    stream->dispose();
  }
}

// ---- media state

void CallManager::_sendMedia(const CallSessionPtr& s, bool force) {
  if (!s->signalled || s->phase == CallPhase::ended) return;
  const Json state = mediaState(*s);
  const QString text = qs(state.dump());
  // Callers may announce after every change, as a state equal to the last one sent is dropped
  // here. Only force repeats it.
  if (!force && s->lastMedia == text) return;
  s->lastMedia = text;
  spawn(_sendToPeer(s, QStringLiteral("media"), state), QStringLiteral("медиа"));
}

Json CallManager::_describe(const CallSessionPtr& s) {
  const Json state = mediaState(*s);
  // Recorded as already sent, because the caller puts this state into a message of its own. The
  // next _sendMedia with the same state then stays quiet.
  s->lastMedia = qs(state.dump());
  return state;
}

QCoro::Task<void> CallManager::_closeMedia(CallSessionPtr s) {
  const std::weak_ptr<bool> life = _life;
  // Members are moved out of the session before they are released, so another pass, or code
  // running during the wait below, finds them empty. The local devices are stopped before that
  // wait, so a slow close of the remote media does not keep them on.
  if (auto pc = std::exchange(s->pc, nullptr)) {
    try {
      pc->close();
    } catch (...) {
      if (life.expired()) co_return;
    }
  }
  s->audioSender.reset();
  s->videoSender.reset();
  s->sendersReady = false;
  s->pendingLocalIce.clear();
  s->pendingRemoteIce.clear();
  auto audio = std::exchange(s->audioTrack, nullptr);
  auto video = std::exchange(s->videoTrack, nullptr);
  if (auto screen = std::exchange(s->screenStream, nullptr)) {
    s->sharingScreen = false;
    for (const auto& t : screen->tracks()) t->stop();
    screen->dispose();
  }
  if (audio) audio->stop();
  if (video) video->stop();
  for (const auto& stream : std::exchange(s->streams, {})) {
    for (const auto& t : stream->tracks()) t->stop();
    stream->dispose();
  }
  if (auto remote = std::exchange(s->remoteMedia, nullptr)) {
    try {
      auto closing = remote->close();
      co_await closing;
      if (life.expired()) co_return;
    } catch (...) {
      if (life.expired()) co_return;
    }
  }
  if (auto local = std::exchange(s->localStream, nullptr)) local->dispose();
  // The renderers belong to the engine and serve one call after another. A new call may have begun
  // during the wait, and its picture must not be cleared.
  if (_renderersReady && s == _current) {
    _localRenderer->setSource(nullptr);
    _remoteRenderer->setSource(nullptr);
  }
}

// ---- remote media

QCoro::Task<void> CallManager::_showRemote(CallSessionPtr s, rtc::TrackEvent event) {
  const std::weak_ptr<bool> life = _life;
  ++s->remoteTracks;
  if (!s->remoteMedia) {
    // The session owns remoteMedia, which keeps this callback; a strong pointer in it would keep
    // the session alive forever.
    std::weak_ptr<CallSession> weak = s;
    auto stack = _stack;
    const QString label = QStringLiteral("remote-") + s->callId;
    s->remoteMedia = std::make_shared<RemoteCallMedia>(
        [stack, label] { return stack->createLocalStream(label); },
        [this, life, weak](rtc::StreamPtr stream) -> QCoro::Task<void> {
          if (life.expired()) co_return;
          auto shown = _showStream(weak, stream);
          co_await shown;
        });
  }
  // Held locally, since _closeMedia can take it out of the session while the track is being added.
  auto media = s->remoteMedia;
  auto added = media->add(event.track);
  co_await added;
  if (life.expired() || !_alive(s)) co_return;
  if (event.track->kind() == QLatin1String("video")) {
    s->hasRemoteVideo = true;
    _updateRemoteVideo(s);
  }
  notify();
}

QCoro::Task<void> CallManager::_showStream(std::weak_ptr<CallSession> weak, rtc::StreamPtr stream) {
  const std::weak_ptr<bool> life = _life;
  auto renderers = _ensureRenderers();
  co_await renderers;
  if (life.expired()) co_return;
  // Locked only after the wait, so that preparing the renderers does not prolong the life of a
  // finished call.
  auto s = weak.lock();
  if (!_alive(s)) co_return;
  auto video = stream->firstOf(QStringLiteral("video"));
  _remoteRenderer->setSource(stream, video ? std::optional<QString>(video->id()) : std::nullopt);
  // A stored output choice is applied again for each stream shown; without one the system's
  // routing stays.
  auto routed = _applyOutput(false);
  co_await routed;
}

void CallManager::_readPeerMedia(const CallSessionPtr& s, const Json& data) {
  // "cam" and "mic" keep their earlier values when absent or not boolean. "noMic" and "screen"
  // turn false instead, matching mediaState, which leaves them out when they do not apply: a
  // message with only cam and mic therefore also ends a share.
  if (auto it = data.find("cam"); it != data.end() && it->is_boolean()) s->peerCam = it->get<bool>();
  if (auto it = data.find("mic"); it != data.end() && it->is_boolean()) s->peerMic = it->get<bool>();
  auto flag = [&](const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
  };
  s->peerNoMic = flag("noMic");
  s->peerScreen = flag("screen");
  _updateRemoteVideo(s);
}

void CallManager::_updateRemoteVideo(const CallSessionPtr& s) {
  // Until the peer has reported its camera, the kind of call stands in for it: a video call shows
  // the picture at once, an audio call does not. A shared screen is shown even with the camera
  // off, but nothing is shown before a video track has arrived.
  s->remoteVideo = s->hasRemoteVideo && (s->peerCam.value_or(s->video) || s->peerScreen);
}

}  // namespace pelk
