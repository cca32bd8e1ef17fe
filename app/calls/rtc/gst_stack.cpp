/*
 * Implements calls over GStreamer: capture, sending, receiving, sound output and connections.
 * Samples meet in HubTrack: a capture or decoder pipeline publishes into it, and its subscribers
 * push them into the appsrcs of connections or of the sound output. GstPc negotiates through a
 * Conn, one webrtcbin pipeline each, and an ICE restart builds a second Conn that replaces the
 * first once an answer is applied. GStreamer threads touch only hubs, taps and startup records;
 * whatever changes a connection's state is posted to the interface thread. Pipelines must have
 * their callbacks set before they start playing, and are stopped through gst::stopPipeline.
 */
#include "calls/rtc/gst_stack.h"

#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <qcoro/qcorofuture.h>

#include "awaitables.h"
#include "errors.h"
#include "log.h"
#include "platform/gst_runtime.h"
#include "platform/gst_webrtc.h"

namespace pelk::rtc {

using gst::boxed;
using gst::errorOf;
using gst::parseSdp;
using gst::unbox;
using gst::unboxed;

namespace {

// How long a connected path may go without a packet before watch() reports it disconnected. The
// check runs each kWatchMs, so the report comes up to about 250 ms later than this.
constexpr int kSilentAfterMs = 2000;
constexpr int kWatchMs = 250;
// The one sound format of the hubs. Capture, silence and decoders all convert to it and the
// output's appsrc is declared with it, so a sample from any of them can be pushed there unchanged.
const char* const kAudioCaps = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";
// Ties two separate pipelines together: the output names its webrtcechoprobe with this, and
// webrtcdsp in a capture pipeline looks the probe up by the same name.
const char* const kEchoProbe = "pelk-echo";

// The GLib clock counts microseconds and does not jump when the wall clock is set, so differences
// between two readings are real elapsed time.
qint64 monotonicMs() { return g_get_monotonic_time() / 1000; }

// A capture failure in the words the engine sorts errors by.
QString captureError(GError* e) {
  QString prefix;
  // The domain is tested first because error codes are only unique within one domain. Errors from
  // elsewhere, and resource codes not listed here, keep their text without a prefix.
  if (e && e->domain == GST_RESOURCE_ERROR) {
    switch (e->code) {
      case GST_RESOURCE_ERROR_NOT_FOUND:
        prefix = QStringLiteral("NotFoundError: ");
        break;
      case GST_RESOURCE_ERROR_BUSY:
      case GST_RESOURCE_ERROR_OPEN_READ:
      case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
        prefix = QStringLiteral("NotReadableError: could not start: ");
        break;
      case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
        prefix = QStringLiteral("NotAllowedError: permission denied: ");
        break;
      default:
        break;
    }
  }
  return prefix + errorOf(e);
}

// TRUE makes ghost pads for the unlinked ends of the chain, so callers link the bin as a whole:
// "src" on an encoder chain, "sink" on a decoder chain. Returns null and fills `error` when the
// text cannot be built.
GstElement* parseBin(const QString& text, QString* error) {
  GError* e = nullptr;
  GstElement* bin = gst_parse_bin_from_description(text.toUtf8().constData(), TRUE, &e);
  if (!bin) {
    *error = errorOf(e);
    return nullptr;
  }
  // The parser can return a bin and still report a recoverable problem; that error belongs to the
  // caller and is freed here.
  if (e) g_error_free(e);
  return bin;
}

// Returns the loudest absolute sample, from 0 to 32768. The widening to int matters for -32768,
// whose absolute value does not fit in 16 bits. A buffer that cannot be mapped counts as silent.
int peakOf(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return 0;
  int peak = 0;
  const auto* s = reinterpret_cast<const gint16*>(map.data);
  for (gsize i = 0; i < map.size / 2; ++i) peak = std::max(peak, std::abs(int(s[i])));
  gst_buffer_unmap(buffer, &map);
  return peak;
}

// A silent or black copy of a sample: a disabled track keeps sending.
GstSample* blanked(GstSample* sample, bool audio) {
  GstBuffer* in = gst_sample_get_buffer(sample);
  GstBuffer* out = gst_buffer_new_allocate(nullptr, gst_buffer_get_size(in), nullptr);
  // Timestamps and flags are copied, the content is not: the new memory is filled below. The input
  // sample may be shared with others and stays untouched.
  gst_buffer_copy_into(out, in, GST_BUFFER_COPY_METADATA, 0, -1);
  GstMapInfo map;
  if (gst_buffer_map(out, &map, GST_MAP_WRITE)) {
    if (audio) {
      memset(map.data, 0, map.size);
    } else {
      GstVideoInfo info;
      gsize luma = map.size;
      // For I420 the second plane starts where luma ends. At 640x480 with unpadded rows, 307200
      // bytes are set to 16 and the remaining 153600 to 128, which is black in video range.
      // Without usable caps `luma` stays the whole size.
      if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && GST_VIDEO_INFO_N_PLANES(&info) > 1) {
        luma = std::min<gsize>(GST_VIDEO_INFO_PLANE_OFFSET(&info, 1), map.size);
      }
      memset(map.data, 16, luma);
      memset(map.data + luma, 128, map.size - luma);
    }
    gst_buffer_unmap(out, &map);
  }
  GstSample* result = gst_sample_new(out, gst_sample_get_caps(sample), nullptr, nullptr);
  gst_buffer_unref(out);
  return result;
}

// ---- tracks

// A track's samples (S16 mono 48 kHz sound or I420 video) and whoever takes them.
class HubTrack : public Track, public GstTrackView {
 public:
  using Sink = std::function<void(GstSample*)>;
  HubTrack(QString kind) : _id(QUuid::createUuid().toString(QUuid::WithoutBraces)), _kind(std::move(kind)) {}
  ~HubTrack() override {
    if (_last) gst_sample_unref(_last);
  }
  QString id() const override { return _id; }
  QString kind() const override { return _kind; }
  bool enabled() const override { return _enabled; }
  void setEnabled(bool on) override { _enabled = on; }
  void stop() override {}

  quint64 buffers() const override { return _buffers; }
  int lastPeak() const override { return _peak; }
  // Takes a reference under the lock and converts outside it, so a slow conversion does not hold
  // up the streaming thread in publish(). An empty image is returned for sound, before the first
  // sample, and when conversion fails.
  QImage frame() const override {
    GstSample* last = nullptr;
    {
      std::lock_guard lock(_m);
      if (_last) last = gst_sample_ref(_last);
    }
    if (!last || _kind != QLatin1String("video")) {
      if (last) gst_sample_unref(last);
      return {};
    }
    GstCaps* rgb = gst_caps_from_string("video/x-raw,format=BGRx");
    GError* e = nullptr;
    GstSample* converted = gst_video_convert_sample(last, rgb, GST_SECOND, &e);
    gst_caps_unref(rgb);
    gst_sample_unref(last);
    if (!converted) {
      if (e) g_error_free(e);
      return {};
    }
    QImage image;
    GstVideoInfo info;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(converted);
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(converted)) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // The QImage built here only wraps the mapped memory, so it is copied before the unmap. BGRx
      // bytes are what Format_RGB32 means on a little-endian machine.
      image = QImage(map.data, info.width, info.height, GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), QImage::Format_RGB32).copy();
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(converted);
    return image;
  }

  // From a streaming thread; the sample stays the caller's.
  void publish(GstSample* sample) {
    const bool audio = _kind == QLatin1String("audio");
    // `shown` is an owned reference either way, a new one to the same sample or the blanked copy,
    // so the single unref at the end fits both. The switch is read per sample, so setEnabled takes
    // effect with the next one.
    GstSample* shown = _enabled ? gst_sample_ref(sample) : blanked(sample, audio);
    ++_buffers;
    // Measured on what is passed on, not on what was captured: a disabled sound track reports a
    // peak of 0 while its buffer count keeps rising.
    if (audio) _peak = peakOf(gst_sample_get_buffer(shown));
    std::vector<Sink> sinks;
    {
      std::lock_guard lock(_m);
      if (_last) gst_sample_unref(_last);
      _last = gst_sample_ref(shown);
      // Sinks are copied under the lock and called after it is released, so a sink may take other
      // locks, and subscribe or unsubscribe do not wait for it. The price is that a sink can still
      // run once after unsubscribe has returned, so it must own whatever it touches.
      for (const auto& [token, sink] : _sinks) sinks.push_back(sink);
    }
    for (const auto& sink : sinks) sink(shown);
    gst_sample_unref(shown);
  }

  // Tokens start at 1, which leaves 0 free to mean "not subscribed" in GstSender and in the output
  // state.
  int subscribe(Sink sink) {
    std::lock_guard lock(_m);
    _sinks.emplace(++_nextToken, std::move(sink));
    return _nextToken;
  }
  void unsubscribe(int token) {
    std::lock_guard lock(_m);
    _sinks.erase(token);
  }

 private:
  QString _id, _kind;
  std::atomic<bool> _enabled{true};
  std::atomic<quint64> _buffers{0};
  std::atomic<int> _peak{0};
  mutable std::mutex _m;
  // An owned reference to the newest shown sample, kept for frame(); guarded by _m together with
  // _sinks and _nextToken.
  GstSample* _last = nullptr;
  std::map<int, Sink> _sinks;
  int _nextToken = 0;
};

