/*
 * Runs data channels over GStreamer's webrtcbin, one pipeline per peer connection. createPeer
 * checks the plugins and starts a peer; channels opened by either side are wrapped in a port.
 * Signals arrive on GStreamer's threads, so handlers copy what they need and post it to the
 * interface thread, holding the target weakly. A peer, its ports and a probe on the SCTP decoder's
 * input share one gate: ports raise its counts, and the probe drops data packets while it is
 * closed. A shared_ptr must own each object before start() or watch() connects its signals.
 */
#include "gst_data_channel.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <atomic>
#include <utility>

#include "errors.h"
#include "log.h"
#include "platform/gst_runtime.h"
#include "platform/gst_webrtc.h"

namespace pelk {

using gst::boxed;
using gst::unbox;
using gst::unboxed;

namespace {

// Whether ICE finds an address besides loopback by itself.
bool hasNetworkAddress() {
  for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
    // A machine with nothing but link-local addresses counts as having no network, so start()
    // falls back to loopback for it too.
    if (!a.isLoopback() && !a.isLinkLocal()) return true;
  }
  return false;
}

// GObject calls this when a signal closure goes away, so the box given to g_signal_connect_data
// lives as long as its handler.
template <typename T>
void destroyBox(gpointer data, GClosure*) {
  unboxed<T>(data);
}

// Runs fn on the interface thread while the object still lives.
template <typename T>
void post(const std::weak_ptr<T>& weak, std::function<void(T&)> fn) {
  gst::postToInterface(nullptr, [weak, fn = std::move(fn)] {
    // The lock is taken on the interface thread, not when posting: an object that died in between
    // is skipped, and one that lives cannot die while fn runs.
    if (auto p = weak.lock()) fn(*p);
  });
}

// What a peer connection lets in. While a channel's reader is behind, or the interface thread
// has not taken what came, packets carrying data are dropped before the SCTP stack sees them:
// the peer sends them again later, so the sender waits instead of memory filling up. It sends
// them only after its SCTP retransmission timeout (a second or more), so a disk slower than
// the network slows such a download more than the disk alone would.
struct IncomingGate {
  // The comparison is strict: with exactly 4194304 bytes waiting the gate is still open, and one
  // more byte closes it.
  static constexpr qint64 kMaxUndelivered = 4194304;
  std::atomic<int> held{0};              // channels whose reader paused
  std::atomic<qint64> undelivered{0};    // bytes posted to the interface thread, not yet taken

  bool closed() const { return held.load() > 0 || undelivered.load() > kMaxUndelivered; }
};

// Whether an SCTP packet carries a DATA or I-DATA chunk.
bool carriesData(const guint8* p, gsize n) {
  constexpr gsize kCommonHeader = 12;
  // Each chunk starts with a type byte, a flags byte and a two-byte big-endian length; the bound
  // keeps those four bytes inside the packet.
  for (gsize at = kCommonHeader; at + 4 <= n;) {
    const guint8 type = p[at];
    if (type == 0 || type == 64) return true;
    const gsize length = (gsize(p[at + 2]) << 8) | p[at + 3];
    // The length includes the chunk's own header, so less than 4 is malformed, and a length of 0
    // would keep the loop in place for ever.
    if (length < 4) return false;
    // Padding to four bytes is not part of the length: a chunk of 17 bytes moves on by 20. A
    // packet with a 16-byte SACK first has its next chunk at 12 + 16 = 28.
    at += (length + 3) & ~gsize(3);
  }
  // Packets with control chunks alone pass a closed gate, so acknowledgements for our own sending
  // and heartbeats still get through.
  return false;
}

bool bufferCarriesData(GstBuffer* buffer) {
  GstMapInfo map;
  // A buffer that cannot be mapped counts as carrying no data and is let through.
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
  const bool data = carriesData(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  return data;
}

// Runs on a streaming thread for what enters the decoder; the open case returns before any buffer
// is mapped, so normal traffic costs two atomic reads.
GstPadProbeReturn gateIncoming(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (!unbox<IncomingGate>(data).closed()) return GST_PAD_PROBE_OK;
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    return bufferCarriesData(buffer) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      // The probe's answer covers the whole list, so one data packet in it drops the control
      // packets beside it as well.
      if (bufferCarriesData(gst_buffer_list_get(list, i))) return GST_PAD_PROBE_DROP;
    }
  }
  return GST_PAD_PROBE_OK;
}

