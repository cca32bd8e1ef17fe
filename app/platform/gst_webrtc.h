#pragma once
#include <QString>
#include <memory>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <qcoro/qcorotask.h>

#include "json.h"

// Helpers for webrtcbin shared by the areas that drive it. Only sources built with
// GStreamer's include folders may include this.
namespace pelk::gst {

// The error's text (a fallback without one); frees it.
QString errorOf(GError* e);

// Callback data holding a shared pointer: boxed(p) for the data, unboxed as its destroy
// function, unbox(data) inside the callback.
template <typename T>
gpointer boxed(std::shared_ptr<T> p) {
  return new std::shared_ptr<T>(std::move(p));
}
template <typename T>
void unboxed(gpointer data, GClosure* = nullptr) {
  delete static_cast<std::shared_ptr<T>*>(data);
}
template <typename T>
T& unbox(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

QString sdpText(GstSDPMessage* msg);
// An SDP webrtcbin can take: parsed, with at least one media section; else FormatError.
GstSDPMessage* parseSdp(const QString& text);

// Emits "create-offer" / "create-answer" and gives the description's SDP (field "offer"
// or "answer" of the reply); the result arrives on the interface thread.
QCoro::Task<QString> createDescription(GstElement* webrtc, const char* signal, const char* field);
// Emits "set-local-description" / "set-remote-description" with the SDP.
QCoro::Task<void> setDescription(GstElement* webrtc, const char* signal, GstWebRTCSDPType type, const QString& sdp);

// The STUN server (the first) and TURN servers of an ICE server list ({urls, username,
// credential} maps) on a webrtcbin.
void applyIceServers(GstElement* webrtc, const Json& servers);

}  // namespace pelk::gst