// Pulling hands over a reference, and publish() takes its own, so this one is released here. No
// sample means the sink has ended or is stopping.
GstFlowReturn toHub(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  static_cast<HubTrack*>(data)->publish(sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The appsink "out" of `bin` publishes into the hub, which lives as long as the sink.
void feedHub(GstElement* bin, std::shared_ptr<HubTrack> hub) {
  GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* sink, gpointer data) {
    return toHub(sink, static_cast<std::shared_ptr<HubTrack>*>(data)->get());
  };
  // The sink owns a heap copy of the shared pointer and deletes it through the destroy callback,
  // so the hub cannot go away under a running callback.
  gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, new std::shared_ptr<HubTrack>(std::move(hub)),
                             [](gpointer d) { delete static_cast<std::shared_ptr<HubTrack>*>(d); });
  gst_object_unref(out);
}

// Silence from a live source of its own, 20 ms a buffer, as a muted microphone sends it.
class Silence {
 public:
  Silence() {
    // 960 samples at 48000 a second make the 20 ms. The live source paces itself by the clock;
    // otherwise buffers would come as fast as they could be made.
    const QString text = QStringLiteral("audiotestsrc wave=silence is-live=true samplesperbuffer=960 ! %1 ! "
                                        "appsink name=out sync=false max-buffers=2 drop=true")
                             .arg(QLatin1String(kAudioCaps));
    GError* e = nullptr;
    _pipeline = gst_parse_launch(text.toUtf8().constData(), &e);
    if (!_pipeline) {
      debugLog(QStringLiteral("тишина"), errorOf(e));
      return;
    }
    if (e) g_error_free(e);
    // Connected before the pipeline plays, so the first buffer already finds its hub.
    feedHub(_pipeline, hub);
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
  }
  ~Silence() {
    // stopPipeline takes over the reference. The hub is a shared pointer, so a subscriber or the
    // sink may outlast this object.
    if (_pipeline) gst::stopPipeline(std::exchange(_pipeline, nullptr));
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

  const std::shared_ptr<HubTrack> hub = std::make_shared<HubTrack>(QStringLiteral("audio"));

 private:
  GstElement* _pipeline = nullptr;
};

// Pushes a sample into an appsrc with fresh timestamps (the appsrc stamps its own time).
void pushInto(GstElement* appsrc, GstSample* sample) {
  // Copies the buffer because its timestamps are about to change while other sinks hold the same
  // sample. The old times belong to the clock of the pipeline it came from and would mean nothing
  // in this one.
  GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(sample));
  GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GstSample* fresh = gst_sample_new(buffer, gst_sample_get_caps(sample), nullptr, nullptr);
  gst_buffer_unref(buffer);
  gst_app_src_push_sample(GST_APP_SRC(appsrc), fresh);
  // Pushing a sample does not take the caller's reference, so it is dropped here.
  gst_sample_unref(fresh);
}

// Failures of a capture pipeline and its first sample, on the interface thread; after the
// start, the end of its source.
struct Startup {
  std::shared_ptr<Completion> started = Completion::make();
  // Whoever flips `signalled` first settles `started`, be it the first sample, an error, the end
  // of the stream or a refused state change. The exchange keeps the streaming thread, the bus
  // handler and start() from completing it twice.
  std::atomic<bool> signalled{false};
  // Guards the one call of `ended` after a successful start, which may come from the bus or from
  // the timer of watchSource().
  std::atomic<bool> finished{false};
  std::function<void()> ended;
};

// A captured track: its own pipeline from the device to an appsink.
class LocalTrack final : public HubTrack, public std::enable_shared_from_this<LocalTrack> {
 public:
  using HubTrack::HubTrack;
  ~LocalTrack() override { stop(); }

  // Starts capture from `source` (taken), whose output `caps` narrow when given; ends when
  // the first sample came.
  QCoro::Task<void> start(GstElement* source, bool processAudio, QString caps = {}) {
    // Makes start() usable on a running track: the old pipeline goes and the new one feeds the
    // same hub, so subscribers notice only a change of sound or picture. selectAudioInput relies
    // on this.
    stop();
    const bool audio = kind() == QLatin1String("audio");
    // The processing step is appended after the conversion, so webrtcdsp already receives the
    // format of kAudioCaps. `caps`, when given, goes in front and so restricts the source itself.
    QString convert = audio ? QStringLiteral("audioconvert ! audioresample ! ") + QLatin1String(kAudioCaps)
                            : QStringLiteral("videoconvert ! videoscale ! video/x-raw,format=I420");
    if (!caps.isEmpty()) convert = caps + QStringLiteral(" ! ") + convert;
    if (audio && processAudio) {
      convert += QStringLiteral(" ! webrtcdsp probe=%1 echo-cancel=true noise-suppression=true gain-control=true")
                     .arg(QLatin1String(kEchoProbe));
    }
    QString error;
    GstElement* rest = parseBin(convert + QStringLiteral(" ! appsink name=out sync=false max-buffers=2 drop=true"), &error);
    if (!rest) {
      // The source was handed over to this call but no pipeline holds it yet, so it is released by
      // hand. Once it is in the pipeline, stop() takes care of it.
      gst_object_unref(source);
      throw StateError(error);
    }
    _pipeline = gst_pipeline_new(nullptr);
    gst_bin_add_many(GST_BIN(_pipeline), source, rest, nullptr);
    if (!gst_element_link(source, rest)) {
      stop();
      throw StateError(QStringLiteral("NotReadableError: could not start: источник не подключается"));
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(rest), "out");
    auto startup = std::make_shared<Startup>();
    // The weak pointers break the cycle of a track owning the startup that calls it. The
    // comparison with _startup discards an end posted by an earlier run: after a device change the
    // old record no longer matches, so the track is not reported as ended.
    startup->ended = [self = weak_from_this(), run = std::weak_ptr<Startup>(startup)] {
      auto t = self.lock();
      if (t && t->_startup && t->_startup == run.lock() && t->onEnded) t->onEnded();
    };
    _startup = startup;
    GstAppSinkCallbacks callbacks{};
    // The pipeline may stop after the track is gone: the sink reaches it only while it lives.
    using Weak = std::weak_ptr<LocalTrack>;
    callbacks.new_sample = [](GstAppSink* sink, gpointer data) {
      auto self = static_cast<Weak*>(data)->lock();
      if (!self) {
        // The sample is still pulled when the track is gone, so the sink's queue empties while the
        // pipeline is on its way down.
        if (GstSample* sample = gst_app_sink_pull_sample(sink)) gst_sample_unref(sample);
        return GST_FLOW_OK;
      }
      // Only the first sample gets through the exchange; it resumes start() on the interface
      // thread. Later ones go straight to the hub.
      if (auto s = self->_startup; s && !s->signalled.exchange(true)) {
        gst::postToInterface(nullptr, [s] { s->started->complete(); });
      }
      return toHub(sink, self.get());
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, new Weak(weak_from_this()),
                               [](gpointer d) { delete static_cast<Weak*>(d); });
    gst_object_unref(out);
    GstBus* bus = gst_element_get_bus(_pipeline);
    // A sync handler runs on the thread that posted the message, so no bus watch or GLib main loop
    // is needed. Everything is dropped from the bus after being looked at, and only errors and the
    // end of the stream have an effect.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* m, gpointer data) {
          const bool error = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
          if (!error && GST_MESSAGE_TYPE(m) != GST_MESSAGE_EOS) return GST_BUS_DROP;
          auto s = static_cast<std::weak_ptr<Startup>*>(data)->lock();
          if (!s) return GST_BUS_DROP;
          // Before the first sample an error or end of stream fails start(); afterwards it ends
          // the track once. So a device that cannot be opened rejects the capture, while one
          // unplugged in mid-call reaches onEnded.
          if (!s->signalled.exchange(true)) {
            GError* e = nullptr;
            if (error) gst_message_parse_error(m, &e, nullptr);
            const QString text = error ? captureError(e) : QStringLiteral("NotReadableError: источник ничего не дал");
            gst::postToInterface(nullptr, [s, text] { s->started->complete(std::make_exception_ptr(StateError(text))); });
          } else if (!s->finished.exchange(true)) {
            if (error) {
              GError* e = nullptr;
              gst_message_parse_error(m, &e, nullptr);
              debugLog(QStringLiteral("захват"), errorOf(e));
            }
            gst::postToInterface(nullptr, [s] { s->ended(); });
          }
          return GST_BUS_DROP;
        },
        new std::weak_ptr<Startup>(startup), [](gpointer d) { delete static_cast<std::weak_ptr<Startup>*>(d); });
    gst_object_unref(bus);
    // An element often posts its own error on the bus before the state change returns failure. If
    // so `signalled` is already set and that more precise text wins over the general one here.
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE && !startup->signalled.exchange(true)) {
      startup->started->complete(std::make_exception_ptr(StateError(QStringLiteral("NotReadableError: could not start"))));
    }
    auto waiting = startup->started->wait();
    co_await waiting;
  }

  // Checks each second that the source is still there; ends the track when it is not.
  void watchSource(std::function<bool()> present) {
    _watch = std::make_unique<QTimer>();
    _watch->setInterval(1000);
    QObject::connect(_watch.get(), &QTimer::timeout, [this, present = std::move(present)] {
      if (present()) return;
      _watch->stop();
      // Shares `finished` with the bus handler, so a source that vanishes and also posts an error
      // ends the track only once.
      if (auto s = _startup; s && !s->finished.exchange(true)) s->ended();
    });
    _watch->start();
  }

  // The pipeline stops on a thread of its own; its sink's callbacks reach the track only
  // while it lives.
  void stop() override {
    _watch.reset();
    if (!_pipeline) return;
    gst::stopPipeline(std::exchange(_pipeline, nullptr));
    // Dropping the record lets its weak pointers expire: messages still coming from the stopping
    // pipeline are ignored, and so is an end already posted to the interface thread.
    _startup.reset();
  }

 private:
  GstElement* _pipeline = nullptr;
  std::shared_ptr<Startup> _startup;
  std::unique_ptr<QTimer> _watch;
};