// Wraps one webrtcbin channel and owns one reference to it. Its callbacks run on the interface
// thread through post(), except onClosed, which close() also calls directly.
class GstPort final : public DcPort, public std::enable_shared_from_this<GstPort> {
 public:
  GstPort(GstWebRTCDataChannel* channel, std::shared_ptr<IncomingGate> gate)
      : _channel(channel), _gate(std::move(gate)) {}
  ~GstPort() override {
    // Gives back this port's share of the gate; a port that died while holding would otherwise
    // keep the peer's other channels blocked.
    holdIncoming(false);
    // Handlers go before the channel is closed, so closing it here does not signal into a port
    // that is being destroyed.
    for (gulong id : _handlers) g_signal_handler_disconnect(_channel, id);
    if (!_closed) gst_webrtc_data_channel_close(_channel);
    g_object_unref(_channel);
  }

  // Connects the channel's signals; they may come on any thread.
  void watch() {
    using Weak = std::weak_ptr<GstPort>;
    // The box holds a weak reference, so a connected signal does not keep the port alive.
    // weak_from_this() is empty until a shared_ptr owns the port, which is why this is not done in
    // the constructor.
    const auto hook = [this](const char* name, GCallback cb) {
      _handlers.push_back(g_signal_connect_data(_channel, name, cb, boxed(std::make_shared<Weak>(weak_from_this())),
                                                destroyBox<Weak>, GConnectFlags(0)));
    };
    // Holds the gate strongly beside the weak port, so bytes counted for a port that has since
    // died are still counted off.
    struct Incoming {
      Weak port;
      std::shared_ptr<IncomingGate> gate;
    };
    hook("on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
           post<GstPort>(unbox<Weak>(data), [](GstPort& p) {
             if (p.onOpen) p.onOpen();
           });
         }));
    hook("on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
           post<GstPort>(unbox<Weak>(data), [](GstPort& p) { p.closedNow(); });
         }));
    hook("on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* e, gpointer data) {
           const QString text = e ? QString::fromUtf8(e->message) : QString();
           post<GstPort>(unbox<Weak>(data), [text](GstPort& p) {
             debugLog(QStringLiteral("канал данных"), text);
             // An error ends the channel like a close; if on-close follows, closedNow() finds the
             // port closed and does nothing.
             p.closedNow();
           });
         }));
    hook("on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
           post<GstPort>(unbox<Weak>(data), [](GstPort& p) {
             if (p.onBufferedAmountLow) p.onBufferedAmountLow();
           });
         }));
    _handlers.push_back(g_signal_connect_data(
        _channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
          gsize n = 0;
          const auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &n)) : nullptr;
          // The GBytes belongs to the emitter and may go once the handler returns, so the content
          // is copied here. A null GBytes becomes an empty message.
          QByteArray copy(raw, qsizetype(n));
          const Incoming& in = unbox<Incoming>(data);
          // Counted before posting; the other way round the interface thread could subtract first
          // and take the count below zero.
          in.gate->undelivered += qint64(n);
          gst::postToInterface(nullptr, [port = in.port, gate = in.gate, copy = std::move(copy)]() mutable {
            // Subtracted before the port is looked up and before the array is moved away, so
            // size() is still the number that was added.
            gate->undelivered -= copy.size();
            auto p = port.lock();
            if (p && p->onMessage) p->onMessage(ChannelMessage::ofBytes(std::move(copy)));
          });
        }),
        boxed(std::make_shared<Incoming>(Incoming{weak_from_this(), _gate})), destroyBox<Incoming>, GConnectFlags(0)));
    hook("on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
           QString copy = QString::fromUtf8(text);
           post<GstPort>(unbox<Weak>(data), [copy = std::move(copy)](GstPort& p) mutable {
             if (p.onMessage) p.onMessage(ChannelMessage::ofText(std::move(copy)));
           });
         }));
  }

  bool isOpen() const override {
    // Starts as closed, so a failed property read does not report an open channel. The live state
    // is asked because on-open and on-close reach the port later, through a post.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(_channel, "ready-state", &state, nullptr);
    return !_closed && state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  qint64 bufferedAmount() const override {
    // g_object_get writes a 64-bit value through this pointer, so the variable must be a guint64.
    guint64 n = 0;
    g_object_get(_channel, "buffered-amount", &n, nullptr);
    return qint64(n);
  }
  void setBufferedAmountLowThreshold(qint64 bytes) override {
    // The value travels through variadic arguments without conversion, so the cast must match the
    // property's 64-bit type.
    g_object_set(_channel, "buffered-amount-low-threshold", guint64(bytes), nullptr);
  }
  void sendText(const QString& text) override {
    GError* e = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(_channel, text.toUtf8().constData(), &e)) {
      throw StateError(gst::errorOf(e));
    }
  }
  void sendBytes(const QByteArray& bytes) override {
    // The channel keeps the bytes until they are sent: a reference to the array's shared data
    // (a later write to the array detaches it).
    auto* kept = new QByteArray(bytes);
    // The GBytes points into the heap copy, and its free function deletes that copy with the last
    // reference, possibly after this port is gone.
    GBytes* shared = g_bytes_new_with_free_func(kept->constData(), gsize(kept->size()),
                                                [](gpointer p) { delete static_cast<QByteArray*>(p); }, kept);
    GError* e = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(_channel, shared, &e);
    // Drops our own reference on success and failure alike; from here the bytes last while the
    // channel keeps its reference.
    g_bytes_unref(shared);
    if (!ok) throw StateError(gst::errorOf(e));
  }
  void close() override {
    if (_closed) return;
    gst_webrtc_data_channel_close(_channel);
    // onClosed runs inside this call instead of waiting for on-close, which then changes nothing.
    closedNow();
  }
  void holdIncoming(bool held) override {
    // Repeating the same value must not count twice, as the gate adds up ports: two holding make
    // 2, and after one lets go the remaining 1 still keeps it closed.
    if (held == _held) return;
    _held = held;
    _gate->held += held ? 1 : -1;
  }

 private:
  void closedNow() {
    if (_closed) return;
    _closed = true;
    // Called through a copy, so the callback may replace or clear onClosed while it runs. The flag
    // is already set, so a close() from inside it returns at once.
    if (auto done = onClosed) done();
  }
  GstWebRTCDataChannel* _channel;
  std::shared_ptr<IncomingGate> _gate;
  std::vector<gulong> _handlers;
  bool _closed = false;
  bool _held = false;
};

