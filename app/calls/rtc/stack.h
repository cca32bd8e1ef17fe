#pragma once
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "json.h"

// The real-time media stack a call runs on: peer connections, their transceivers and
// senders, local capture, devices and renderers. Events are delivered on the interface thread.
namespace pelk::rtc {

struct Candidate {
  std::optional<QString> candidate;
  std::optional<QString> sdpMid;
  std::optional<qint64> sdpMLineIndex;
};

struct Description {
  QString type;  // "offer", "answer" or "rollback"
  QString sdp;
};

enum class PcState { fresh, connecting, connected, disconnected, failed, closed };
enum class IceState { fresh, checking, connected, completed, disconnected, failed, closed };
enum class SignalingState { stable, haveLocalOffer, haveRemoteOffer, closed };

class Track {
 public:
  virtual ~Track() = default;
  virtual QString id() const = 0;
  virtual QString kind() const = 0;  // "audio" or "video"
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool on) = 0;
  virtual void stop() = 0;

  // The source stopped on its own (a shared window closed); never after stop().
  std::function<void()> onEnded;
};
using TrackPtr = std::shared_ptr<Track>;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual QString id() const = 0;
  virtual std::vector<TrackPtr> tracks() const = 0;
  virtual void addTrack(TrackPtr track) = 0;
  virtual void removeTrack(const TrackPtr& track) = 0;
  virtual void dispose() = 0;

  TrackPtr firstOf(const QString& kind) const {
    for (const auto& t : tracks()) {
      if (t->kind() == kind) return t;
    }
    return nullptr;
  }
};
using StreamPtr = std::shared_ptr<Stream>;

struct Encoding {
  bool active = true;
  std::optional<qint64> maxBitrate;
  std::optional<double> maxFramerate;
  double scaleResolutionDownBy = 1.0;
  int temporalLayers = 1;
  QString priority = QStringLiteral("low");
};

struct SendParameters {
  std::vector<Encoding> encodings;
  QString degradationPreference;  // "maintain-framerate" or "maintain-resolution"
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual TrackPtr track() const = 0;
  virtual QCoro::Task<void> replaceTrack(TrackPtr track) = 0;
  virtual SendParameters parameters() const = 0;
  virtual QCoro::Task<void> setParameters(SendParameters parameters) = 0;
  virtual void setStreams(StreamPtr stream) = 0;
};
using SenderPtr = std::shared_ptr<Sender>;

class Transceiver {
 public:
  virtual ~Transceiver() = default;
  virtual QString receiverKind() const = 0;
  virtual SenderPtr sender() const = 0;
  virtual void setDirection(const QString& direction) = 0;  // "sendrecv", ...
};
using TransceiverPtr = std::shared_ptr<Transceiver>;

struct TrackEvent {
  TrackPtr track;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  std::function<void(Candidate)> onIceCandidate;
  std::function<void(TrackEvent)> onTrack;
  std::function<void(PcState)> onConnectionState;
  std::function<void(IceState)> onIceConnectionState;

  virtual QCoro::Task<Description> createOffer(bool iceRestart) = 0;
  virtual QCoro::Task<Description> createAnswer() = 0;
  virtual QCoro::Task<void> setLocalDescription(Description d) = 0;
  virtual QCoro::Task<void> setRemoteDescription(Description d) = 0;
  virtual QCoro::Task<void> addCandidate(Candidate c) = 0;
  virtual TransceiverPtr addTransceiver(const QString& kind, const QString& direction, StreamPtr stream) = 0;
  virtual std::vector<TransceiverPtr> transceivers() const = 0;
  virtual QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) = 0;
  virtual SignalingState signalingState() const = 0;
  virtual void close() = 0;
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

struct Device {
  QString id;
  QString kind;  // "audioinput", "audiooutput", "videoinput"
  QString label;
};

struct ScreenSource {
  QString id;
  QString name;
  QString type;  // "screen" or "window"
  QImage thumbnail;
};

// A video surface that draws one track of a stream.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual QCoro::Task<void> initialize() = 0;
  virtual void setSource(StreamPtr stream, std::optional<QString> trackId = std::nullopt) = 0;
  virtual void dispose() = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual QCoro::Task<PeerConnectionPtr> createPeerConnection(Json config) = 0;
  virtual StreamPtr createLocalStream(const QString& label) = 0;
  // constraints as in the call's capture request: {"audio": ..., "video": ...}.
  virtual QCoro::Task<StreamPtr> getUserMedia(Json constraints) = 0;
  virtual QCoro::Task<StreamPtr> getDisplayMedia(Json constraints) = 0;
  virtual QCoro::Task<std::vector<Device>> devices() = 0;
  virtual QCoro::Task<std::vector<ScreenSource>> screenSources(QSize thumbnail) = 0;
  virtual QCoro::Task<void> selectAudioInput(QString id) = 0;
  virtual QCoro::Task<void> selectAudioOutput(QString id) = 0;
  virtual std::unique_ptr<Renderer> createRenderer() = 0;
  // Whether this platform shares screens, and whether the user picks a source first.
  virtual bool canShareScreen() const = 0;
  virtual bool picksScreenSource() const = 0;
};

// The stack of this build.
std::shared_ptr<Stack> createStack();

}  // namespace pelk::rtc
