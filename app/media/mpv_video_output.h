#pragma once
#include <QImage>
#include <QObject>
#include <QSize>

#include "voice_playback.h"

struct mpv_handle;
struct mpv_render_context;

namespace pelk {

// The picture of a video player, rendered in software into an image of a chosen pixel size
// on the interface thread whenever the player has a new frame.
class MpvVideoOutput : public QObject {
  Q_OBJECT

 public:
  MpvVideoOutput(mpv_handle* mpv, QObject* parent = nullptr);
  ~MpvVideoOutput() override;

  // The pixel size of the frames; empty: the video's own size.
  void setSize(QSize pixels);
  QSize size() const { return _size; }
  // The latest frame (null before the first).
  const QImage& frame() const { return _frame; }
  quint64 frames() const { return _frames; }
  // Renders the current picture now at size (the frame is replaced).
  const QImage& renderNow();

 signals:
  void frameReady();

 private:
  Q_INVOKABLE void update();
  QSize targetSize() const;

  mpv_handle* _mpv;
  mpv_render_context* _ctx = nullptr;
  QSize _size;
  QImage _frame;
  quint64 _frames = 0;
};

}  // namespace pelk