// ---- senders

// What one m-line sends: the track and the appsrcs of the connections that carry it. An
// audio line without a track sends silence while a connection carries it, so the peer keeps
// hearing from this side with no microphone at all.
class GstSender final : public Sender {
 public:
  explicit GstSender(QString kind) : kind(std::move(kind)) {}
  ~GstSender() override { detach(); }

  TrackPtr track() const override { return _track; }
  QCoro::Task<void> replaceTrack(TrackPtr track) override {
    if (track == _track) co_return;
    _track = std::move(track);
    // The connections are not touched when a track is exchanged. Only the subscription moves, so
    // no new negotiation is needed.
    feed();
    co_return;
  }
  SendParameters parameters() const override { return _params; }
  QCoro::Task<void> setParameters(SendParameters p) override {
    _params = std::move(p);
    if (onParameters) onParameters();
    co_return;
  }
  void setStreams(StreamPtr) override {}

  // The sender keeps its own reference to each appsrc. During a restart it has two targets, the
  // old and the fresh connection, and both get the same samples.
  void addTarget(GstElement* appsrc) {
    {
      std::lock_guard lock(_targets->m);
      _targets->list.push_back(GST_ELEMENT(gst_object_ref(appsrc)));
    }
    feed();
  }
  void removeTarget(GstElement* appsrc) {
    {
      std::lock_guard lock(_targets->m);
      auto& l = _targets->list;
      if (auto it = std::find(l.begin(), l.end(), appsrc); it != l.end()) {
        gst_object_unref(*it);
        l.erase(it);
      }
    }
    // Without a target an audio line that has no track stops its silence too, since feed() then
    // finds nothing to carry.
    feed();
  }
  // The first encoding that names a limit decides; without one there is no limit from this side.
  std::optional<qint64> maxBitrate() const {
    for (const auto& e : _params.encodings) {
      if (e.maxBitrate) return e.maxBitrate;
    }
    return std::nullopt;
  }

  const QString kind;
  std::function<void()> onParameters;

 private:
  // Shared with the subscribed sink, which may still be running on a streaming thread while the
  // sender is being destroyed. The last holder releases the appsrcs.
  struct Targets {
    std::mutex m;
    std::vector<GstElement*> list;
    ~Targets() {
      for (GstElement* e : list) gst_object_unref(e);
    }
  };
  // The targets take the track's samples, or silence.
  void feed() {
    auto hub = std::dynamic_pointer_cast<HubTrack>(_track);
    bool carried = false;
    {
      // The lock is held only for the look at the list. Subscribing below takes the hub's lock,
      // and this keeps the two from being nested.
      std::lock_guard lock(_targets->m);
      carried = !_targets->list.empty();
    }
    if (!hub && carried && kind == QLatin1String("audio")) {
      if (!_silence) _silence = std::make_unique<Silence>();
      hub = _silence->hub;
    }
    // Nothing to do when the same hub already feeds the targets: a newly added appsrc is picked up
    // through the shared list without a second subscription.
    if (hub == _fed) return;
    detach();
    // Comes after detach(), so the silence pipeline is stopped only once nothing here subscribes
    // to it. A muted line that gets a microphone thus goes from silence to the track in one pass.
    if (_silence && hub != _silence->hub) _silence.reset();
    if (!hub) return;
    _fed = hub;
    _token = hub->subscribe([targets = _targets](GstSample* sample) {
      std::lock_guard lock(targets->m);
      for (GstElement* src : targets->list) pushInto(src, sample);
    });
  }
  void detach() {
    if (_fed && _token) _fed->unsubscribe(_token);
    _fed.reset();
    _token = 0;
  }
  TrackPtr _track;
  std::shared_ptr<HubTrack> _fed;
  int _token = 0;
  std::unique_ptr<Silence> _silence;
  SendParameters _params;
  std::shared_ptr<Targets> _targets = std::make_shared<Targets>();
};

class GstTransceiverImpl;

}  // namespace

// ---- the stack's shared state

struct GstRtcStack::State {
  GstStackOptions options;
  std::optional<bool> canShare;
  std::optional<QString> inputId;
  std::optional<QString> outputId;
  // Weak, so listing a microphone does not keep it open. selectAudioInput clears out the expired
  // entries.
  std::vector<std::weak_ptr<LocalTrack>> audioTracks;
  // Remote sound goes out through one pipeline; the newest remote track feeds it.
  GstElement* output = nullptr;
  // A named element inside `output`, held with a reference of its own that closeOutput() gives
  // back. Both pointers are set and cleared together.
  GstElement* outputSrc = nullptr;
  std::weak_ptr<HubTrack> outputTrack;
  // The subscription on outputTrack, 0 when there is none. It must be given up before another
  // track is subscribed, or two tracks would push into the same appsrc.
  int outputToken = 0;
  // Each open connection and what cuts its path.
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> cutters;

  ~State() { closeOutput(); }

  // Leaves outputTrack in place and clears only the token, so the same track can be played again
  // through a new pipeline. Calling it without an output is harmless.
  void closeOutput() {
    if (auto t = outputTrack.lock(); t && outputToken) t->unsubscribe(outputToken);
    outputToken = 0;
    if (output) {
      gst_object_unref(outputSrc);
      gst::stopPipeline(output);
    }
    output = outputSrc = nullptr;
  }

  // options.output, when set, supplies the launch text. Otherwise a chosen device goes to
  // pulsesink, and without a choice, or without that element, autoaudiosink picks the output.
  GstElement* makeSink() {
    if (options.output) {
      QString error;
      return parseBin(options.output(outputId), &error);
    }
    if (outputId) {
      GstElement* sink = gst_element_factory_make("pulsesink", nullptr);
      if (sink) {
        g_object_set(sink, "device", outputId->toUtf8().constData(), nullptr);
        return sink;
      }
    }
    return gst_element_factory_make("autoaudiosink", nullptr);
  }

  // The output exists (with its echo probe) before the first processed capture starts.
  void ensureOutput() {
    // Called from play() and before each processed capture, so the first of them builds the
    // pipeline and the others find it.
    if (output) return;
    QString error;
    QString chain = QStringLiteral("appsrc name=in is-live=true format=time do-timestamp=true caps=%1 ! queue ! audioconvert")
                        .arg(QLatin1String(kAudioCaps));
    if (options.processAudio) chain += QStringLiteral(" ! webrtcechoprobe name=%1 ! audioconvert").arg(QLatin1String(kEchoProbe));
    chain += QStringLiteral(" ! audioresample");
    GstElement* head = parseBin(chain, &error);
    GstElement* sink = makeSink();
    // Either half may be missing. Neither belongs to a pipeline yet, so the one that was made is
    // released here, and `output` stays null, which lets a later call try again.
    if (!head || !sink) {
      if (head) gst_object_unref(head);
      if (sink) gst_object_unref(sink);
      debugLog(QStringLiteral("звук"), error.isEmpty() ? QStringLiteral("нет вывода звука") : error);
      return;
    }
    output = gst_pipeline_new("pelk-output");
    gst_bin_add_many(GST_BIN(output), head, sink, nullptr);
    gst_element_link(head, sink);
    outputSrc = gst_bin_get_by_name(GST_BIN(head), "in");
    gst_element_set_state(output, GST_STATE_PLAYING);
  }

  void play(const std::shared_ptr<HubTrack>& track) {
    ensureOutput();
    // Without a sound output the track is simply not played; the call itself goes on.
    if (!outputSrc) return;
    if (auto old = outputTrack.lock(); old && outputToken) old->unsubscribe(outputToken);
    GstElement* src = GST_ELEMENT(gst_object_ref(outputSrc));
    // The sink holds its own reference to the appsrc, because a copy of it can still run on a
    // streaming thread after closeOutput() has released outputSrc.
    std::shared_ptr<GstElement> keep(src, [](GstElement* e) { gst_object_unref(e); });
    outputTrack = track;
    outputToken = track->subscribe([keep](GstSample* sample) { pushInto(keep.get(), sample); });
  }

  GstElement* makeSource(const QString& kind, const std::optional<QString>& id, QString* error) {
    // A configured source replaces the device elements altogether. The queue lets it run on a
    // thread separate from the conversion that follows.
    if (options.source) return parseBin(options.source(kind, id) + QStringLiteral(" ! queue"), error);
    const bool audio = kind == QLatin1String("audio");
    GstElement* source = nullptr;
    if (id) {
      // The id goes into a property, never into a launch line.
      source = gst_element_factory_make(audio ? "pulsesrc" : "v4l2src", nullptr);
      if (source) g_object_set(source, "device", id->toUtf8().constData(), nullptr);
    } else {
      source = gst_element_factory_make(audio ? "autoaudiosrc" : "v4l2src", nullptr);
    }
    if (!source) *error = QStringLiteral("NotFoundError: нет элемента захвата");
    return source;
  }
};

