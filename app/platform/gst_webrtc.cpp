/*
 * Wraps webrtcbin's promise-based signals in coroutines and feeds it ICE servers. For a
 * description, a boxed result travels with the promise as callback data: the change function runs
 * when webrtcbin answers, turns the reply into text or an error, and posts that to the interface
 * thread, where the waiting coroutine resumes. Session text is parsed before it reaches webrtcbin,
 * so unreadable text fails first. GStreamer objects are released by hand, so the order of emits
 * and releases matters.
 */
#include "platform/gst_webrtc.h"

#include <QUrl>

#include "awaitables.h"
#include "errors.h"
#include "platform/gst_runtime.h"

namespace pelk::gst {

QString errorOf(GError* e) {
  QString text = e ? QString::fromUtf8(e->message) : QStringLiteral("ошибка GStreamer");
  if (e) g_error_free(e);
  return text;
}

QString sdpText(GstSDPMessage* msg) {
  gchar* text = gst_sdp_message_as_text(msg);
  QString out = QString::fromUtf8(text);
  g_free(text);
  return out;
}

GstSDPMessage* parseSdp(const QString& text) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  const QByteArray bytes = text.toUtf8();
  // The checks run left to right: the version line, the parse, then at least one media section.
  // msg is freed here on failure; on success the caller owns it.
  if (!bytes.startsWith("v=0") ||
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(bytes.constData()), bytes.size(), msg) != GST_SDP_OK ||
      gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    throw FormatError(QStringLiteral("описание сеанса не читается"));
  }
  return msg;
}

namespace {

// The result of a webrtcbin promise, on the interface thread: the description's text, or
// the failure.
struct PromiseBox {
  std::shared_ptr<SharedResult<QString>> result = SharedResult<QString>::make();
  // Reply field holding the description; null for the set signals, where a reply without an error
  // is success enough.
  const char* field = nullptr;
};

GstPromise* promiseFor(const std::shared_ptr<PromiseBox>& box) {
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto box = unbox<std::shared_ptr<PromiseBox>>(data);
        QString text;
        std::optional<QString> error;
        // Does not block here: the change function runs once the promise has left the pending
        // state. An interrupted or expired promise lands in this branch.
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
          error = QStringLiteral("webrtcbin не ответил");
        } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
          if (gst_structure_has_field(reply, "error")) {
            GError* e = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
            error = errorOf(e);
          } else if (box->field) {
            GstWebRTCSessionDescription* d = nullptr;
            gst_structure_get(reply, box->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
            if (d) {
              text = sdpText(d->sdp);
              gst_webrtc_session_description_free(d);
            } else {
              error = QStringLiteral("нет описания сеанса");
            }
          }
        } else if (box->field) {
          error = QStringLiteral("нет описания сеанса");
        }
        gst_promise_unref(promise);
        // The result is touched only on the interface thread; the copied box keeps it alive until
        // the posted call has run, even after the promise is gone.
        postToInterface(nullptr, [box, text, error] {
          if (error) {
            box->result->setError(std::make_exception_ptr(StateError(*error)));
          } else {
            box->result->setValue(text);
          }
        });
      },
      boxed(std::make_shared<std::shared_ptr<PromiseBox>>(box)),
      [](gpointer d) { unboxed<std::shared_ptr<PromiseBox>>(d); });
}

}  // namespace

QCoro::Task<QString> createDescription(GstElement* webrtc, const char* signal, const char* field) {
  auto box = std::make_shared<PromiseBox>();
  box->field = field;
  GstPromise* promise = promiseFor(box);
  gst_promise_ref(promise);  // the change func drops one
  g_signal_emit_by_name(webrtc, signal, nullptr, promise);
  gst_promise_unref(promise);
  auto waiting = box->result->wait();
  co_return co_await waiting;
}

QCoro::Task<void> setDescription(GstElement* webrtc, const char* signal, GstWebRTCSDPType type, const QString& sdp) {
  GstSDPMessage* msg = parseSdp(sdp);
  // Takes over msg, so freeing d below frees both. sdp is a reference but is read only before the
  // first wait.
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(type, msg);
  auto box = std::make_shared<PromiseBox>();
  GstPromise* promise = promiseFor(box);
  gst_promise_ref(promise);
  g_signal_emit_by_name(webrtc, signal, d, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(d);
  auto waiting = box->result->wait();
  co_await waiting;
}

void applyIceServers(GstElement* webrtc, const Json& servers) {
  if (!servers.is_array()) return;
  bool stun = false;
  for (const auto& server : servers) {
    if (!server.is_object()) continue;
    Json urls = server.value("urls", Json());
    // A single string becomes a one-item list, so both forms go through the same loop.
    if (urls.is_string()) urls = Json::array({urls});
    if (!urls.is_array()) continue;
    const QString user = server.contains("username") && server["username"].is_string() ? qs(server["username"].get<std::string>()) : QString();
    const QString pass = server.contains("credential") && server["credential"].is_string() ? qs(server["credential"].get<std::string>()) : QString();
    for (const auto& u : urls) {
      if (!u.is_string()) continue;
      const QString url = qs(u.get<std::string>());
      const int colon = url.indexOf(QLatin1Char(':'));
      if (colon < 0) continue;
      const QString scheme = url.left(colon);
      QString rest = url.mid(colon + 1);
      rest = rest.section(QLatin1Char('?'), 0, 0);
      // A later STUN entry fails this test and the TURN test as well, and is passed over.
      if (scheme == QLatin1String("stun") && !stun) {
        stun = true;
        g_object_set(webrtc, "stun-server", (QStringLiteral("stun://") + rest).toUtf8().constData(), nullptr);
      } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
        const QString turn = scheme + QStringLiteral("://") + QString::fromLatin1(QUrl::toPercentEncoding(user)) +
                             QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(pass)) + QLatin1Char('@') + rest;
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
      }
    }
  }
}

}  // namespace pelk::gst
