/*
 * Captures a voice note through an AudioRecorderDevice and turns it into bytes, a length in
 * seconds and a wave. start() checks the microphone, picks a codec and waits for the device to
 * run; only then do the stopwatch and the level timer start. The timer gathers levels that stop()
 * falls back on when the device measured none itself. stop() and cancel() halt both clocks first,
 * delete the temporary file even when the device fails, and then rethrow its error.
 */
#include "media/voice_recorder.h"

#include <QFile>
#include <algorithm>
#include <cmath>

#include "media/capture_devices_qt.h"
#include "media/media_util.h"
#include "awaitables.h"

namespace pelk {

VoiceRecorder::VoiceRecorder(std::unique_ptr<AudioRecorderDevice> device, AudioGuard guard, QString tempRoot)
    : _device(device ? std::move(device) : std::make_unique<MicRecorder>()),
      _guard(guard),
      _tempRoot(std::move(tempRoot)) {}

VoiceRecorder::~VoiceRecorder() = default;

double VoiceRecorder::levelOfDbfs(double dbfs) {
  // std::clamp would return NaN unchanged, and levelChanged would carry it to its listeners.
  if (std::isnan(dbfs)) return 0.0;
  // -50 dBFS and below give 0, -25 gives 0.5, 0 and above give 1.
  return std::clamp((dbfs + 50.0) / 50.0, 0.0, 1.0);
}

QByteArray VoiceRecorder::wave(const QList<double>& levels) {
  QByteArray bars(kWaveBars, '\0');
  const qint64 n = levels.size();
  if (n == 0) return bars;
  for (int i = 0; i < kWaveBars; ++i) {
    // The start rounds down and the end rounds up, so neighbouring slices may overlap and a short
    // list still fills each bar. With 100 levels, bar 1 covers indexes 2 to 4; with 10 levels, bar
    // 5 covers index 1 alone.
    const qint64 from = n * i / kWaveBars;
    const qint64 to = std::clamp<qint64>((n * (i + 1) + kWaveBars - 1) / kWaveBars, from + 1, n);
    double value = 0;
    for (qint64 k = from; k < to; ++k) value = std::max(value, levels[k]);
    // Levels within 0..1 stay within 0..31; 0.5 gives 15.5, which rounds to 16.
    bars[i] = char(std::lround(value * 31));
  }
  return bars;
}

QCoro::Task<void> VoiceRecorder::start() {
  const AudioCheck check = co_await _guard.check();
  if (!check.micOk()) throw RecorderException(check.micText().value_or(QString()));
  // Awaited into named locals: GCC 12 mishandles co_await inside a condition.
  const bool permitted = co_await _device->hasPermission();
  if (!permitted) {
    throw RecorderException(QStringLiteral("Нет доступа к микрофону — разрешите его в настройках"));
  }
  AudioRecordConfig config;
  QString extension;
  // AAC is preferred and Opus is the fallback; the MIME type, the file extension and the codec
  // must change together.
  const bool aac = co_await _device->isEncoderSupported(AudioCodec::aacLc);
  if (aac) {
    _mime = QStringLiteral("audio/mp4");
    extension = QStringLiteral("m4a");
    config.codec = AudioCodec::aacLc;
    config.sampleRate = 44100;
  } else {
    _mime = QStringLiteral("audio/ogg");
    extension = QStringLiteral("ogg");
    config.codec = AudioCodec::opus;
    config.sampleRate = 48000;
  }
  _path = co_await tempPath(
      QStringLiteral("pelk_voice_") + QString::number(Clock::current().nowMs()) + QLatin1Char('.') + extension,
      _tempRoot);
  std::exception_ptr failure;
  try {
    auto started = _device->start(config, _path);
    const auto inTime = co_await withTimeout(std::move(started), kStartTimeoutMs);
    if (!inTime) {
      throw RecorderException(QStringLiteral(
          "Микрофон не отвечает. Проверьте, не занят ли он другой программой, и попробуйте ещё раз"));
    }
    // A start that returned in time does not yet prove that sound is being captured.
    const bool recording = co_await _device->isRecording();
    if (!recording) {
      throw RecorderException(QStringLiteral("Микрофон не включился — запись не пошла. Попробуйте ещё раз"));
    }
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the error is kept until the file is
    // deleted.
    failure = std::current_exception();
  }
  if (failure) {
    // A recording that did not start leaves no file behind.
    co_await deleteTemp(_path);
    std::rethrow_exception(failure);
  }
  _levels.clear();
  _stopwatch.reset();
  _stopwatch.start();
  _amplitude.startRepeating(kLevelPeriodMs, [this] { onAmplitude(); });
}

void VoiceRecorder::onAmplitude() {
  _level = levelOfDbfs(_device->amplitudeDbfs());
  _levels.append(_level);
  emit levelChanged(_level);
}

QCoro::Task<std::optional<VoiceRecording>> VoiceRecorder::stop() {
  // Stopped before the device is awaited, so its shutdown time does not lengthen the fallback
  // duration.
  _stopwatch.stop();
  _amplitude.stop();
  QString file;
  std::exception_ptr failure;
  std::optional<VoiceRecording> result;
  try {
    file = co_await _device->stop();
    if (!file.isEmpty()) {
      QByteArray bytes = readWholeFile(file);
      // The length of the sound itself where the device knows it.
      const qint64 ms = _device->recordedMs();
      // The wave from the sound itself where the device measured it: a microphone that
      // delivers in large blocks leaves most level reports empty.
      QList<double> levels = _levels;
      if (const QList<double> measured = _device->recordedDbfs(); !measured.isEmpty()) {
        levels.clear();
        for (const double dbfs : measured) levels << levelOfDbfs(dbfs);
      }
      // A negative recordedMs() means the length is unknown, and the stopwatch is used instead.
      result = VoiceRecording{std::move(bytes), _mime, (ms >= 0 ? ms : _stopwatch.elapsedMs()) / 1000.0, wave(levels)};
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The plaintext never outlives stop, whatever happened.
  co_await deleteTemp(file);
  // The device may report another path than the one it was given, so both are deleted.
  if (_path != file) co_await deleteTemp(_path);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<void> VoiceRecorder::cancel() {
  _stopwatch.stop();
  _amplitude.stop();
  std::exception_ptr failure;
  try {
    co_await _device->cancel();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await deleteTemp(_path);
  if (failure) std::rethrow_exception(failure);
}

// Deletes no file: stop() or cancel() has to come first.
QCoro::Task<void> VoiceRecorder::dispose() {
  _amplitude.stop();
  co_await _device->dispose();
}

}  // namespace pelk
