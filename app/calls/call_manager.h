#pragma once
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "calls/call_signal.h"
#include "calls/remote_media.h"
#include "calls/rtc/stack.h"
#include "calls/tone_player.h"
#include "chain.h"
#include "clock.h"
#include "account_models.h"
#include "platform/audio_guard.h"
#include "net/wake.h"
#include "platform/wake_lock.h"
#include "state/client.h"
#include "state/client_shared.h"

namespace pelk {

class PelkClient;
struct PeerSignal;

// Waiting phases come before `active`.
enum class CallPhase { outgoing, incoming, connecting, active, ended };

// A renegotiation in flight: completed by the peer's answer, or given up.
struct Completer {
  bool completed = false;
  Wake wake;
  void complete() {
    completed = true;
    wake.fire();
  }
};

// One call and all its state.
struct CallSession {
  CallSession(qint64 chatId, QString callId, bool caller, UserPublic peer, bool video);

  QString callId;
  qint64 chatId = 0;
  UserPublic peer;
  bool caller = false;
  bool video = false;
  CallPhase phase = CallPhase::outgoing;
  bool peerRinging = false;
  std::optional<qint64> activeSince;  // clock ms
  std::optional<QString> endMessage;
  bool micOn = true;
  bool micStarting = false;
  std::optional<QString> micNotice;
  bool camOn = false;
  bool remoteVideo = false;
  bool peerMic = true;
  bool peerNoMic = false;
  bool minimized = false;
  bool devicesOpen = false;
  bool slowDevices = false;
  bool needsPermission = true;
  bool checkingAudio = false;
  std::optional<QString> notice;
  // The notice the reconnection line stands over; it comes back once the call is active.
  std::optional<QString> noticeUnderRecovery;
  std::optional<QString> outputNotice;
  bool camStarting = false;
  bool sharingScreen = false;
  bool screenStarting = false;
  bool peerScreen = false;
  int cameraCount = 0;
  std::optional<QString> micId;
  std::optional<QString> camId;
  rtc::PeerConnectionPtr pc;
  rtc::StreamPtr localStream;
  std::vector<rtc::StreamPtr> streams;
  rtc::TrackPtr audioTrack;
  rtc::TrackPtr videoTrack;
  rtc::StreamPtr screenStream;
  rtc::SenderPtr audioSender;
  rtc::SenderPtr videoSender;
  bool sendersReady = false;
  std::shared_ptr<RemoteCallMedia> remoteMedia;
  bool hasRemoteVideo = false;
  int remoteTracks = 0;
  std::optional<bool> peerCam;
  std::shared_ptr<SharedOp<AudioCheck>> audioCheck;
  bool signalled = false;
  std::optional<QString> lastMedia;
  std::shared_ptr<Completer> negotiation;
  bool renegotiateAfter = false;
  bool recovering = false;
  int iceRestarts = 0;
  std::optional<QString> remoteOffer;
  bool remoteSet = false;
  bool iceOpen = false;
  std::vector<rtc::Candidate> pendingLocalIce;
  std::vector<rtc::Candidate> localIce;
  QSet<QString> seenIce;
  std::map<qint64, std::vector<CallSignal>> earlyIce;
  std::optional<qint64> peerDevice;
  std::vector<rtc::Candidate> pendingRemoteIce;
  // The connection stayed lost until the loss timer ended the call.
  bool lost = false;

  // Milliseconds of the active call so far.
  qint64 elapsedMs() const;
};

using CallSessionPtr = std::shared_ptr<CallSession>;

// What the call engine runs on; tests give fakes.
struct CallDeps {
  std::shared_ptr<rtc::Stack> stack;
  std::shared_ptr<TonePlayer> tones;
  AudioGuard audio;
  std::shared_ptr<WakeLock> wake;
  // The sound of the stored ring choice ("ringSound"); empty bytes, or none given, play the
  // built-in ring of that name.
  std::function<QCoro::Task<QByteArray>(std::optional<QString> choice)> ring = {};
};

// Deps that reach no device, sound or screen lock: for screens' tests and benchmarks.
CallDeps quietCallDeps();

// The one call engine: holds at most one call and drives it through its phases.
class CallManager : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kRingMs = 45000;
  static constexpr qint64 kConnectMs = 30000;
  static constexpr qint64 kLossMs = 35000;
  static constexpr qint64 kRecoverConnectingMs = 8000;
  static constexpr qint64 kRecoverDisconnectedMs = 3000;
  static constexpr qint64 kServiceMs = 3000;
  static constexpr qint64 kDevicesCallerMs = 1500;
  static constexpr qint64 kDevicesCalleeMs = 1000;
  static constexpr qint64 kSlowMs = 1200;
  static constexpr qint64 kRenegotiateMs = 15000;
  static constexpr qint64 kTrackWaitMs = 3000;
  static constexpr int kMaxRestarts = 2;
  static constexpr int kMaxEarlyIce = 128;
  static constexpr int kMaxPendingIce = 128;
  static constexpr double kToneVolume = 0.7;