// Owns the pipeline and a reference of its own to webrtcbin. Both pointers are set in start() and
// cleared in close(), and the signalling calls reach the element through live().
class GstPeer final : public DcPeer, public std::enable_shared_from_this<GstPeer> {
 public:
  ~GstPeer() override { close(); }

  void start(const Json& iceServers) {
    _pipeline = gst_pipeline_new(nullptr);
    _webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!_webrtc) {
      gst_object_unref(_pipeline);
      // Cleared so that close(), which the destructor calls, does not stop a pipeline already
      // released.
      _pipeline = nullptr;
      throw StateError(QStringLiteral("нет webrtcbin"));
    }
    // The bin takes over the element's floating reference; this extra one keeps _webrtc valid
    // until close() drops it.
    gst_object_ref(_webrtc);
    gst_bin_add(GST_BIN(_pipeline), _webrtc);
    g_object_set(_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst::applyIceServers(_webrtc, iceServers);
    if (!hasNetworkAddress()) useLoopback();

    using Weak = std::weak_ptr<GstPeer>;
    const auto hook = [this](const char* name, GCallback cb) {
      g_signal_connect_data(_webrtc, name, cb, boxed(std::make_shared<Weak>(weak_from_this())), destroyBox<Weak>,
                            GConnectFlags(0));
    };
    hook("on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
           const QString text = QString::fromUtf8(candidate);
           post<GstPeer>(unbox<Weak>(data), [mline, text](GstPeer& p) {
             if (p.onCandidate && !p._closed) p.onCandidate(DcCandidate{text, std::nullopt, qint64(mline)});
           });
         }));
    hook("notify::connection-state", G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
           GstWebRTCPeerConnectionState state;
           g_object_get(webrtc, "connection-state", &state, nullptr);
           // A disconnected state is not reported, since ICE may recover from it. Failed and
           // closed each post, so onFailed can be called more than once.
           if (state != GST_WEBRTC_PEER_CONNECTION_STATE_FAILED && state != GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) return;
           post<GstPeer>(unbox<Weak>(data), [](GstPeer& p) {
             if (p.onFailed) p.onFailed();
           });
         }));
    struct Channels {
      Weak peer;
      std::shared_ptr<IncomingGate> gate;
    };
    g_signal_connect_data(
        _webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
          // Watched here, before the channel can deliver anything.
          const Channels& c = unbox<Channels>(data);
          // The signal only lends the channel, and the port releases a reference when it dies, so
          // one is taken for it here.
          auto port = std::make_shared<GstPort>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)), c.gate);
          port->watch();
          // The post holds the port strongly. If the peer is gone, closed or has no onChannel, the
          // port dies with the post and its destructor closes the channel.
          post<GstPeer>(c.peer, [port](GstPeer& p) {
            if (p.onChannel && !p._closed) p.onChannel(port);
          });
        }),
        boxed(std::make_shared<Channels>(Channels{weak_from_this(), _gate})), destroyBox<Channels>, GConnectFlags(0));
    // The SCTP decoder is made once the session is negotiated; its input is gated from then on.
    g_signal_connect_data(
        _pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
          GstElementFactory* factory = gst_element_get_factory(element);
          // The decoder sits in a bin inside webrtcbin, hence the deep signal; elements from other
          // factories are passed over.
          if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "sctpdec") != 0) return;
          GstPad* sink = gst_element_get_static_pad(element, "sink");
          if (!sink) return;
          const auto& gate = *static_cast<std::shared_ptr<IncomingGate>*>(data);
          gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                            gateIncoming, boxed(gate), [](gpointer d) { unboxed<IncomingGate>(d); });
          // Releases the reference from gst_element_get_static_pad; the probe stays on the pad
          // with a box of its own.
          gst_object_unref(sink);
        }),
        boxed(_gate), destroyBox<IncomingGate>, GConnectFlags(0));
    // Started last, so the handlers above are in place before anything can be emitted. An
    // asynchronous state change is not a failure here.
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      close();
      throw StateError(QStringLiteral("webrtcbin не запустился"));
    }
  }

  std::shared_ptr<DcPort> createChannel(const QString& label) override {
    if (_closed) throw StateError(QStringLiteral("соединение закрыто"));
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(_webrtc, "create-data-channel", label.toUtf8().constData(), nullptr, &channel);
    if (!channel) throw StateError(QStringLiteral("канал данных не создан"));
    // The action signal hands over a reference, so the port adopts the channel without another
    // ref, unlike in on-data-channel.
    auto port = std::make_shared<GstPort>(channel, _gate);
    port->watch();
    return port;
  }

  QCoro::Task<QString> createOffer() override {
    return describeLocal("create-offer", "offer", GST_WEBRTC_SDP_TYPE_OFFER);
  }
  QCoro::Task<QString> createAnswer() override {
    return describeLocal("create-answer", "answer", GST_WEBRTC_SDP_TYPE_ANSWER);
  }

  QCoro::Task<void> setRemoteDescription(QString type, QString sdp) override {
    auto self = shared_from_this();
    const bool offer = type == QLatin1String("offer");
    if (!offer && type != QLatin1String("answer")) throw FormatError(QStringLiteral("неизвестный вид описания"));
    auto setting = gst::setDescription(live(), "set-remote-description",
                                       offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    co_await setting;
  }

  QCoro::Task<void> addCandidate(DcCandidate c) override {
    // An empty candidate marks the end of the peer's list and needs no action.
    if (c.candidate.isEmpty()) co_return;
    QString text = c.candidate;
    // Accepts the SDP attribute form too: "a=candidate:..." loses its first two characters and
    // then fits the pattern.
    if (text.startsWith(QLatin1String("a="))) text.remove(0, 2);
    static const QRegularExpression shape(
        QStringLiteral("^candidate:\\S+ \\d+ (udp|tcp|UDP|TCP) \\d+ \\S+ \\d+ typ (host|srflx|prflx|relay)( .*)?$"));
    if (!shape.match(text).hasMatch()) throw FormatError(QStringLiteral("кандидат не читается"));
    // One bundled line: every candidate belongs to the first.
    const qint64 index = c.sdpMLineIndex.value_or(0);
    // A missing index was read as 0, so this refuses just an explicit other line, negative ones
    // included.
    if (index != 0) throw FormatError(QStringLiteral("кандидат без своей строки"));
    // The signal returns no result, so malformed text has to be caught above. live() throws once
    // the peer is closed.
    g_signal_emit_by_name(live(), "add-ice-candidate", guint(index), text.toUtf8().constData());
    co_return;
  }

  // Never waits for the pipeline: the SCTP encoder may hold a streaming thread while the
  // association has no room (a peer that stopped reading or is gone), so its inputs are
  // flushed first, and the pipeline stops on a thread of its own. Its callbacks hold what
  // they touch themselves.
  void close() override {
    if (_closed) return;
    _closed = true;
    if (!_pipeline) return;
    // Clearing the pointer makes live() refuse from now on, also for a coroutine that resumes
    // after this close.
    gst_object_unref(std::exchange(_webrtc, nullptr));
    GstElement* pipeline = std::exchange(_pipeline, nullptr);
    gst::stopPipeline(pipeline, [pipeline] { gst::flushInputs(pipeline, "sctpenc"); });
  }

 private:
  GstElement* live() const {
    if (_closed || !_webrtc) throw StateError(QStringLiteral("соединение закрыто"));
    return _webrtc;
  }
  // Makes a description and sets it as the local one.
  QCoro::Task<QString> describeLocal(const char* signal, const char* field, GstWebRTCSDPType type) {
    // Keeps the peer alive across both waits, even if the caller lets go of it.
    auto self = shared_from_this();
    auto making = gst::createDescription(live(), signal, field);
    const QString sdp = co_await making;
    // live() is asked again because close() may have run during the first wait; the coroutine then
    // ends with StateError instead of using a released element.
    auto setting = gst::setDescription(live(), "set-local-description", type, sdp);
    co_await setting;
    co_return sdp;
  }
  // A machine with loopback only: the ICE agent is told to gather on 127.0.0.1.
  void useLoopback() {
    GObject* agent = nullptr;
    g_object_get(_webrtc, "ice-agent", &agent, nullptr);
    if (!agent) return;
    // Not every ICE agent has this signal, so it is looked up before it is emitted.
    if (g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(agent))) {
      gboolean added = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
    }
    g_object_unref(agent);
  }

  GstElement* _pipeline = nullptr;
  GstElement* _webrtc = nullptr;
  std::shared_ptr<IncomingGate> _gate = std::make_shared<IncomingGate>();
  bool _closed = false;
};

}  // namespace

QStringList GstDcStack::requiredElements() {
  return {QStringLiteral("webrtcbin"), QStringLiteral("nicesrc"), QStringLiteral("nicesink"),
          QStringLiteral("dtlsenc"),   QStringLiteral("dtlsdec"), QStringLiteral("sctpenc"),
          QStringLiteral("sctpdec")};
}

QCoro::Task<std::shared_ptr<DcPeer>> GstDcStack::createPeer(Json iceServers) {
  if (auto failed = gst::initialize()) throw StateError(QStringLiteral("GStreamer: ") + *failed);
  // webrtcbin creates several of these elements itself while connecting, so a missing plugin is
  // reported here, by name, and not as a later connection failure. The registry can be asked only
  // after initialisation.
  const QStringList missing = gst::missingElements(requiredElements());
  if (!missing.isEmpty()) throw StateError(QStringLiteral("нет элементов GStreamer: ") + missing.join(QStringLiteral(", ")));
  // start() is separate from construction because its handlers need weak_from_this(). If it
  // throws, the peer is destroyed here.
  auto peer = std::make_shared<GstPeer>();
  peer->start(iceServers);
  co_return peer;
}

}  // namespace pelk