namespace {

// ---- connections

struct MediaLine {
  QString kind;
  QString mid;
  bool sends = false;  // the side that wrote the SDP sends on it
  QString ufrag;
  std::optional<qint64> startKbps, minKbps, maxKbps;
};

// Reads one entry per m-line in the order of the description, media other than sound and video
// included. The position in the result is therefore the m-line index used for senders, remote
// tracks and candidates.
std::vector<MediaLine> mediaLines(GstSDPMessage* msg) {
  std::vector<MediaLine> out;
  const QString sessionUfrag = QString::fromUtf8(gst_sdp_message_get_attribute_val(msg, "ice-ufrag"));
  static const QRegularExpression param(QStringLiteral("x-google-(start|min|max)-bitrate=(\\d+)"));
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    MediaLine line;
    line.kind = QString::fromUtf8(gst_sdp_media_get_media(m));
    line.mid = QString::fromUtf8(gst_sdp_media_get_attribute_val(m, "mid"));
    const bool recvonly = gst_sdp_media_get_attribute_val(m, "recvonly") != nullptr;
    const bool inactive = gst_sdp_media_get_attribute_val(m, "inactive") != nullptr;
    // Port 0 with bundle-only is a line riding on the bundle, not a rejected one.
    const bool rejected = gst_sdp_media_get_port(m) == 0 && !gst_sdp_media_get_attribute_val(m, "bundle-only");
    line.sends = !recvonly && !inactive && !rejected;
    // ICE credentials may stand on the line or once for the whole session; the line's own take
    // precedence.
    const char* ufrag = gst_sdp_media_get_attribute_val(m, "ice-ufrag");
    line.ufrag = ufrag ? QString::fromUtf8(ufrag) : sessionUfrag;
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      if (g_strcmp0(attr->key, "fmtp") != 0 || !attr->value) continue;
      // An fmtp value holding "x-google-start-bitrate=800" sets startKbps to 800, which
      // tuneBitrate() turns into 800000 bits a second. When several formats of a line name a rate,
      // the last one read stays.
      auto it = param.globalMatch(QString::fromUtf8(attr->value));
      while (it.hasNext()) {
        const auto match = it.next();
        const qint64 v = match.captured(2).toLongLong();
        const QString which = match.captured(1);
        (which == QLatin1String("start") ? line.startKbps : which == QLatin1String("min") ? line.minKbps : line.maxKbps) = v;
      }
    }
    out.push_back(line);
  }
  return out;
}

// What a connection's streaming threads touch: the decoders' hubs by m-line and the time of
// the last received packet.
struct Tap {
  std::mutex m;
  std::map<guint, std::shared_ptr<HubTrack>> remote;
  // Time of the last arrival by monotonicMs(). Written by the transport's thread and read by the
  // interface thread, hence atomic.
  std::atomic<qint64> lastRx{0};
  std::atomic<bool> cut{false};
  // Cleared by Conn::close(), after which decode() adds nothing to a pipeline that is stopping.
  std::atomic<GstElement*> pipeline{nullptr};  // set while the connection lives
};

constexpr auto kPacketProbe = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

GstPadProbeReturn dropWhenCut(GstPad*, GstPadProbeInfo*, gpointer data) {
  return unbox<Tap>(data).cut ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstPadProbeReturn noteRx(GstPad*, GstPadProbeInfo*, gpointer data) {
  Tap& tap = unbox<Tap>(data);
  // After a cut lastRx stands still, so watch() sees the silence grow and reports the connection
  // as disconnected, just as with a real loss of the network.
  if (!tap.cut) tap.lastRx = monotonicMs();
  return GST_PAD_PROBE_OK;
}

class GstPc;

// One webrtcbin pipeline. A restart makes a fresh one with the same senders.
class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn() { close(); }

  // The pipeline stops on a thread of its own; its callbacks hold the tap and hubs they touch.
  void close() {
    if (!pipeline) return;
    // Senders let go of the appsrcs before the pipeline is stopped, so they push nothing more into
    // it. The slot's references are separate from the sender's and are returned here.
    for (auto& [mline, slot] : sendSlots) {
      if (slot.sender) slot.sender->removeTarget(slot.appsrc);
      gst_object_unref(slot.appsrc);
      if (slot.encoder) gst_object_unref(slot.encoder);
    }
    sendSlots.clear();
    tap->pipeline = nullptr;
    // This is the extra reference taken in makeConn(); the pipeline holds its own until it is
    // gone.
    gst_object_unref(std::exchange(webrtc, nullptr));
    gst::stopPipeline(std::exchange(pipeline, nullptr));
  }

  // The match carries a reference of its own, since releasing the array gives up the references in
  // it. The caller must unref the result, which is null when webrtcbin has no transceiver for the
  // line.
  GstWebRTCRTPTransceiver* transceiverAt(guint mline) const {
    GArray* all = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &all);
    GstWebRTCRTPTransceiver* found = nullptr;
    for (guint i = 0; all && i < all->len; ++i) {
      auto* t = g_array_index(all, GstWebRTCRTPTransceiver*, i);
      guint index = G_MAXUINT;
      g_object_get(t, "mlineindex", &index, nullptr);
      if (index == mline) found = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t));
    }
    if (all) g_array_unref(all);
    return found;
  }

  // The encoder chain of one sender, linked to a sink pad of webrtcbin (the m-line's own
  // when the remote offer made it).
  void attach(guint mline, const std::shared_ptr<GstSender>& sender, bool forRemoteLine) {
    // Lets createAnswer, setDirection and a restart ask for the same line without checking first;
    // the second request does nothing.
    if (sendSlots.count(mline)) return;
    const bool audio = sender->kind == QLatin1String("audio");
    const QString chain =
        audio ? QStringLiteral("appsrc name=src is-live=true format=time do-timestamp=true ! queue ! audioconvert ! "
                               "audioresample ! opusenc name=enc ! rtpopuspay pt=111")
              : QStringLiteral("appsrc name=src is-live=true format=time do-timestamp=true ! queue max-size-buffers=2 "
                               "leaky=downstream ! videoconvert ! vp8enc name=enc deadline=1 cpu-used=8 end-usage=cbr "
                               "lag-in-frames=0 error-resilient=default keyframe-max-dist=60 target-bitrate=1500000 ! "
                               "rtpvp8pay pt=96");
    QString error;
    GstElement* bin = parseBin(chain, &error);
    if (!bin) throw StateError(error);
    gst_bin_add(GST_BIN(pipeline), bin);
    // The payload numbers here must equal those of the payloaders above, 111 for Opus and 96 for
    // VP8. Otherwise the description would announce a number the packets do not carry.
    GstCaps* prefs = gst_caps_from_string(audio ? "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000"
                                                : "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    if (forRemoteLine) {
      if (GstWebRTCRTPTransceiver* t = transceiverAt(mline)) {
        g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
        gst_object_unref(t);
      }
    }
    const QByteArray padName = forRemoteLine ? QByteArray("sink_") + QByteArray::number(mline) : QByteArray("sink_%u");
    GstPad* pad = gst_element_request_pad_simple(webrtc, padName.constData());
    if (!pad) {
      gst_caps_unref(prefs);
      throw StateError(QStringLiteral("webrtcbin не дал входа"));
    }
    GstWebRTCRTPTransceiver* t = nullptr;
    g_object_get(pad, "transceiver", &t, nullptr);
    if (t) {
      // Sets the direction and ties the line to the one codec its chain produces before an offer
      // or answer is made from it.
      g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences", prefs, nullptr);
      gst_object_unref(t);
    }
    gst_caps_unref(prefs);
    GstPad* out = gst_element_get_static_pad(bin, "src");
    gst_pad_link(out, pad);
    gst_object_unref(out);
    gst_object_unref(pad);
    // The pipeline has been playing since makeConn(), and a bin added later does not start by
    // itself.
    gst_element_sync_state_with_parent(bin);
    Slot slot;
    slot.appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
    // Only video keeps its encoder, as only its bitrate is adjusted; tuneBitrate() skips slots
    // without one.
    slot.encoder = audio ? nullptr : gst_bin_get_by_name(GST_BIN(bin), "enc");
    slot.sender = sender;
    // Comes after the chain is linked and running. For a microphone-less audio line this is also
    // the moment its silence starts.
    sender->addTarget(slot.appsrc);
    sendSlots.emplace(mline, slot);
    tuneBitrate();
  }

  // vp8enc takes the start rate the descriptions name, within their bounds and the sender's.
  // No congestion control: the rate stays there whatever the network does.
  void tuneBitrate() {
    for (auto& [mline, slot] : sendSlots) {
      if (!slot.encoder) continue;
      qint64 bps = 1'500'000;
      // Until a remote description is known the default of 1500000 stands. With a start of 2000, a
      // maximum of 1200 and a sender limit of 800000, the rate goes from 2000000 to 1200000 to
      // 800000. The sender's limit comes last and so may go below the remote minimum.
      if (mline < remoteLines.size()) {
        const MediaLine& l = remoteLines[mline];
        if (l.startKbps) bps = *l.startKbps * 1000;
        if (l.minKbps) bps = std::max(bps, *l.minKbps * 1000);
        if (l.maxKbps) bps = std::min(bps, *l.maxKbps * 1000);
      }
      if (auto cap = slot.sender->maxBitrate()) bps = std::min(bps, *cap);
      g_object_set(slot.encoder, "target-bitrate", gint(bps), nullptr);
    }
  }

  // Every packet that arrives is a sign of life: media, silence, RTCP reports.
  void watchTransport() {
    forTransport([this](GstPad* pad, bool in) {
      // Each probe gets its own box with a reference to the tap, released when the probe is
      // removed. A packet arriving while the Conn is being destroyed therefore still finds a live
      // tap.
      if (in) gst_pad_add_probe(pad, kPacketProbe, noteRx, boxed(tap), [](gpointer d) { unboxed<Tap>(d); });
    });
  }

  void cutTransport() {
    // The flag is set before the probes are added, so each of them drops from its first packet on,
    // and noteRx stops counting arrivals at once.
    tap->cut = true;
    forTransport([this](GstPad* pad, bool) {
      gst_pad_add_probe(pad, kPacketProbe, dropWhenCut, boxed(tap), [](gpointer d) { unboxed<Tap>(d); });
    });
  }

  // The pads where packets enter (in) and leave the connection's transport.
  void forTransport(const std::function<void(GstPad*, bool in)>& fn) const {
    // The transport elements sit in bins nested inside webrtcbin, hence the recursive walk. They
    // are recognised by their factory, because element names differ from one instance to the next.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(e);
      const gchar* name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
      const bool src = g_strcmp0(name, "nicesrc") == 0;
      if (src || g_strcmp0(name, "nicesink") == 0) {
        GstPad* pad = gst_element_get_static_pad(e, src ? "src" : "sink");
        fn(pad, src);
        gst_object_unref(pad);
      }
      // Each step puts a referenced element into the value; the reset releases it and makes the
      // value ready for the next.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  struct Slot {
    GstElement* appsrc = nullptr;
    GstElement* encoder = nullptr;
    std::shared_ptr<GstSender> sender;
  };

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::shared_ptr<Tap> tap = std::make_shared<Tap>();
  // Keyed by m-line. Lines made by this side take the current size as their key, so they are
  // numbered 0, 1, 2 in the order of attaching.
  std::map<guint, Slot> sendSlots;
  std::vector<MediaLine> remoteLines;
  std::vector<MediaLine> localLines;
  // Set once a remote description was applied. It separates a connection still being laid out,
  // where new lines are attached directly, from a negotiated one, where an ICE restart needs a
  // fresh connection.
  bool hasRemote = false;
  // Set at the first connect and kept from then on; watch() leaves a connection alone before that,
  // since silence means nothing while it is still being set up.
  bool connected = false;
};

