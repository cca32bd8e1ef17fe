#pragma once
#include <QList>
#include <QString>
#include <exception>
#include <memory>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "errors.h"

class QVideoSink;

namespace pelk {

// An expected failure of a recorder; the message is one Russian sentence for the user.
class RecorderException : public PelkError {
 public:
  using PelkError::PelkError;
};

// The recording clock of a recorder, on the program's clock.
class Stopwatch {
 public:
  void start() {
    if (_startedAt < 0) _startedAt = Clock::current().nowMs();
  }
  void stop() {
    if (_startedAt >= 0) _banked += Clock::current().nowMs() - _startedAt;
    _startedAt = -1;
  }
  void reset() {
    _banked = 0;
    if (_startedAt >= 0) _startedAt = Clock::current().nowMs();
  }
  qint64 elapsedMs() const {
    return _banked + (_startedAt >= 0 ? Clock::current().nowMs() - _startedAt : 0);
  }

 private:
  qint64 _startedAt = -1;
  qint64 _banked = 0;
};

enum class AudioCodec { aacLc, opus };

struct AudioRecordConfig {
  AudioCodec codec = AudioCodec::aacLc;
  int sampleRate = 44100;
  int bitRate = 48000;
  int channels = 1;
  bool autoGain = false;
  bool echoCancel = false;
  bool noiseSuppress = false;
};

// The platform audio recorder under VoiceRecorder.
class AudioRecorderDevice {
 public:
  virtual ~AudioRecorderDevice() = default;
  virtual QCoro::Task<bool> hasPermission() = 0;
  virtual QCoro::Task<bool> isEncoderSupported(AudioCodec codec) = 0;
  // Completes once recording runs; may never complete when the microphone hangs.
  virtual QCoro::Task<void> start(AudioRecordConfig config, QString path) = 0;
  virtual QCoro::Task<bool> isRecording() = 0;
  // Loudness since the last call, in dBFS (0 is full scale).
  virtual double amplitudeDbfs() = 0;
  // The recorded file, or an empty path when nothing was written.
  virtual QCoro::Task<QString> stop() = 0;
  virtual QCoro::Task<void> cancel() = 0;
  virtual QCoro::Task<void> dispose() = 0;
  // Milliseconds of sound the last recording holds, or -1 when the device cannot tell.
  virtual qint64 recordedMs() const { return -1; }
  // The loudness in dBFS of each level period of the last recording's sound, or nothing when
  // the device cannot tell (the levels reported while it ran then make the wave).
  virtual QList<double> recordedDbfs() const { return {}; }
};

enum class LensDirection { front, back, external };

struct CameraDescription {
  QString id;
  QString name;
  LensDirection lens = LensDirection::external;
  bool operator==(const CameraDescription&) const = default;
};

// A failure of the camera: a code and, when the platform gives one, a description.
class CameraError : public std::exception {
 public:
  CameraError(QString code, QString description)
      : _code(std::move(code)), _description(std::move(description)), _utf8(text().toStdString()) {}
  const QString& code() const { return _code; }
  const QString& description() const { return _description; }
  QString text() const { return _description.isEmpty() ? _code : _description; }
  const char* what() const noexcept override { return _utf8.c_str(); }

 private:
  QString _code;
  QString _description;
  std::string _utf8;
};

struct RecordedVideo {
  QString path;
  QString mimeType;  // empty when the camera does not say
  double seconds = -1;  // the file's own length: 0 when it holds nothing playable, -1 when unknown
};

// One opened camera with its microphone. Every operation may fail with CameraError.
class CameraController {
 public:
  virtual ~CameraController() = default;
  virtual QCoro::Task<void> initialize() = 0;
  virtual bool isInitialized() const = 0;
  virtual bool isRecording() const = 0;
  virtual CameraDescription description() const = 0;
  virtual QCoro::Task<void> setDescription(CameraDescription camera) = 0;
  virtual QCoro::Task<void> startVideoRecording() = 0;
  virtual QCoro::Task<RecordedVideo> stopVideoRecording() = 0;
  // A still picture in a temporary file; the caller deletes it.
  virtual QCoro::Task<QString> takePicture() = 0;
  virtual QCoro::Task<void> dispose() = 0;
  // The live frames of the opened camera, or null when it shows none.
  virtual QVideoSink* preview() { return nullptr; }
};

enum class ResolutionPreset { low, medium, high };

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  virtual QCoro::Task<QList<CameraDescription>> availableCameras() = 0;
  virtual std::unique_ptr<CameraController> create(const CameraDescription& camera, ResolutionPreset preset,
                                                   bool enableAudio) = 0;
};

}  // namespace pelk
