#include "mpv_video_output.h"

#include <QMetaObject>
#include <cstdlib>

#include <mpv/client.h>
#include <mpv/render.h>

#include "errors.h"

namespace pelk {

namespace {

void frameWaiting(void* ctx) {
  // Called on a player thread: only hand over to the interface thread.
  QMetaObject::invokeMethod(static_cast<MpvVideoOutput*>(ctx), "update", Qt::QueuedConnection);
}

// Rows start on 64-byte boundaries, the fast path of the software renderer.
QImage alignedImage(QSize size) {
  const qsizetype stride = (qsizetype(size.width()) * 4 + 63) / 64 * 64;
  void* data = std::aligned_alloc(64, size_t(stride * size.height()));
  if (!data) return {};
  return QImage(static_cast<uchar*>(data), size.width(), size.height(), stride, QImage::Format_RGBX8888,
                [](void* p) { std::free(p); }, data);
}

}  // namespace

MpvVideoOutput::MpvVideoOutput(mpv_handle* mpv, QObject* parent) : QObject(parent), _mpv(mpv) {
  char api[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api}, {MPV_RENDER_PARAM_INVALID, nullptr}};
  if (mpv_render_context_create(&_ctx, _mpv, params) < 0) {
    _ctx = nullptr;
    throw StateError(QStringLiteral("Плеер не показывает видео"));
  }
  mpv_render_context_set_update_callback(_ctx, frameWaiting, this);
}

MpvVideoOutput::~MpvVideoOutput() {
  if (_ctx) {
    mpv_render_context_set_update_callback(_ctx, nullptr, nullptr);
    mpv_render_context_free(_ctx);
  }
}

void MpvVideoOutput::setSize(QSize pixels) { _size = pixels; }

QSize MpvVideoOutput::targetSize() const {
  if (!_size.isEmpty()) return _size;
  int64_t w = 0;
  int64_t h = 0;
  mpv_get_property(_mpv, "dwidth", MPV_FORMAT_INT64, &w);
  mpv_get_property(_mpv, "dheight", MPV_FORMAT_INT64, &h);
  return QSize(int(w), int(h));
}

void MpvVideoOutput::update() {
  if (!_ctx) return;
  if (!(mpv_render_context_update(_ctx) & MPV_RENDER_UPDATE_FRAME)) return;
  renderNow();
}

const QImage& MpvVideoOutput::renderNow() {
  const QSize size = targetSize();
  if (!_ctx || size.isEmpty()) return _frame;
  // A frame still shown elsewhere is not drawn over.
  if (_frame.size() != size || !_frame.isDetached()) _frame = alignedImage(size);
  if (_frame.isNull()) return _frame;
  int dims[2] = {size.width(), size.height()};
  char format[] = "rgb0";
  size_t stride = size_t(_frame.bytesPerLine());
  mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, dims},
                               {MPV_RENDER_PARAM_SW_FORMAT, format},
                               {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                               {MPV_RENDER_PARAM_SW_POINTER, _frame.bits()},
                               {MPV_RENDER_PARAM_INVALID, nullptr}};
  if (mpv_render_context_render(_ctx, params) < 0) return _frame;
  ++_frames;
  emit frameReady();
  return _frame;
}

}  // namespace pelk
