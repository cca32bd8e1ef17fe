#pragma once
#include <QImage>
#include <QObject>
#include <QSize>
#include <QThread>

#include "voice_playback.h"

struct mpv_handle;
struct mpv_render_context;

namespace pelk {

// The picture of a video player, rendered in software into an image of a chosen pixel size
// whenever the player has a new frame. Rendering runs on the output's own thread, which makes
// no other player calls: the player's core may wait for a frame to be rendered while the
// interface thread waits for the core.
class MpvVideoOutput : public QObject {
  Q_OBJECT

 public:
  MpvVideoOutput(mpv_handle* mpv, QObject* parent = nullptr);
  ~MpvVideoOutput() override;

  // The pixel size of the frames; empty: the video's own size.
  void setSize(QSize pixels);
  QSize size() const { return _size; }
  QSize videoSize() const { return _video; }
  // The latest frame (null before the first), handed over on the interface thread.
  const QImage& frame() const { return _frame; }
  quint64 frames() const { return _frames; }
  // Renders the current picture now at size and waits for it (the frame is replaced).
  const QImage& renderNow();

  // The video's own display size, as the player reports it.
  void setVideoSize(QSize pixels);
  // Stops rendering and hands over the render context, which the caller frees before the
  // player's core; nullptr when already handed over.
  mpv_render_context* detach();

  class Renderer;

 signals:
  void frameReady();

 private:
  void take(const QImage& frame);

  QSize _size;
  QSize _video;
  QImage _frame;
  quint64 _frames = 0;
  QThread _thread;
  Renderer* _renderer = nullptr;
};

}  // namespace pelk
