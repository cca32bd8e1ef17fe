/*
 * Passes media requests on to a stack built by a loadable module, and defines the stream and
 * renderer that work without it. Most ModuleStack methods first ask real() for the module's stack.
 * When that gives null, connections and captures throw, lists come back empty and device selection
 * does nothing. ListStream and FrameRenderer rely only on the track interfaces, so both exist
 * either way.
 */
#include <QUuid>
#include <algorithm>

#include "calls/rtc/gst_stack.h"
#include "errors.h"
#include "modules.h"

namespace pelk::rtc {

namespace {

// The stack of the module, made the first time a call needs it. While the module is
// missing, connections and captures fail as they do when GStreamer does not start.
class ModuleStack final : public Stack {
 public:
  explicit ModuleStack(GstStackOptions options) : _options(std::move(options)) {}

  QCoro::Task<PeerConnectionPtr> createPeerConnection(Json config) override {
    auto stack = real();
    // Thrown inside a coroutine, so the error reaches the caller when the task is awaited, not at
    // the call itself.
    if (!stack) throw StateError(QStringLiteral("GStreamer: ") + _missing);
    co_return co_await stack->createPeerConnection(std::move(config));
  }
  StreamPtr createLocalStream(const QString& label) override {
    if (auto stack = real()) return stack->createLocalStream(label);
    return std::make_shared<ListStream>(ListStream::newId(label));
  }
  QCoro::Task<StreamPtr> getUserMedia(Json constraints) override {
    auto stack = real();
    if (!stack) throw StateError(QStringLiteral("NotReadableError: could not start: ") + _missing);
    co_return co_await stack->getUserMedia(std::move(constraints));
  }
  QCoro::Task<StreamPtr> getDisplayMedia(Json constraints) override {
    auto stack = real();
    if (!stack) throw StateError(QStringLiteral("NotReadableError: could not start: ") + _missing);
    co_return co_await stack->getDisplayMedia(std::move(constraints));
  }
  QCoro::Task<std::vector<Device>> devices() override {
    // Preset devices are answered before real() is asked, so listing them does not load the
    // module.
    if (_options.devices) co_return std::vector<Device>(*_options.devices);
    auto stack = real();
    if (!stack) co_return std::vector<Device>();
    co_return co_await stack->devices();
  }
  QCoro::Task<std::vector<ScreenSource>> screenSources(QSize thumbnail) override {
    auto stack = real();
    if (!stack) co_return std::vector<ScreenSource>();
    co_return co_await stack->screenSources(thumbnail);
  }
  QCoro::Task<void> selectAudioInput(QString id) override {
    if (auto stack = real()) co_await stack->selectAudioInput(std::move(id));
  }
  QCoro::Task<void> selectAudioOutput(QString id) override {
    if (auto stack = real()) co_await stack->selectAudioOutput(std::move(id));
  }
  // Renderers need nothing of the module until a stream from it is shown.
  std::unique_ptr<Renderer> createRenderer() override { return std::make_unique<FrameRenderer>(); }
  bool canShareScreen() const override {
    // Even this const query may load the module, which is why the cached members are mutable.
    auto stack = real();
    return stack && stack->canShareScreen();
  }
  bool picksScreenSource() const override { return true; }

 private:
  std::shared_ptr<Stack> real() const {
    // Only success is cached: while _real is null, each call looks the function up again. The
    // lookup gets &_missing, whose text ends the StateError messages above.
    if (!_real) {
      using Make = Stack* (*)(const GstStackOptions*);
      if (auto make = modules::function<Make>(QStringLiteral("pelk_gst"), "pelk_gst_call_stack", &_missing)) {
        _real.reset(make(&_options));
      }
    }
    return _real;
  }

  GstStackOptions _options;
  mutable std::shared_ptr<Stack> _real;
  mutable QString _missing;
};

}  // namespace

QString ListStream::newId(const QString& label) {
  return label + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void ListStream::addTrack(TrackPtr track) {
  // Compares pointers, so adding the same track object twice keeps one entry and its first
  // position.
  if (std::find(_tracks.begin(), _tracks.end(), track) == _tracks.end()) _tracks.push_back(std::move(track));
}

void ListStream::removeTrack(const TrackPtr& track) { std::erase(_tracks, track); }

QCoro::Task<void> FrameRenderer::initialize() { co_return; }

void FrameRenderer::setSource(StreamPtr stream, std::optional<QString> trackId) {
  _stream = std::move(stream);
  _trackId = std::move(trackId);
}

// Returns the picture of the first video track that matches _trackId, or of the first video track
// when no id is set. A track without a GstTrackView is passed over, and an empty image means
// nothing matched.
QImage FrameRenderer::frame() const {
  if (!_stream) return {};
  for (const auto& t : _stream->tracks()) {
    if (t->kind() != QLatin1String("video") || (_trackId && t->id() != *_trackId)) continue;
    if (auto view = std::dynamic_pointer_cast<GstTrackView>(t)) return view->frame();
  }
  return {};
}

std::shared_ptr<Stack> openGstStack(GstStackOptions options) { return std::make_shared<ModuleStack>(std::move(options)); }

std::shared_ptr<Stack> createStack() { return openGstStack(); }

}  // namespace pelk::rtc
