#pragma once
#include <QAudioDevice>
#include <QAudioInput>
#include <QCamera>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaRecorder>
#include <QVideoSink>
#include <memory>

#include "media/recorder_devices.h"

namespace pelk {

class MicCapture;

// The length of a recorded video file by its own streams (blocking): 0 when it holds nothing
// playable, -1 when the video module is missing.
double recordedSeconds(const QString& path);

// The microphone through the sound server. One stream gives the recording and the level;
// start completes once the first sound is in, and the note is encoded when it stops. Access
// needs no permission on this desktop; automatic gain, echo cancellation and noise
// suppression are never added by this back end.
class MicRecorder final : public AudioRecorderDevice {
 public:
  MicRecorder();
  ~MicRecorder() override;
  QCoro::Task<bool> hasPermission() override;
  QCoro::Task<bool> isEncoderSupported(AudioCodec codec) override;
  QCoro::Task<void> start(AudioRecordConfig config, QString path) override;
  QCoro::Task<bool> isRecording() override;
  double amplitudeDbfs() override;
  QCoro::Task<QString> stop() override;
  QCoro::Task<void> cancel() override;
  QCoro::Task<void> dispose() override;
  qint64 recordedMs() const override { return _recordedMs; }
  QList<double> recordedDbfs() const override { return _recordedDbfs; }

 private:
  // The capture, ended, or null when none ran.
  QCoro::Task<std::shared_ptr<MicCapture>> closeCapture();

  QObject _events;
  std::unique_ptr<MicCapture> _capture;
  AudioRecordConfig _config;
  QString _path;
  bool _sound = false;
  QString _error;
  qint64 _recordedMs = -1;
  QList<double> _recordedDbfs;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

// Cameras through Qt Multimedia.
class QtCameraBackend final : public CameraBackend {
 public:
  // tempRoot: where the private temporary folder for recordings lives (default: app support).
  explicit QtCameraBackend(QString tempRoot = {}) : _tempRoot(std::move(tempRoot)) {}
  QCoro::Task<QList<CameraDescription>> availableCameras() override;
  std::unique_ptr<CameraController> create(const CameraDescription& camera, ResolutionPreset preset,
                                           bool enableAudio) override;

 private:
  QString _tempRoot;
};

class QtCameraController final : public CameraController {
 public:
  QtCameraController(CameraDescription camera, ResolutionPreset preset, bool enableAudio, QString tempRoot);
  ~QtCameraController() override;
  QCoro::Task<void> initialize() override;
  bool isInitialized() const override { return _initialized; }
  bool isRecording() const override;
  CameraDescription description() const override { return _description; }
  QCoro::Task<void> setDescription(CameraDescription camera) override;
  QCoro::Task<void> startVideoRecording() override;
  QCoro::Task<RecordedVideo> stopVideoRecording() override;
  QCoro::Task<QString> takePicture() override;
  QCoro::Task<void> dispose() override;
  QVideoSink* preview() override { return &_preview; }

  QMediaCaptureSession* session() { return &_session; }

 private:
  QCoro::Task<void> openCamera();

  CameraDescription _description;
  ResolutionPreset _preset;
  QString _tempRoot;
  QMediaCaptureSession _session;
  QCamera _camera;
  QAudioInput _audio;
  QMediaRecorder _recorder;
  QImageCapture _still;
  QVideoSink _preview;
  QString _mime;
  bool _initialized = false;
  QString _recorderError;
};

}  // namespace pelk
