#pragma once
#include <QAudioInput>
#include <QAudioSource>
#include <QCamera>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaRecorder>
#include <QVideoSink>
#include <memory>

#include "media/recorder_devices.h"

namespace pelk {

// The microphone through Qt Multimedia. The level comes from a second, parallel audio
// source on the same device. Access needs no permission on this desktop; automatic gain,
// echo cancellation and noise suppression are never added by this back end.
class QtAudioRecorder final : public AudioRecorderDevice {
 public:
  QtAudioRecorder();
  ~QtAudioRecorder() override;
  QCoro::Task<bool> hasPermission() override;
  QCoro::Task<bool> isEncoderSupported(AudioCodec codec) override;
  QCoro::Task<void> start(AudioRecordConfig config, QString path) override;
  QCoro::Task<bool> isRecording() override;
  double amplitudeDbfs() override;
  QCoro::Task<QString> stop() override;
  QCoro::Task<void> cancel() override;
  QCoro::Task<void> dispose() override;

 private:
  void startMeter(const QAudioDevice& device);
  void stopMeter();

  QMediaCaptureSession _session;
  QAudioInput _input;
  QMediaRecorder _recorder;
  std::unique_ptr<QAudioSource> _meter;
  QIODevice* _meterIo = nullptr;
  QAudioFormat _meterFormat;
  float _peak = 0;
  QString _error;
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
