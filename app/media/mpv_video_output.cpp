#include "mpv_video_output.h"

#include <QMetaObject>
#include <cstdlib>
#include <mutex>

#include "mpv_api.h"

#include "errors.h"

namespace pelk {

namespace {

// Rows start on 64-byte boundaries, the fast path of the software renderer.
QImage alignedImage(QSize size) {
  const qsizetype stride = (qsizetype(size.width()) * 4 + 63) / 64 * 64;
  void* data = std::aligned_alloc(64, size_t(stride * size.height()));
  if (!data) return {};
  return QImage(static_cast<uchar*>(data), size.width(), size.height(), stride, QImage::Format_RGBX8888,
                [](void* p) { std::free(p); }, data);
}

}  // namespace

// Lives on the output's thread and calls only the render functions of its context.
class MpvVideoOutput::Renderer : public QObject {
 public:
  explicit Renderer(MpvVideoOutput* owner) : _owner(owner) {}

  // Called on a player thread: only hand over to the render thread.
  static void frameWaiting(void* self) {
    auto* r = static_cast<Renderer*>(self);
    QMetaObject::invokeMethod(r, [r] { r->update(); }, Qt::QueuedConnection);
  }

  void setSizes(QSize asked, QSize video) {
    std::lock_guard<std::mutex> hold(_lock);
    _asked = asked;
    _video = video;
  }

  void update() {
    if (!ctx) return;
    if (!(mpvApi().render_context_update(ctx) & MPV_RENDER_UPDATE_FRAME)) return;
    const QImage frame = render(true);
    if (frame.isNull()) return;
    // The owner stops this thread before it goes, so it is alive here.
    MpvVideoOutput* owner = _owner;
    QMetaObject::invokeMethod(owner, [owner, frame] { owner->take(frame); }, Qt::QueuedConnection);
  }

  // Renders the current picture; a null image when there is nothing to render at.
  QImage render(bool timed) {
    QSize size;
    {
      std::lock_guard<std::mutex> hold(_lock);
      size = _asked.isEmpty() ? _video : _asked;
    }
    if (!ctx) return {};
    if (size.isEmpty()) {
      // No size yet: the frame counts as shown, so the player does not wait for it.
      int skip = 1;
      mpv_render_param params[] = {{MPV_RENDER_PARAM_SKIP_RENDERING, &skip}, {MPV_RENDER_PARAM_INVALID, nullptr}};
      mpvApi().render_context_render(ctx, params);
      return {};
    }
    // A frame still shown elsewhere is not drawn over.
    if (_canvas.size() != size || !_canvas.isDetached()) _canvas = alignedImage(size);
    if (_canvas.isNull()) return {};
    int dims[2] = {size.width(), size.height()};
    char format[] = "rgb0";
    size_t stride = size_t(_canvas.bytesPerLine());
    int block = timed ? 1 : 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, dims},
                                 {MPV_RENDER_PARAM_SW_FORMAT, format},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, _canvas.bits()},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpvApi().render_context_render(ctx, params) < 0) return {};
    return _canvas;
  }

  mpv_render_context* ctx = nullptr;

 private:
  MpvVideoOutput* _owner;
  std::mutex _lock;
  QSize _asked;
  QSize _video;
  QImage _canvas;
};

MpvVideoOutput::MpvVideoOutput(mpv_handle* mpv, QObject* parent) : QObject(parent) {
  _renderer = new Renderer(this);
  char api[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api}, {MPV_RENDER_PARAM_INVALID, nullptr}};
  if (mpvApi().render_context_create(&_renderer->ctx, mpv, params) < 0) {
    delete _renderer;
    _renderer = nullptr;
    throw StateError(QStringLiteral("Плеер не показывает видео"));
  }
  _thread.setObjectName(QStringLiteral("pelk-video-render"));
  _renderer->moveToThread(&_thread);
  _thread.start();
  mpvApi().render_context_set_update_callback(_renderer->ctx, &Renderer::frameWaiting, _renderer);
}

MpvVideoOutput::~MpvVideoOutput() {
  if (mpv_render_context* ctx = detach()) mpvApi().render_context_free(ctx);
}

mpv_render_context* MpvVideoOutput::detach() {
  if (!_renderer) return nullptr;
  // The render thread ends first, so no two render calls on the context overlap; it never
  // waits for the core, so this is short.
  _thread.quit();
  _thread.wait();
  mpv_render_context* ctx = _renderer->ctx;
  mpvApi().render_context_set_update_callback(ctx, nullptr, nullptr);
  delete _renderer;
  _renderer = nullptr;
  return ctx;
}

void MpvVideoOutput::setSize(QSize pixels) {
  _size = pixels;
  if (_renderer) _renderer->setSizes(_size, _video);
}

void MpvVideoOutput::setVideoSize(QSize pixels) {
  _video = pixels;
  if (_renderer) _renderer->setSizes(_size, _video);
}

void MpvVideoOutput::take(const QImage& frame) {
  _frame = frame;
  ++_frames;
  emit frameReady();
}

const QImage& MpvVideoOutput::renderNow() {
  if (!_renderer) return _frame;
  // The render thread never waits for the player's core, so this wait is short.
  QImage frame;
  Renderer* r = _renderer;
  QMetaObject::invokeMethod(r, [r, &frame] { frame = r->render(false); }, Qt::BlockingQueuedConnection);
  if (!frame.isNull()) take(frame);
  return _frame;
}

}  // namespace pelk