  explicit CallManager(CallDeps deps, QObject* parent = nullptr);
  ~CallManager() override;

  // Follows a client session: its call signals, and its reset hook.
  void attach(PelkClient* client);
  PelkClient* client() const { return _client; }

  const CallSessionPtr& current() const { return _current; }
  bool inCall() const { return _current && _current->phase != CallPhase::ended; }

  QCoro::Task<void> start(qint64 chatId, UserPublic peer, bool video);
  QCoro::Task<void> accept(bool withVideo = true);
  QCoro::Task<void> decline();
  QCoro::Task<void> hangup();
  // Ends a live call as the user's decline or hang-up does, and waits until the record of the
  // call that ended last has left (a logout, the program's end).
  QCoro::Task<void> reset();
  void setMinimized(bool value);
  void showDevices(bool value);
  void dispose();

  // Local media and devices.
  QCoro::Task<void> toggleMic();
  QCoro::Task<void> toggleCam();
  QCoro::Task<void> flipCamera();
  QCoro::Task<void> selectCamera(std::optional<QString> id, bool remember = true);
  QCoro::Task<void> selectMic(std::optional<QString> id);
  QCoro::Task<void> selectOutput(std::optional<QString> id);
  std::optional<QString> outputId() const;
  // (devices, problem) for the devices panel.
  QCoro::Task<std::pair<std::vector<rtc::Device>, std::optional<QString>>> devices();
  // The media stack and the audio probe, for the settings' device lists.
  rtc::Stack& stack() const { return *_stack; }
  const AudioGuard& audioGuard() const { return _audio; }
  bool canShareScreen() const { return _stack->canShareScreen(); }
  bool picksScreenSource() const { return _stack->picksScreenSource(); }
  QCoro::Task<std::vector<rtc::ScreenSource>> screenSources();
  QCoro::Task<void> startScreen(std::optional<QString> sourceId = std::nullopt);
  QCoro::Task<void> stopScreen();

  rtc::Renderer& localRenderer() { return *_localRenderer; }
  rtc::Renderer& remoteRenderer() { return *_remoteRenderer; }

  // Media sections of an SDP text that send.
  static int sentTracks(const QString& sdp);
  // The media state announced to the peer.
  static Json mediaState(const CallSession& s);

 signals:
  void changed();

 private:
  friend struct CallManagerAccess;
  void notify() { emit changed(); }
  bool _alive(const CallSessionPtr& s) const { return s && s == _current && s->phase != CallPhase::ended; }
  qint64 _ownId() const;
  bool _peerOnline(const CallSession& s) const;

  // Phases (call_manager.cpp).
  QCoro::Task<void> _start(CallSessionPtr s);
  QCoro::Task<void> _accept(CallSessionPtr s, bool withVideo);
  QCoro::Task<void> _end(CallSessionPtr s, QString message, QString outcome, bool notifyPeer = false,
                         std::optional<QByteArray> tone = std::nullopt);
  void _endLater(CallSessionPtr s, QString message, QString outcome, bool notifyPeer = false,
                 std::optional<QByteArray> tone = std::nullopt);
  QCoro::Task<void> _playTone(CallSessionPtr s, QByteArray bytes, bool allowEnded = false, bool loop = false);
  QCoro::Task<void> _stopTone();
  QCoro::Task<void> _playRing(CallSessionPtr s);
  QCoro::Task<AudioCheck> _checkAudio(CallSessionPtr s, std::optional<QString> mic = std::nullopt);
  void _wake(bool on);
  // Tells the chats whether the user handled the session's call on this device.
  void _handledHere(const CallSessionPtr& s, bool handled);
  void _markActive(CallSessionPtr s);
  void _serviceTick(CallSessionPtr s);
  QString _failureText(const std::exception& e) const;

  // Signals (call_signals.cpp).
  void _onSignal(const PeerSignal& signal);
  QCoro::Task<void> _handle(qint64 chatId, qint64 from, qint64 device, Json payload);
  QCoro::Task<void> _onOffer(qint64 chatId, qint64 from, qint64 device, CallSignal sig);
  QCoro::Task<bool> _directWith(qint64 chatId, qint64 peer);
  QCoro::Task<void> _sendNow(qint64 chatId, qint64 userId, CallSignal sig, std::optional<qint64> device);
  QCoro::Task<void> _replyBusy(qint64 chatId, qint64 from, QString callId);
  QCoro::Task<void> _sendSignal(qint64 chatId, qint64 userId, CallSignal sig, std::optional<qint64> device = std::nullopt);
  QCoro::Task<void> _sendToPeer(CallSessionPtr s, QString kind, Json data = Json::object());
  QCoro::Task<void> _sendToMyDevices(CallSessionPtr s);

