#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/audio_guard.h"
#include "media/recorder_devices.h"

namespace pelk {

struct CircleRecording {
  QByteArray bytes;
  QString mime;
  double seconds = 0;
  std::optional<QByteArray> thumbnail;  // JPEG
};

// Records one round video note with the camera and microphone. Made for one recording:
// init, optionally flip, start, then stop or cancel, then dispose.
class CircleRecorder {
 public:
  // backend: the platform cameras, by default Qt Multimedia's.
  explicit CircleRecorder(std::unique_ptr<CameraBackend> backend = nullptr, AudioGuard guard = AudioGuard());
  ~CircleRecorder();

  // Fails with RecorderException.
  QCoro::Task<void> init();
  bool ready() const;
  bool canFlip() const;
  // Switches to a camera facing another way; fails with RecorderException.
  QCoro::Task<void> flip();
  // Fails with RecorderException "Камера не готова" before init.
  QCoro::Task<void> start();
  // Nothing when nothing is being recorded.
  QCoro::Task<std::optional<CircleRecording>> stop();
  QCoro::Task<void> cancel();
  QCoro::Task<void> dispose();

  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(_stopwatch.elapsedMs()); }
  // The opened camera, for the live preview; null before init and after dispose.
  CameraController* controller() const { return _controller.get(); }
  const QList<CameraDescription>& cameras() const { return _cameras; }

  // The camera a flip from current goes to.
  static CameraDescription flipTarget(const QList<CameraDescription>& cameras, const CameraDescription& current);
  // The type of a recorded file: the camera's own, else by the file name.
  static QString mimeOf(const RecordedVideo& file);

 private:
  std::unique_ptr<CameraBackend> _backend;
  AudioGuard _guard;
  std::unique_ptr<CameraController> _controller;
  Stopwatch _stopwatch;
  QList<CameraDescription> _cameras;
};

}  // namespace pelk
