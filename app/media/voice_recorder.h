#pragma once
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/audio_guard.h"
#include "clock.h"
#include "media/recorder_devices.h"

namespace pelk {

struct VoiceRecording {
  QByteArray bytes;
  QString mime;
  double seconds = 0;
  QByteArray wave;  // 48 bars, each 0..31
};

// Records one voice note from the microphone into a private temporary file, with a live
// level for the meter and a 48-bar wave. Made for one recording: start, then stop or
// cancel, then dispose.
class VoiceRecorder : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kStartTimeoutMs = 10000;
  static constexpr qint64 kLevelPeriodMs = 60;
  static constexpr int kWaveBars = 48;

  // device: the platform recorder, by default Qt Multimedia's; tempRoot: where the private
  // temporary folder lives, by default the application-support folder.
  explicit VoiceRecorder(std::unique_ptr<AudioRecorderDevice> device = nullptr, AudioGuard guard = AudioGuard(),
                         QString tempRoot = {});
  ~VoiceRecorder() override;

  // Fails with RecorderException.
  QCoro::Task<void> start();
  // Nothing when the recorder wrote no file.
  QCoro::Task<std::optional<VoiceRecording>> stop();
  QCoro::Task<void> cancel();
  QCoro::Task<void> dispose();

  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(_stopwatch.elapsedMs()); }
  double level() const { return _level; }
  const QString& mime() const { return _mime; }
  const QString& path() const { return _path; }

  // clamp((dBFS + 50) / 50, 0, 1)
  static double levelOfDbfs(double dbfs);
  // The highest level of each of 48 equal slices, as round(level × 31).
  static QByteArray wave(const QList<double>& levels);

 signals:
  void levelChanged(double level);

 private:
  void onAmplitude();

  std::unique_ptr<AudioRecorderDevice> _device;
  AudioGuard _guard;
  QString _tempRoot;
  QList<double> _levels;
  Stopwatch _stopwatch;
  ClockTimer _amplitude;
  QString _path;
  QString _mime = QStringLiteral("audio/mp4");
  double _level = 0.0;
};

}  // namespace pelk