  // Connection (call_connection.cpp).
  QCoro::Task<Json> _iceServers();
  QCoro::Task<rtc::PeerConnectionPtr> _createPc(CallSessionPtr s);
  void _reserve(const CallSessionPtr& s);
  void _adoptTransceivers(const CallSessionPtr& s);
  QCoro::Task<void> _syncSenders(CallSessionPtr s);
  QCoro::Task<void> _remoteTracksIn(CallSessionPtr s, int n);
  // The answer's SDP, or nothing when the call ended meanwhile.
  QCoro::Task<std::optional<QString>> _answerOffer(CallSessionPtr s);
  // Adopts the offered sections, makes the answer and sets it as the local description.
  QCoro::Task<QString> _localAnswer(CallSessionPtr s);
  QCoro::Task<void> _onAnswer(CallSessionPtr s, CallSignal sig);
  QCoro::Task<void> _onIce(CallSessionPtr s, CallSignal sig);
  QCoro::Task<void> _onReoffer(CallSessionPtr s, CallSignal sig);
  QCoro::Task<void> _onReanswer(CallSessionPtr s, CallSignal sig);
  void _openIce(const CallSessionPtr& s);
  void _sendIce(const CallSessionPtr& s, const rtc::Candidate& c);
  QCoro::Task<void> _flushRemoteIce(CallSessionPtr s);
  void _watchConnecting(const CallSessionPtr& s);
  void _onConnection(const CallSessionPtr& s, rtc::PcState state);
  void _armLoss(const CallSessionPtr& s, QString message, QString outcome);
  QCoro::Task<void> _recoverConnection(CallSessionPtr s);
  QCoro::Task<void> _renegotiate(CallSessionPtr s, bool restart = false);

  // Local media (call_media.cpp).
  QCoro::Task<void> _ensureRenderers();
  QCoro::Task<void> _startDevices(CallSessionPtr s, AudioCheck check, bool camera);
  QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>> _chosenDevices(
      CallSessionPtr s, bool mic, bool cam, std::optional<AudioCheck> check);
  QCoro::Task<void> _acquire(CallSessionPtr s, bool mic, bool cam, std::optional<QString> camId,
                             std::optional<QString> micId);
  QCoro::Task<rtc::StreamPtr> _getMedia(bool audio, bool video, std::optional<QString> camId,
                                        std::optional<QString> micId);
  bool _adopt(const CallSessionPtr& s, const rtc::StreamPtr& stream, std::optional<QString> camId,
              std::optional<QString> micId);
  void _setMic(const CallSessionPtr& s, rtc::TrackPtr track, std::optional<QString> id);
  void _setCam(const CallSessionPtr& s, rtc::TrackPtr track, std::optional<QString> id);
  QCoro::Task<void> _addVideoSender(CallSessionPtr s, rtc::TrackPtr track);
  void _sendTrack(const rtc::SenderPtr& sender, rtc::TrackPtr track);
  void _tuneVideo(const CallSessionPtr& s);
  QCoro::Task<void> _retryMic(CallSessionPtr s);
  // The current session when its microphone can change now; one without a microphone track
  // opens it again instead and gives none.
  QCoro::Task<CallSessionPtr> _micSession();
  QCoro::Task<void> _enableCamera(CallSessionPtr s);
  QCoro::Task<std::vector<QString>> _videoInputs();
  QCoro::Task<void> _countCameras(CallSessionPtr s);
  QCoro::Task<void> _applyOutput(bool system = false);
  void _sendMedia(const CallSessionPtr& s, bool force = false);
  Json _describe(const CallSessionPtr& s);
  QCoro::Task<void> _closeMedia(CallSessionPtr s);

  // Remote media (call_media.cpp).
  QCoro::Task<void> _showRemote(CallSessionPtr s, rtc::TrackEvent event);
  QCoro::Task<void> _showStream(std::weak_ptr<CallSession> s, rtc::StreamPtr stream);
  void _readPeerMedia(const CallSessionPtr& s, const Json& data);
  void _updateRemoteVideo(const CallSessionPtr& s);

  std::shared_ptr<rtc::Stack> _stack;
  std::shared_ptr<TonePlayer> _tones;
  std::function<QCoro::Task<QByteArray>(std::optional<QString>)> _ring;
  AudioGuard _audio;
  std::shared_ptr<WakeLock> _wakeLock;
  QPointer<PelkClient> _client;
  QMetaObject::Connection _signalSub;
  CallSessionPtr _current;
  std::unique_ptr<rtc::Renderer> _localRenderer;
  std::unique_ptr<rtc::Renderer> _remoteRenderer;
  bool _renderersReady = false;
  Chain _inbound;
  Chain _outbound;
  ClockTimer _phaseTimer;
  ClockTimer _ticker;
  ClockTimer _lossTimer;
  bool _lossArmed = false;  // armed since the call last became active; a cancel keeps it
  ClockTimer _recoverTimer;
  ClockTimer _serviceTimer;
  quint64 _toneTicket = 0;
  // The latest end: done once its record has left, or when it writes none.
  std::shared_ptr<Completion> _ending;
  // Each coroutine keeps a weak copy and stops after a wait that finds it gone: a wait on the
  // network can end after the engine is destroyed.
  std::shared_ptr<bool> _life = std::make_shared<bool>(true);
};

}  // namespace pelk