class GstTransceiverImpl final : public Transceiver {
 public:
  GstTransceiverImpl(std::shared_ptr<GstSender> sender, std::function<void(const QString&)> direct)
      : _sender(std::move(sender)), _direct(std::move(direct)) {}
  QString receiverKind() const override { return _sender->kind; }
  SenderPtr sender() const override { return _sender; }
  void setDirection(const QString& d) override {
    direction = d;
    // The direction is stored before the callback. After a remote description the callback
    // attaches the sender at once; before one it does nothing, and createAnswer() later reads the
    // stored value.
    if (_direct) _direct(d);
  }
  std::shared_ptr<GstSender> gstSender() const { return _sender; }
  QString direction = QStringLiteral("sendrecv");

 private:
  std::shared_ptr<GstSender> _sender;
  std::function<void(const QString&)> _direct;
};

// A peer connection: the current webrtcbin pipeline, and the fresh one of a restart until
// its answer applies.
class GstPc final : public PeerConnection, public std::enable_shared_from_this<GstPc> {
 public:
  GstPc(std::shared_ptr<GstRtcStack::State> stack, Json config) : _stack(std::move(stack)), _config(std::move(config)) {}
  ~GstPc() override { close(); }

  // Separate from the constructor because weak_from_this() yields nothing until a shared pointer
  // owns the object, and both the timer and makeConn() need it.
  void start() {
    _current = makeConn();
    _watch = std::make_unique<QTimer>();
    _watch->setInterval(kWatchMs);
    std::weak_ptr<GstPc> weak = weak_from_this();
    QObject::connect(_watch.get(), &QTimer::timeout, [weak] {
      if (auto self = weak.lock()) self->watch();
    });
    _watch->start();
  }

  QCoro::Task<Description> createOffer(bool iceRestart) override {
    // Holds the object while the coroutine is suspended, even if the caller lets go of the
    // connection meanwhile. The other negotiation steps do the same, and their local `conn` does
    // it for the pipeline.
    auto self = shared_from_this();
    // Before the first remote description there is nothing to restart, so the request then gives
    // an ordinary offer from the current connection.
    if (iceRestart && _current && _current->hasRemote) {
      // A fresh connection carries the same senders in the same order.
      _pending = makeConn();
      for (const auto& t : _transceivers) _pending->attach(_pending->sendSlots.size(), t->gstSender(), false);
    }
    auto conn = target();
    if (!conn) throw StateError(QStringLiteral("соединение закрыто"));
    auto asking = gst::createDescription(conn->webrtc, "create-offer", "offer");
    const QString sdp = co_await asking;
    co_return Description{QStringLiteral("offer"), sdp};
  }

  QCoro::Task<Description> createAnswer() override {
    auto self = shared_from_this();
    auto conn = target();
    if (!conn) throw StateError(QStringLiteral("соединение закрыто"));
    for (size_t i = 0; i < _transceivers.size(); ++i) {
      // "sendrecv" and "sendonly" both begin with "send"; a "recvonly" line gets no encoder.
      // Attaching must come before the answer is created, so that the answer offers to send.
      if (_transceivers[i]->direction.startsWith(QLatin1String("send"))) conn->attach(i, _transceivers[i]->gstSender(), true);
    }
    auto asking = gst::createDescription(conn->webrtc, "create-answer", "answer");
    const QString sdp = co_await asking;
    co_return Description{QStringLiteral("answer"), sdp};
  }

  QCoro::Task<void> setLocalDescription(Description d) override {
    auto self = shared_from_this();
    auto conn = target();
    if (!conn) throw StateError(QStringLiteral("соединение закрыто"));
    if (d.type == QLatin1String("rollback")) {
      // Only an unanswered restart can be taken back: its fresh connection is dropped and the
      // current one was never changed. Any other rollback throws.
      if (_pending && !_pending->hasRemote) {
        _pending.reset();
        _signaling = SignalingState::stable;
        co_return;
      }
      throw StateError(QStringLiteral("откат не поддерживается"));
    }
    const bool offer = d.type == QLatin1String("offer");
    GstSDPMessage* msg = parseSdp(d.sdp);
    // Stored before the description is applied, because that starts candidate gathering, and
    // onCandidate() looks up the mid of its line here.
    conn->localLines = mediaLines(msg);
    gst_sdp_message_free(msg);
    auto setting = gst::setDescription(conn->webrtc, "set-local-description",
                            offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, d.sdp);
    co_await setting;
    _signaling = offer ? SignalingState::haveLocalOffer : SignalingState::stable;
    // The receiver of a restart answered from the fresh connection: it takes over.
    if (!offer && conn == _pending) promote();
  }

  QCoro::Task<void> setRemoteDescription(Description d) override {
    auto self = shared_from_this();
    const bool offer = d.type == QLatin1String("offer");
    GstSDPMessage* msg = parseSdp(d.sdp);
    std::vector<MediaLine> lines = mediaLines(msg);
    gst_sdp_message_free(msg);
    if (!_current) throw StateError(QStringLiteral("соединение закрыто"));
    // A new ICE user fragment on the first line marks a restart, such as "aaaa" before and "bbbb"
    // now. An offer with the same fragment is applied to the current connection. An existing
    // _pending is kept and not replaced.
    if (offer && _current->hasRemote && !_pending && !lines.empty() && !_current->remoteLines.empty() &&
        lines.front().ufrag != _current->remoteLines.front().ufrag) {
      // The peer restarted: answer from a fresh connection.
      _pending = makeConn();
    }
    auto conn = target();
    auto setting = gst::setDescription(conn->webrtc, "set-remote-description",
                            offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, d.sdp);
    co_await setting;
    // During the wait the connection may have been closed, rolled back or replaced. Its result
    // then no longer concerns this object, and none of the state below may be changed for it.
    if (conn != target() && conn != _current) co_return;
    conn->hasRemote = true;
    conn->remoteLines = lines;
    conn->tuneBitrate();
    _signaling = offer ? SignalingState::haveRemoteOffer : SignalingState::stable;
    for (size_t i = 0; i < lines.size(); ++i) {
      const QString& kind = lines[i].kind;
      if (kind != QLatin1String("audio") && kind != QLatin1String("video")) continue;
      // Lines the peer added get a transceiver of their own at the same index, ready for a track
      // to be put into its sender.
      if (i >= _transceivers.size()) addXcvr(kind);
      // The senders move to the fresh connection at once, whatever direction is stored, so its
      // answer carries the same lines as before.
      if (conn == _pending && offer) conn->attach(i, _transceivers[i]->gstSender(), true);
    }
    // The peer answered this side's restart. Promotion comes before the tracks are raised, so what
    // follows already sees the fresh connection as the current one.
    if (!offer && conn == _pending) promote();
    // Receive pads come only with RTP: each receiving line raises its track now.
    for (size_t i = 0; i < lines.size(); ++i) {
      // A line raises its track once. After a restart the existing hub is fed by the new
      // connection's decoder, so the application keeps the track it has and gets no second event.
      if (!lines[i].sends || _remote.count(i)) continue;
      const QString& kind = lines[i].kind;
      if (kind != QLatin1String("audio") && kind != QLatin1String("video")) continue;
      auto hub = std::make_shared<HubTrack>(kind);
      _remote.emplace(i, hub);
      for (const auto& c : {_current, _pending}) {
        if (!c) continue;
        // decode() reads this map from a GStreamer thread, hence the lock. During a restart either
        // connection may be the one that delivers, so both taps learn of the hub.
        std::lock_guard lock(c->tap->m);
        c->tap->remote[guint(i)] = hub;
      }
      if (kind == QLatin1String("audio")) _stack->play(hub);
      if (onTrack) onTrack(TrackEvent{hub});
    }
  }

