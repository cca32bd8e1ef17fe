#pragma once
#include <QStringList>
#include <deque>

#include "calls/rtc/stack.h"

// A stack that makes descriptions from its transceivers and raises events when told to:
// the call logic is tested over it.
namespace pelk::rtc {

class FakeTrack final : public Track {
 public:
  FakeTrack(QString id, QString kind) : _id(std::move(id)), _kind(std::move(kind)) {}
  QString id() const override { return _id; }
  QString kind() const override { return _kind; }
  bool enabled() const override { return _enabled; }
  void setEnabled(bool on) override { _enabled = on; }
  void stop() override { stopped = true; }
  bool stopped = false;

 private:
  QString _id, _kind;
  bool _enabled = true;
};

class FakeStream final : public Stream {
 public:
  explicit FakeStream(QString id) : _id(std::move(id)) {}
  QString id() const override { return _id; }
  std::vector<TrackPtr> tracks() const override { return _tracks; }
  void addTrack(TrackPtr track) override;
  void removeTrack(const TrackPtr& track) override;
  void dispose() override { disposed = true; }
  bool disposed = false;

 private:
  QString _id;
  std::vector<TrackPtr> _tracks;
};

class FakeSender final : public Sender {
 public:
  TrackPtr track() const override { return _track; }
  QCoro::Task<void> replaceTrack(TrackPtr track) override;
  SendParameters parameters() const override { return params; }
  QCoro::Task<void> setParameters(SendParameters p) override;
  void setStreams(StreamPtr stream) override { streams = std::move(stream); }
  SendParameters params;
  StreamPtr streams;

 private:
  TrackPtr _track;
};

class FakeTransceiver final : public Transceiver {
 public:
  FakeTransceiver(QString kind, QString direction) : kind(std::move(kind)), direction(std::move(direction)) {}
  QString receiverKind() const override { return kind; }
  SenderPtr sender() const override { return _sender; }
  void setDirection(const QString& d) override { direction = d; }
  QString kind;
  QString direction;

 private:
  std::shared_ptr<FakeSender> _sender = std::make_shared<FakeSender>();
};

class FakePeerConnection final : public PeerConnection {
 public:
  explicit FakePeerConnection(Json config) : config(std::move(config)) {}

  QCoro::Task<Description> createOffer(bool iceRestart) override;
  QCoro::Task<Description> createAnswer() override;
  QCoro::Task<void> setLocalDescription(Description d) override;
  QCoro::Task<void> setRemoteDescription(Description d) override;
  QCoro::Task<void> addCandidate(Candidate c) override;
  TransceiverPtr addTransceiver(const QString& kind, const QString& direction, StreamPtr stream) override;
  std::vector<TransceiverPtr> transceivers() const override;
  QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) override;
  SignalingState signalingState() const override { return _signaling; }
  void close() override { closed = true; }

  // Test controls: the events the stack would raise.
  void gather(const QString& candidate, const QString& mid = QStringLiteral("0"), qint64 index = 0);
  void setState(PcState s);
  void setIce(IceState s);

  Json config;
  bool closed = false;
  bool withholdTracks = false;  // remote descriptions raise no track events
  std::vector<Description> local, remote;
  std::vector<Candidate> added;  // remote candidates taken
  std::vector<bool> offerRestarts;
  std::vector<std::shared_ptr<FakeTransceiver>> all;

 private:
  QString describe(const QString& type, bool restart) const;
  SignalingState _signaling = SignalingState::stable;
  int _trackSeq = 0;
};

// Device capture as a script.
struct FakeCapture {
  QStringList mics{QStringLiteral("mic-1")};
  QStringList cameras{QStringLiteral("cam-1")};
  QStringList outputs;
  bool namesAfterAccess = false;  // devices come without labels until a capture was asked for
  QString micError;  // a failure text for every audio capture
  QString camError;  // a failure text for every video capture
  QString camErrorFor;  // only this camera id fails (with camError)
  bool hideIds = false;  // the device list has empty ids
  bool hangDevices = false;
  QString screenError;  // a failure text for every screen capture
  bool screenWithoutVideo = false;  // screen captures come without a picture
};

class FakeStack final : public Stack {
 public:
  QCoro::Task<PeerConnectionPtr> createPeerConnection(Json config) override;
  StreamPtr createLocalStream(const QString& label) override;
  QCoro::Task<StreamPtr> getUserMedia(Json constraints) override;
  QCoro::Task<StreamPtr> getDisplayMedia(Json constraints) override;
  QCoro::Task<std::vector<Device>> devices() override;
  QCoro::Task<std::vector<ScreenSource>> screenSources(QSize thumbnail) override;
  QCoro::Task<void> selectAudioInput(QString id) override;
  QCoro::Task<void> selectAudioOutput(QString id) override;
  std::unique_ptr<Renderer> createRenderer() override;
  bool canShareScreen() const override { return true; }
  bool picksScreenSource() const override { return true; }

  std::shared_ptr<FakePeerConnection> last() const { return pcs.empty() ? nullptr : pcs.back(); }

  FakeCapture capture;
  std::vector<std::shared_ptr<FakePeerConnection>> pcs;
  std::vector<Json> captures;  // every getUserMedia request
  std::vector<std::shared_ptr<FakeStream>> streams;
  QString input, output;
  bool failPeerConnection = false;

 private:
  int _seq = 0;
};

}  // namespace pelk::rtc
