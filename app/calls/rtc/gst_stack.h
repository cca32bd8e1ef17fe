#pragma once
#include <QImage>
#include <QStringList>
#include <functional>
#include <optional>

#include "calls/rtc/stack.h"
#include "platform/desktop_capture.h"

// The media stack on GStreamer: one webrtcbin pipeline per connection, capture pipelines per
// local track feeding the senders, decoded remote media in track hubs. Free of GStreamer's
// headers, so tests and the engine see only this.
namespace pelk::rtc {

struct GstStackOptions {
  // Launch text of a capture source for a device of "audio" or "video" (no id: the
  // system's default).
  std::function<QString(const QString& kind, const std::optional<QString>& id)> source;
  // Launch text of the sound output for a device (no id: the system's default).
  std::function<QString(const std::optional<QString>& id)> output;
  // Devices listed instead of the device monitor's.
  std::optional<std::vector<Device>> devices;
  // Echo cancelling, noise suppression and gain control on captured sound.
  bool processAudio = true;
  // The desktop a screen share captures (none: the X display of $DISPLAY).
  std::shared_ptr<DesktopCapture> desktop;
  // Elements asked for on top of the ones every call needs.
  QStringList extraElements;
};

// What a track carries, for renderers and checks.
class GstTrackView {
 public:
  virtual ~GstTrackView() = default;
  virtual quint64 buffers() const = 0;
  // The largest absolute sample of the last sound buffer (0 for video).
  virtual int lastPeak() const = 0;
  virtual QImage frame() const = 0;
};

class GstRenderer : public Renderer {
 public:
  virtual QImage frame() const = 0;
  virtual StreamPtr source() const = 0;
};

// A stream that only holds its tracks.
class ListStream final : public Stream {
 public:
  explicit ListStream(QString id) : _id(std::move(id)) {}
  // "<label>-<uuid>".
  static QString newId(const QString& label);
  QString id() const override { return _id; }
  std::vector<TrackPtr> tracks() const override { return _tracks; }
  void addTrack(TrackPtr track) override;
  void removeTrack(const TrackPtr& track) override;
  void dispose() override { _tracks.clear(); }

 private:
  QString _id;
  std::vector<TrackPtr> _tracks;
};

// Shows the latest picture of a stream's video track (the stack's tracks keep their frames).
class FrameRenderer final : public GstRenderer {
 public:
  QCoro::Task<void> initialize() override;
  void setSource(StreamPtr stream, std::optional<QString> trackId = std::nullopt) override;
  void dispose() override { _stream.reset(); }
  StreamPtr source() const override { return _stream; }
  QImage frame() const override;

 private:
  StreamPtr _stream;
  std::optional<QString> _trackId;
};

// The stack of the module pelk_gst (GStreamer is not linked), made the first time a call
// needs it; without the module, connections and captures fail as when GStreamer does not start.
std::shared_ptr<Stack> openGstStack(GstStackOptions options = {});

// GstRtcStack itself: what the module holds, and what the tests link directly.
class GstRtcStack final : public Stack {
 public:
  explicit GstRtcStack(GstStackOptions options = {});
  ~GstRtcStack() override;

  // The elements a call needs.
  static QStringList requiredElements(bool processAudio);

  QCoro::Task<PeerConnectionPtr> createPeerConnection(Json config) override;
  StreamPtr createLocalStream(const QString& label) override;
  QCoro::Task<StreamPtr> getUserMedia(Json constraints) override;
  QCoro::Task<StreamPtr> getDisplayMedia(Json constraints) override;
  QCoro::Task<std::vector<Device>> devices() override;
  QCoro::Task<std::vector<ScreenSource>> screenSources(QSize thumbnail) override;
  QCoro::Task<void> selectAudioInput(QString id) override;
  QCoro::Task<void> selectAudioOutput(QString id) override;
  std::unique_ptr<Renderer> createRenderer() override;
  bool canShareScreen() const override;
  bool picksScreenSource() const override { return true; }

  // Test control: every packet of the connections open now is dropped both ways, as when
  // the network path dies. Connections made later are untouched.
  void cutConnections();

  struct State;

 private:
  std::shared_ptr<DesktopCapture> desktop() const;
  std::shared_ptr<State> _s;
};

}  // namespace pelk::rtc

// The module's function for calls: a new stack with these options, which the caller owns.
extern "C" pelk::rtc::Stack* pelk_gst_call_stack(const pelk::rtc::GstStackOptions* options);