  QCoro::Task<void> addCandidate(Candidate c) override {
    // An empty candidate marks the end of the peer's list; it is accepted and has no effect.
    if (!c.candidate || c.candidate->isEmpty()) co_return;
    QString text = *c.candidate;
    // Takes the candidate either as a bare value or as a whole attribute line: "a=candidate:..."
    // becomes "candidate:...".
    if (text.startsWith(QLatin1String("a="))) text.remove(0, 2);
    static const QRegularExpression shape(
        QStringLiteral("^candidate:\\S+ \\d+ (udp|tcp|UDP|TCP) \\d+ \\S+ \\d+ typ (host|srflx|prflx|relay)( .*)?$"));
    // Checked here because the signal below returns nothing, so a malformed candidate would not be
    // reported to the caller.
    if (!shape.match(text).hasMatch()) throw FormatError(QStringLiteral("кандидат не читается"));
    auto conn = target();
    if (!conn) throw StateError(QStringLiteral("соединение закрыто"));
    std::optional<qint64> index = c.sdpMLineIndex;
    if (!index && c.sdpMid) {
      for (size_t i = 0; i < conn->remoteLines.size(); ++i) {
        if (conn->remoteLines[i].mid == *c.sdpMid) index = qint64(i);
      }
    }
    // The upper bound is known only after a remote description. Before that an explicit index of
    // zero or more is passed on, while a candidate with only a mid is refused.
    if (!index || *index < 0 || (conn->hasRemote && *index >= qint64(conn->remoteLines.size()))) {
      throw FormatError(QStringLiteral("кандидат без своей строки"));
    }
    g_signal_emit_by_name(conn->webrtc, "add-ice-candidate", guint(*index), text.toUtf8().constData());
    co_return;
  }

  TransceiverPtr addTransceiver(const QString& kind, const QString& direction, StreamPtr) override {
    auto t = addXcvr(kind);
    // Written directly and not through setDirection(), whose callback could attach the sender at
    // this point.
    t->direction = direction;
    // Before a remote description the line is built straight away so that the next offer contains
    // it. Afterwards the sender waits for createAnswer() or setDirection().
    if (_current && !_current->hasRemote) _current->attach(_current->sendSlots.size(), t->gstSender(), false);
    return t;
  }

  std::vector<TransceiverPtr> transceivers() const override { return {_transceivers.begin(), _transceivers.end()}; }

  QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) override {
    auto t = addTransceiver(track->kind(), QStringLiteral("sendrecv"), stream);
    auto sender = t->sender();
    // Attaching may already have started silence on an audio line; putting the track in replaces
    // it.
    auto replacing = sender->replaceTrack(track);
    co_await replacing;
    co_return sender;
  }

  SignalingState signalingState() const override { return _closed ? SignalingState::closed : _signaling; }

  void close() override {
    _closed = true;
    // The timer goes first, so no check runs on a closing connection. The Conn destructors stop
    // the pipelines, and a Conn still held by a suspended coroutine closes when that lets go.
    // Further calls find nothing left to do.
    _watch.reset();
    _pending.reset();
    _current.reset();
  }

  // ---- events from the connections' threads, on the interface thread

  void onCandidate(const std::shared_ptr<Conn>& conn, guint mline, QString candidate) {
    // Events are posted and may arrive after their connection was replaced. Candidates of a
    // pending restart do pass, because the peer needs them before that connection can take over.
    if (conn != _current && conn != _pending) return;
    Candidate c;
    c.candidate = candidate;
    c.sdpMLineIndex = mline;
    if (mline < conn->localLines.size()) c.sdpMid = conn->localLines[mline].mid;
    if (onIceCandidate) onIceCandidate(c);
  }

  void onPcState(const std::shared_ptr<Conn>& conn, GstWebRTCPeerConnectionState state) {
    // A pending connection stays silent here; the application hears of it only from the moment it
    // is promoted.
    if (conn != _current) return;
    switch (state) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        // Reported only at the very beginning. The fresh connection of a restart passes through
        // this state as well, and the application would otherwise see a running call fall back to
        // connecting.
        if (_reported == PcState::fresh) report(PcState::connecting);
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        if (!conn->connected) {
          // Starts the silence clock now. From the initial 0 the next check would compute a huge
          // gap and report a disconnect right after connecting.
          conn->tap->lastRx = std::max<qint64>(conn->tap->lastRx, monotonicMs());
          // Placed under the check of `connected`, so a repeated state does not add a second set
          // of probes.
          conn->watchTransport();
        }
        conn->connected = true;
        report(PcState::connected);
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        report(PcState::failed);
        break;
      default:
        break;
    }
  }

  void onIceState(const std::shared_ptr<Conn>& conn, GstWebRTCICEConnectionState state) {
    if (conn != _current) return;
    static const std::map<GstWebRTCICEConnectionState, IceState> map{
        {GST_WEBRTC_ICE_CONNECTION_STATE_NEW, IceState::fresh},
        {GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING, IceState::checking},
        {GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED, IceState::connected},
        {GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED, IceState::completed},
        {GST_WEBRTC_ICE_CONNECTION_STATE_FAILED, IceState::failed},
        {GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED, IceState::disconnected},
        {GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED, IceState::closed}};
    auto it = map.find(state);
    if (it == map.end()) return;
    // Failed ICE is raised as a failed connection without waiting for the peer connection state;
    // if that follows, report() drops the repetition.
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) report(PcState::failed);
    // Connected ICE says only that a path was found; packets say the rest.
    if (it->second != IceState::connected && it->second != IceState::completed && onIceConnectionState) {
      onIceConnectionState(it->second);
    }
  }

 private:
  std::shared_ptr<GstTransceiverImpl> addXcvr(const QString& kind) {
    // The index at creation is the m-line for good: transceivers are only ever appended.
    const guint mline = guint(_transceivers.size());
    std::weak_ptr<GstPc> weak = weak_from_this();
    auto sender = std::make_shared<GstSender>(kind);
    // Weak pointers, because GstPc owns the transceiver and a strong one would keep both alive for
    // ever.
    auto t = std::make_shared<GstTransceiverImpl>(sender, [weak, mline](const QString& d) {
      auto self = weak.lock();
      if (!self || !self->_current || !self->_current->hasRemote || !d.startsWith(QLatin1String("send"))) return;
      self->_current->attach(mline, self->_transceivers[mline]->gstSender(), true);
    });
    std::weak_ptr<GstTransceiverImpl> weakT = t;
    sender->onParameters = [weak] {
      if (auto self = weak.lock()) {
        // During a restart both connections encode for the same sender, so a new limit has to
        // reach both.
        for (const auto& c : {self->_current, self->_pending}) {
          if (c) c->tuneBitrate();
        }
      }
    };
    _transceivers.push_back(t);
    return t;
  }

  // Negotiation goes to the fresh connection while a restart is under way; state reports and the
  // silence check stay with the current one.
  std::shared_ptr<Conn> target() const { return _pending ? _pending : _current; }

  void promote() {
    // The inner exchange empties _pending, the outer one puts its value into _current and returns
    // the old connection. That is closed only after the swap and explicitly, since a suspended
    // coroutine may still hold it. Senders already have the fresh target, so their feed does not
    // break off.
    auto old = std::exchange(_current, std::exchange(_pending, nullptr));
    if (old) old->close();
  }

  void report(PcState s) {
    // Keeps the application from hearing the same state twice, for instance when a restarted
    // connection connects while the old state was still `connected`.
    if (s == _reported) return;
    // Stored before the callbacks run, so a callback that leads back here compares with the new
    // state. ICE is raised before the connection state.
    _reported = s;
    if (s == PcState::connected && onIceConnectionState) onIceConnectionState(IceState::connected);
    if (onConnectionState) onConnectionState(s);
  }

  // Without packets for 2 s the connection counts as disconnected; their return reconnects it.
  // Both sides always send (a line without a microphone sends silence), so a quiet peer is
  // no sign of a broken path.
  void watch() {
    if (!_current || !_current->connected) return;
    const qint64 silence = monotonicMs() - _current->tap->lastRx;
    // With the last packet at 10000 ms, a check at 12000 finds exactly 2000 and waits; the one at
    // 12250 reports the disconnect. Only a connected state can be lost this way, so a failed
    // connection is left as it is.
    if (_reported == PcState::connected && silence > kSilentAfterMs) {
      report(PcState::disconnected);
    } else if (_reported == PcState::disconnected && silence < kWatchMs * 2) {
      report(PcState::connected);
    }
  }

  std::shared_ptr<Conn> makeConn() {
    auto conn = std::make_shared<Conn>();
    conn->pipeline = gst_pipeline_new(nullptr);
    conn->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!conn->webrtc) throw StateError(QStringLiteral("нет webrtcbin"));
    // Taken before the bin claims the new element's floating reference, so Conn ends up with one
    // of its own for close() to return.
    gst_object_ref(conn->webrtc);
    gst_bin_add(GST_BIN(conn->pipeline), conn->webrtc);
    conn->tap->pipeline = conn->pipeline;
    g_object_set(conn->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst::applyIceServers(conn->webrtc, _config.value("iceServers", Json()));
    // Tracks raised earlier are made known to the fresh connection, so its decoders continue into
    // the same hubs.
    for (const auto& [mline, hub] : _remote) conn->tap->remote[guint(mline)] = hub;

    // Both ends are weak, so a signal handler keeps neither object alive, and an event that
    // arrives after one of them is gone is dropped. post() copies the pointers, as the Link itself
    // may be freed before the posted call runs.
    struct Link {
      std::weak_ptr<GstPc> pc;
      std::weak_ptr<Conn> conn;
      // Runs fn on the interface thread while both still live.
      void post(std::function<void(GstPc&, const std::shared_ptr<Conn>&)> fn) const {
        gst::postToInterface(nullptr, [pc = pc, conn = conn, fn = std::move(fn)] {
          auto p = pc.lock();
          auto c = conn.lock();
          if (p && c) fn(*p, c);
        });
      }
    };
    // Shared by three handlers, each with a box of its own that its destroy callback frees.
    auto link = std::make_shared<Link>(Link{weak_from_this(), conn});
    auto destroy = [](gpointer d, GClosure*) { unboxed<Link>(d); };
    g_signal_connect_data(conn->webrtc, "on-ice-candidate",
                          G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                            const QString text = QString::fromUtf8(candidate);
                            unbox<Link>(data).post([mline, text](GstPc& pc, const auto& c) { pc.onCandidate(c, mline, text); });
                          }),
                          boxed(link), destroy, GConnectFlags(0));
    g_signal_connect_data(conn->webrtc, "notify::connection-state",
                          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                            GstWebRTCPeerConnectionState state;
                            // Read on the notifying thread and passed along by value; a read on
                            // the interface thread could already see a later state and skip this
                            // one.
                            g_object_get(webrtc, "connection-state", &state, nullptr);
                            unbox<Link>(data).post([state](GstPc& pc, const auto& c) { pc.onPcState(c, state); });
                          }),
                          boxed(link), destroy, GConnectFlags(0));
    g_signal_connect_data(conn->webrtc, "notify::ice-connection-state",
                          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                            GstWebRTCICEConnectionState state;
                            g_object_get(webrtc, "ice-connection-state", &state, nullptr);
                            unbox<Link>(data).post([state](GstPc& pc, const auto& c) { pc.onIceState(c, state); });
                          }),
                          boxed(link), destroy, GConnectFlags(0));
    g_signal_connect_data(conn->webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                            // Pads requested for sending raise the same signal; only source pads
                            // carry received media.
                            if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                            // Runs right on the GStreamer thread, because the pad needs its
                            // decoder before data flows. It therefore uses only the tap and not
                            // the GstPc.
                            decode(*static_cast<std::shared_ptr<Tap>*>(data), pad);
                          }),
                          boxed(conn->tap), [](gpointer d, GClosure*) { unboxed<Tap>(d); }, GConnectFlags(0));
    // By now all handlers are connected and the ICE servers set, so no early event is missed.
    if (gst_element_set_state(conn->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      throw StateError(QStringLiteral("webrtcbin не запустился"));
    }
    std::weak_ptr<Conn> weakConn = conn;
    // Entries of closed connections are cleared out whenever a new one is made, so restarts do not
    // make the list grow.
    std::erase_if(_stack->cutters, [](const auto& c) { return c.first.expired(); });
    _stack->cutters.emplace_back(conn, [weakConn] {
      if (auto c = weakConn.lock(); c && c->pipeline) c->cutTransport();
    });
    return conn;
  }

  // A received stream: depayload and decode into the m-line's hub.
  static void decode(const std::shared_ptr<Tap>& tapPtr, GstPad* pad) {
    Tap& tap = *tapPtr;
    GstWebRTCRTPTransceiver* t = nullptr;
    g_object_get(pad, "transceiver", &t, nullptr);
    // A value no line has: without a transceiver the lookup below misses and the search by kind
    // decides.
    guint mline = G_MAXUINT;
    if (t) {
      g_object_get(t, "mlineindex", &mline, nullptr);
      gst_object_unref(t);
    }
    QString media;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A new pad may have no negotiated caps yet; the caps it could produce still tell sound from
    // video.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    if (caps && !gst_caps_is_empty(caps)) {
      media = QString::fromUtf8(gst_structure_get_string(gst_caps_get_structure(caps, 0), "media"));
    }
    if (caps) gst_caps_unref(caps);
    // The m-line's hub; failing that (the pad's transceiver is not always told), the one
    // of the stream's kind.
    std::shared_ptr<HubTrack> hub;
    {
      std::lock_guard lock(tap.m);
      // The hub of the line is taken unless the stream's kind is known and contradicts it.
      if (auto it = tap.remote.find(mline); it != tap.remote.end() && (media.isEmpty() || it->second->kind() == media)) {
        hub = it->second;
      }
      // Goes through the lines in ascending order and stops at the first of the right kind, so
      // with two video lines the lower one gets the picture.
      for (auto it = tap.remote.begin(); !hub && it != tap.remote.end(); ++it) {
        if (it->second->kind() == media) hub = it->second;
      }
    }
    GstElement* pipeline = tap.pipeline.load();
    if (!pipeline) return;
    const bool audio = hub ? hub->kind() == QLatin1String("audio") : false;
    // A stream without a hub still needs somewhere to go: an unlinked pad would return a flow
    // error upstream. Video keeps at most two frames and drops old ones, while sound is passed on
    // without dropping.
    QString chain = !hub ? QStringLiteral("fakesink sync=false")
                    : audio ? QStringLiteral("queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! ") +
                                  QLatin1String(kAudioCaps) + QStringLiteral(" ! appsink name=out sync=false")
                            : QStringLiteral("queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=I420 ! "
                                             "appsink name=out sync=false max-buffers=2 drop=true");
    QString error;
    GstElement* bin = parseBin(chain, &error);
    if (!bin) return;
    // The callbacks are in place before the bin starts, so the first decoded sample is not lost.
    if (hub) feedHub(bin, hub);
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }

  std::shared_ptr<GstRtcStack::State> _stack;
  Json _config;
  std::shared_ptr<Conn> _current, _pending;
  std::vector<std::shared_ptr<GstTransceiverImpl>> _transceivers;
  // Tracks already raised, by m-line. It outlives the single connections, which is what carries
  // tracks over a restart.
  std::map<size_t, std::shared_ptr<HubTrack>> _remote;
  std::unique_ptr<QTimer> _watch;
  SignalingState _signaling = SignalingState::stable;
  // The last state told to the application, which may differ from webrtcbin's own: `disconnected`
  // here comes from missing packets.
  PcState _reported = PcState::fresh;
  bool _closed = false;
};

}  // namespace

