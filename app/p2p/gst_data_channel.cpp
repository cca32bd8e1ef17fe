#include "gst_data_channel.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>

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
    if (!a.isLoopback() && !a.isLinkLocal()) return true;
  }
  return false;
}

template <typename T>
void destroyBox(gpointer data, GClosure*) {
  unboxed<T>(data);
}

// Runs fn on the interface thread while the object still lives.
template <typename T>
void post(const std::weak_ptr<T>& weak, std::function<void(T&)> fn) {
  gst::postToInterface(nullptr, [weak, fn = std::move(fn)] {
    if (auto p = weak.lock()) fn(*p);
  });
}

class GstPort final : public DcPort, public std::enable_shared_from_this<GstPort> {
 public:
  explicit GstPort(GstWebRTCDataChannel* channel) : _channel(channel) {}
  ~GstPort() override {
    for (gulong id : _handlers) g_signal_handler_disconnect(_channel, id);
    if (!_closed) gst_webrtc_data_channel_close(_channel);
    g_object_unref(_channel);
  }

  // Connects the channel's signals; they may come on any thread.
  void watch() {
    using Weak = std::weak_ptr<GstPort>;
    const auto hook = [this](const char* name, GCallback cb) {
      _handlers.push_back(g_signal_connect_data(_channel, name, cb, boxed(std::make_shared<Weak>(weak_from_this())),
                                                destroyBox<Weak>, GConnectFlags(0)));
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
             p.closedNow();
           });
         }));
    hook("on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
           post<GstPort>(unbox<Weak>(data), [](GstPort& p) {
             if (p.onBufferedAmountLow) p.onBufferedAmountLow();
           });
         }));
    hook("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
           gsize n = 0;
           const auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &n)) : nullptr;
           QByteArray copy(raw, qsizetype(n));
           post<GstPort>(unbox<Weak>(data), [copy = std::move(copy)](GstPort& p) mutable {
             if (p.onMessage) p.onMessage(ChannelMessage::ofBytes(std::move(copy)));
           });
         }));
    hook("on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
           QString copy = QString::fromUtf8(text);
           post<GstPort>(unbox<Weak>(data), [copy = std::move(copy)](GstPort& p) mutable {
             if (p.onMessage) p.onMessage(ChannelMessage::ofText(std::move(copy)));
           });
         }));
  }

  bool isOpen() const override {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(_channel, "ready-state", &state, nullptr);
    return !_closed && state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  qint64 bufferedAmount() const override {
    guint64 n = 0;
    g_object_get(_channel, "buffered-amount", &n, nullptr);
    return qint64(n);
  }
  void setBufferedAmountLowThreshold(qint64 bytes) override {
    g_object_set(_channel, "buffered-amount-low-threshold", guint64(bytes), nullptr);
  }
  void sendText(const QString& text) override {
    GError* e = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(_channel, text.toUtf8().constData(), &e)) {
      throw StateError(gst::errorOf(e));
    }
  }
  void sendBytes(const QByteArray& bytes) override {
    // The channel keeps the bytes until they are sent: GLib's copy, not the array's.
    GBytes* copy = g_bytes_new(bytes.constData(), gsize(bytes.size()));
    GError* e = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(_channel, copy, &e);
    g_bytes_unref(copy);
    if (!ok) throw StateError(gst::errorOf(e));
  }
  void close() override {
    if (_closed) return;
    gst_webrtc_data_channel_close(_channel);
    closedNow();
  }

 private:
  void closedNow() {
    if (_closed) return;
    _closed = true;
    if (auto done = onClosed) done();
  }
  GstWebRTCDataChannel* _channel;
  std::vector<gulong> _handlers;
  bool _closed = false;
};

class GstPeer final : public DcPeer, public std::enable_shared_from_this<GstPeer> {
 public:
  ~GstPeer() override { close(); }

  void start(const Json& iceServers) {
    _pipeline = gst_pipeline_new(nullptr);
    _webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!_webrtc) {
      gst_object_unref(_pipeline);
      _pipeline = nullptr;
      throw StateError(QStringLiteral("нет webrtcbin"));
    }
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
           if (state != GST_WEBRTC_PEER_CONNECTION_STATE_FAILED && state != GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) return;
           post<GstPeer>(unbox<Weak>(data), [](GstPeer& p) {
             if (p.onFailed) p.onFailed();
           });
         }));
    hook("on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
           // Watched here, before the channel can deliver anything.
           auto port = std::make_shared<GstPort>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
           port->watch();
           post<GstPeer>(unbox<Weak>(data), [port](GstPeer& p) {
             if (p.onChannel && !p._closed) p.onChannel(port);
           });
         }));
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
    auto port = std::make_shared<GstPort>(channel);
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
    if (c.candidate.isEmpty()) co_return;
    QString text = c.candidate;
    if (text.startsWith(QLatin1String("a="))) text.remove(0, 2);
    static const QRegularExpression shape(
        QStringLiteral("^candidate:\\S+ \\d+ (udp|tcp|UDP|TCP) \\d+ \\S+ \\d+ typ (host|srflx|prflx|relay)( .*)?$"));
    if (!shape.match(text).hasMatch()) throw FormatError(QStringLiteral("кандидат не читается"));
    // One bundled line: every candidate belongs to the first.
    const qint64 index = c.sdpMLineIndex.value_or(0);
    if (index != 0) throw FormatError(QStringLiteral("кандидат без своей строки"));
    g_signal_emit_by_name(live(), "add-ice-candidate", guint(index), text.toUtf8().constData());
    co_return;
  }

  void close() override {
    if (_closed) return;
    _closed = true;
    if (!_pipeline) return;
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_webrtc);
    gst_object_unref(_pipeline);
    _pipeline = _webrtc = nullptr;
  }

 private:
  GstElement* live() const {
    if (_closed || !_webrtc) throw StateError(QStringLiteral("соединение закрыто"));
    return _webrtc;
  }
  // Makes a description and sets it as the local one.
  QCoro::Task<QString> describeLocal(const char* signal, const char* field, GstWebRTCSDPType type) {
    auto self = shared_from_this();
    auto making = gst::createDescription(live(), signal, field);
    const QString sdp = co_await making;
    auto setting = gst::setDescription(live(), "set-local-description", type, sdp);
    co_await setting;
    co_return sdp;
  }
  // A machine with loopback only: the ICE agent is told to gather on 127.0.0.1.
  void useLoopback() {
    GObject* agent = nullptr;
    g_object_get(_webrtc, "ice-agent", &agent, nullptr);
    if (!agent) return;
    if (g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(agent))) {
      gboolean added = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
    }
    g_object_unref(agent);
  }

  GstElement* _pipeline = nullptr;
  GstElement* _webrtc = nullptr;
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
  const QStringList missing = gst::missingElements(requiredElements());
  if (!missing.isEmpty()) throw StateError(QStringLiteral("нет элементов GStreamer: ") + missing.join(QStringLiteral(", ")));
  auto peer = std::make_shared<GstPeer>();
  peer->start(iceServers);
  co_return peer;
}

}  // namespace pelk