// ---- the stack

GstRtcStack::GstRtcStack(GstStackOptions options) : _s(std::make_shared<State>()) { _s->options = std::move(options); }

GstRtcStack::~GstRtcStack() = default;

QStringList GstRtcStack::requiredElements(bool processAudio) {
  // Covers the elements named in the launch lines above and those webrtcbin needs for its
  // transport. Asking for them up front turns a missing plugin into one clear error in
  // createPeerConnection.
  QStringList names{QStringLiteral("webrtcbin"),    QStringLiteral("nicesrc"),      QStringLiteral("nicesink"),
                    QStringLiteral("dtlssrtpenc"),  QStringLiteral("srtpenc"),      QStringLiteral("opusenc"),
                    QStringLiteral("opusdec"),      QStringLiteral("rtpopuspay"),   QStringLiteral("rtpopusdepay"),
                    QStringLiteral("vp8enc"),       QStringLiteral("vp8dec"),       QStringLiteral("rtpvp8pay"),
                    QStringLiteral("rtpvp8depay"),  QStringLiteral("appsrc"),       QStringLiteral("appsink"),
                    QStringLiteral("audioconvert"), QStringLiteral("audioresample"), QStringLiteral("videoconvert"),
                    QStringLiteral("videoscale"),   QStringLiteral("audiotestsrc")};
  if (processAudio) names << QStringLiteral("webrtcdsp") << QStringLiteral("webrtcechoprobe");
  return names;
}

QCoro::Task<PeerConnectionPtr> GstRtcStack::createPeerConnection(Json config) {
  if (auto failed = gst::initialize()) throw StateError(QStringLiteral("GStreamer: ") + *failed);
  const QStringList missing = gst::missingElements(requiredElements(_s->options.processAudio) + _s->options.extraElements);
  if (!missing.isEmpty()) {
    throw StateError(QStringLiteral("нет элементов GStreamer: ") + missing.join(QStringLiteral(", ")));
  }
  auto pc = std::make_shared<GstPc>(_s, std::move(config));
  pc->start();
  co_return pc;
}

StreamPtr GstRtcStack::createLocalStream(const QString& label) {
  return std::make_shared<ListStream>(ListStream::newId(label));
}

namespace {

// The device a capture request names: {"optional": [{"sourceId": id}]}.
std::optional<QString> sourceIdOf(const Json& constraints) {
  if (!constraints.is_object()) return std::nullopt;
  auto it = constraints.find("optional");
  if (it == constraints.end() || !it->is_array()) return std::nullopt;
  for (const auto& o : *it) {
    if (o.is_object() && o.contains("sourceId") && o["sourceId"].is_string()) return qs(o["sourceId"].get<std::string>());
  }
  return std::nullopt;
}

// An absent kind, null and false mean no; true or an object with wishes means yes.
bool asked(const Json& constraints, const char* kind) {
  auto it = constraints.find(kind);
  return it != constraints.end() && !(it->is_boolean() && !it->get<bool>()) && !it->is_null();
}

}  // namespace

QCoro::Task<StreamPtr> GstRtcStack::getUserMedia(Json constraints) {
  if (auto failed = gst::initialize()) throw StateError(QStringLiteral("NotReadableError: could not start: ") + *failed);
  // Keeps the shared state alive while the capture starts, even if the stack itself is destroyed
  // meanwhile.
  auto state = _s;
  auto stream = std::make_shared<ListStream>(QUuid::createUuid().toString(QUuid::WithoutBraces));
  // Sound first, then video, one after the other. If the second fails, the exception releases the
  // stream and with it the first track, whose destructor stops its pipeline.
  for (const char* kind : {"audio", "video"}) {
    if (!asked(constraints, kind)) continue;
    const QString k = QLatin1String(kind);
    const bool audio = k == QLatin1String("audio");
    std::optional<QString> id = sourceIdOf(constraints[kind]);
    // An id in the request goes before the microphone chosen through selectAudioInput.
    if (audio && !id) id = state->inputId;
    if (audio && state->options.processAudio) state->ensureOutput();
    QString error;
    GstElement* source = state->makeSource(k, id, &error);
    if (!source) throw StateError(error);
    auto track = std::make_shared<LocalTrack>(k);
    auto starting = track->start(source, audio && state->options.processAudio);
    co_await starting;
    // Listed only after a successful start, so selectAudioInput does not restart a track that is
    // still starting here.
    if (audio) state->audioTracks.push_back(track);
    stream->addTrack(track);
  }
  co_return stream;
}

namespace {

// The source a screen request names: {"deviceId": {"exact": id}}.
std::optional<QString> screenIdOf(const Json& video) {
  if (!video.is_object()) return std::nullopt;
  auto it = video.find("deviceId");
  if (it == video.end() || !it->is_object()) return std::nullopt;
  auto exact = it->find("exact");
  if (exact == it->end() || !exact->is_string()) return std::nullopt;
  return qs(exact->get<std::string>());
}

// {"frameRate": {"ideal": n}} or {"mandatory": {"frameRate": n}}; 15 when neither says.
int frameRateOf(const Json& video) {
  const Json* rate = nullptr;
  if (!video.is_object()) return 15;
  // "mandatory" is looked at first, and a rate in it hides a plain one. A bare number in
  // "frameRate" works as well as an object with "ideal".
  if (auto it = video.find("mandatory"); it != video.end() && it->is_object() && it->contains("frameRate")) {
    rate = &(*it)["frameRate"];
  } else if (auto f = video.find("frameRate"); f != video.end()) {
    rate = f->is_object() && f->contains("ideal") ? &(*f)["ideal"] : &*f;
  }
  if (!rate || !rate->is_number()) return 15;
  // Rounded and then limited: 29.97 becomes 30, 0.2 becomes 0 and then 1, and 120 becomes 60.
  return std::clamp(int(std::lround(rate->get<double>())), 1, 60);
}

}  // namespace

std::shared_ptr<DesktopCapture> GstRtcStack::desktop() const {
  // Made on first use and kept in the shared options, so the ids listed by screenSources() are
  // looked up in the same object afterwards.
  if (!_s->options.desktop) _s->options.desktop = createX11DesktopCapture();
  return _s->options.desktop;
}

QCoro::Task<StreamPtr> GstRtcStack::getDisplayMedia(Json constraints) {
  if (auto failed = gst::initialize()) throw StateError(QStringLiteral("NotReadableError: could not start: ") + *failed);
  const Json video = constraints.is_object() ? constraints.value("video", Json()) : Json();
  if (!asked(constraints, "video")) throw StateError(QStringLiteral("TypeError: нужна картинка"));
  // The id picks one of the listed sources; it goes into properties, never a launch line.
  const auto target = desktop()->target(screenIdOf(video));
  if (!target) throw StateError(QStringLiteral("NotFoundError: такого экрана или окна нет"));
  tolerateX11Errors();
  GstElement* source = gst_element_factory_make("ximagesrc", nullptr);
  if (!source) throw StateError(QStringLiteral("NotFoundError: нет элемента ximagesrc"));
  g_object_set(source, "display-name", target->display.constData(), "use-damage", FALSE, nullptr);
  // Without a window the element captures the display's screen; the id narrows it to one window.
  if (target->window) g_object_set(source, "xid", guint64(target->window), nullptr);
  auto track = std::make_shared<LocalTrack>(QStringLiteral("video"));
  // The rate is set as a filter right behind the source, so frames beyond it are not even
  // converted.
  auto starting = track->start(source, false, QStringLiteral("capsfilter caps=video/x-raw,framerate=%1/1").arg(frameRateOf(video)));
  co_await starting;
  // A closed window does not stop the capture; it is watched for.
  if (target->window) track->watchSource([d = desktop(), t = *target] { return d->shows(t); });
  auto stream = std::make_shared<ListStream>(QUuid::createUuid().toString(QUuid::WithoutBraces));
  stream->addTrack(track);
  co_return stream;
}

namespace {

// The sound server's copy of an output's sound: listed as a source, yet no microphone.
bool isMonitor(GstDevice* d) {
  GstStructure* props = gst_device_get_properties(d);
  // Read from the device's properties, because the class of such a source is the same as a
  // microphone's. A device without properties counts as real.
  const bool monitor = props && g_strcmp0(gst_structure_get_string(props, "device.class"), "monitor") == 0;
  if (props) gst_structure_free(props);
  return monitor;
}

}  // namespace

QCoro::Task<std::vector<Device>> GstRtcStack::devices() {
  // A copy: the coroutine would move a named member out.
  if (_s->options.devices) co_return std::vector<Device>(*_s->options.devices);
  std::vector<Device> out;
  // A failed GStreamer start gives an empty list here, not an exception as in the capture calls.
  if (gst::initialize()) co_return out;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  GList* list = gst_device_monitor_get_devices(monitor);
  for (GList* l = list; l; l = l->next) {
    GstDevice* d = GST_DEVICE(l->data);
    if (isMonitor(d)) continue;
    Device dev;
    const QString cls = QString::fromUtf8(gst_device_get_device_class(d));
    dev.kind = cls.contains(QLatin1String("Video")) ? QStringLiteral("videoinput")
               : cls.contains(QLatin1String("Sink")) ? QStringLiteral("audiooutput")
                                                     : QStringLiteral("audioinput");
    // Ids are the sound server's names and camera paths, as the capture takes them.
    for (const char* property : {"internal-name", "device-path"}) {
      // The first property that yields an id is kept. The class is asked beforehand because GLib
      // warns about reading a property that does not exist.
      if (!dev.id.isEmpty() || !g_object_class_find_property(G_OBJECT_GET_CLASS(d), property)) continue;
      gchar* value = nullptr;
      g_object_get(d, property, &value, nullptr);
      dev.id = QString::fromUtf8(value);
      g_free(value);
    }
    // The fallback for devices whose objects carry no such property: the first known key in their
    // general properties, in the order given.
    if (GstStructure* props = dev.id.isEmpty() ? gst_device_get_properties(d) : nullptr) {
      for (const char* key : {"node.name", "api.v4l2.path", "device.path"}) {
        if (const gchar* v = gst_structure_get_string(props, key)) {
          dev.id = QString::fromUtf8(v);
          break;
        }
      }
      gst_structure_free(props);
    }
    gchar* label = gst_device_get_display_name(d);
    dev.label = QString::fromUtf8(label);
    g_free(label);
    out.push_back(dev);
  }
  g_list_free_full(list, gst_object_unref);
  gst_object_unref(monitor);
  co_return out;
}

QCoro::Task<std::vector<ScreenSource>> GstRtcStack::screenSources(QSize thumbnail) {
  // Pictures of every window take a while: off the interface thread.
  auto listing = QtConcurrent::run([d = desktop(), thumbnail] { return d->sources(thumbnail); });
  const std::vector<DesktopSource> found = co_await listing;
  std::vector<ScreenSource> out;
  for (const auto& f : found) out.push_back({f.id, f.name, f.type, f.thumbnail});
  co_return out;
}

QCoro::Task<void> GstRtcStack::selectAudioInput(QString id) {
  auto state = _s;
  // Remembered for later captures too, which use it when their request names no device.
  state->inputId = id;
  // Live microphones move to the new device; their senders keep the same tracks.
  std::erase_if(state->audioTracks, [](const auto& w) { return w.expired(); });
  // Walks a copy, because other captures may add to the list while this coroutine waits for a
  // device to start.
  for (const auto& weak : std::vector(state->audioTracks)) {
    auto track = weak.lock();
    if (!track) continue;
    QString error;
    GstElement* source = state->makeSource(QStringLiteral("audio"), id, &error);
    if (!source) throw StateError(error);
    // start() stops the old pipeline itself, then returns once the new device has delivered a
    // sample; the next track follows after that.
    auto starting = track->start(source, state->options.processAudio);
    co_await starting;
  }
}

QCoro::Task<void> GstRtcStack::selectAudioOutput(QString id) {
  auto state = _s;
  // Choosing the current device again would only interrupt the sound.
  if (state->outputId == id) co_return;
  state->outputId = id;
  auto playing = state->outputTrack.lock();
  // With no output built yet the stored id is enough; ensureOutput() uses it when the first sound
  // needs it.
  if (!state->output) co_return;
  state->closeOutput();
  state->ensureOutput();
  // Closing gave up the subscription, so the track that was playing has to be subscribed to the
  // new pipeline again.
  if (playing) state->play(playing);
  co_return;
}

std::unique_ptr<Renderer> GstRtcStack::createRenderer() { return std::make_unique<FrameRenderer>(); }

bool GstRtcStack::canShareScreen() const {
  // Worked out once and kept for the life of the stack, so a display that appears later does not
  // change the answer.
  if (!_s->canShare) {
    _s->canShare = !gst::initialize() && gst::missingElements({QStringLiteral("ximagesrc")}).isEmpty() && desktop()->available();
  }
  return *_s->canShare;
}

void GstRtcStack::cutConnections() {
  // The list is emptied before the calls, so each connection is cut once. Connections made
  // afterwards are not affected, and the cut ones show up as disconnected after about two seconds.
  for (const auto& [conn, cut] : std::exchange(_s->cutters, {})) cut();
}

}  // namespace pelk::rtc
