/*
 * Replaces the recording devices with scripted ones whose behaviour and history live in one
 * DeviceScript. ScopedDevices puts factories into RecordDevices::current(), and the devices they
 * make keep a reference to the script. A test can therefore change the script while a recording is
 * starting or running and read the counters after the device is gone, but the script must outlive
 * them. Recordings are written as real files, so the code under test has something to read and to
 * delete.
 */
#pragma once
// A microphone and cameras that record what the test says, with preview frames.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <cstring>

#include "chat/record_session.h"
#include "platform/native_channel.h"
#include "awaitables.h"

namespace pelk::test {

// What the fake devices do and what happened to them.
struct DeviceScript {
  // The microphone.
  bool hangStart = false;  // start completes only once `startGate` fires
  // Both the microphone and the camera wait on this one gate when hangStart is set.
  std::shared_ptr<SharedResult<void>> startGate = SharedResult<void>::make();
  QByteArray voiceBytes = "voice-bytes";
  QString micError;  // start fails with it
  // Levels are handed out in turn and start over after the last; an empty list gives a steady -20.
  QList<double> dbfs{-10, -30, -5, -45};
  // The cameras.
  QList<CameraDescription> cameras{{"f", "Front", LensDirection::front}, {"b", "Back", LensDirection::back}};
  QByteArray videoBytes = "video-bytes";
  QString flipError;
  // Counters.
  int micStarts = 0, micCancels = 0, micDisposes = 0;
  int cameraInits = 0, cameraDisposes = 0, flips = 0;
  QString lastVoicePath;
  bool micOpen = false, cameraOpen = false;
};

// Opening for writing truncates, so empty bytes leave an existing but empty file.
inline void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

class ScriptedMic : public AudioRecorderDevice {
 public:
  explicit ScriptedMic(DeviceScript& s) : _s(s) {}
  QCoro::Task<bool> hasPermission() override { co_return true; }
  QCoro::Task<bool> isEncoderSupported(AudioCodec) override { co_return true; }
  // The empty file is created before any wait or failure, so a test can see whether an aborted
  // start is cleaned up. micOpen is set last and thus stays false for a start that is held back or
  // fails.
  QCoro::Task<void> start(AudioRecordConfig, QString path) override {
    ++_s.micStarts;
    _s.lastVoicePath = path;
    writeBytes(path, {});
    // The coroutine keeps its own share of the gate, so the result it waits on lives until the
    // wait is over.
    auto gate = _s.startGate;
    if (_s.hangStart) {
      auto waiting = gate->wait();
      co_await waiting;
    }
    // Looked at after the gate, so a test may still set the error while the start is held back.
    if (!_s.micError.isEmpty()) throw StateError(_s.micError);
    _s.micOpen = true;
  }
  QCoro::Task<bool> isRecording() override { co_return _s.micOpen; }
  // The index wraps by the list's size: with the four default levels the fifth call gives -10
  // again.
  double amplitudeDbfs() override { return _s.dbfs.isEmpty() ? -20 : _s.dbfs[_n++ % _s.dbfs.size()]; }
  QCoro::Task<QString> stop() override {
    _s.micOpen = false;
    // The content arrives only at stop; a recording that was cancelled leaves the empty file from
    // start.
    writeBytes(_s.lastVoicePath, _s.voiceBytes);
    co_return QString(_s.lastVoicePath);
  }
  // The file stays on disk here, so removing it is up to the caller.
  QCoro::Task<void> cancel() override {
    ++_s.micCancels;
    _s.micOpen = false;
    co_return;
  }
  QCoro::Task<void> dispose() override {
    ++_s.micDisposes;
    _s.micOpen = false;
    co_return;
  }

 private:
  DeviceScript& _s;
  int _n = 0;
};

class ScriptedCamera : public CameraController {
 public:
  ScriptedCamera(DeviceScript& s, CameraDescription d, QString dir) : _s(s), _d(std::move(d)), _dir(std::move(dir)) {}
  // Shows one frame at once so that the preview has a picture; the next comes only when the
  // description changes.
  QCoro::Task<void> initialize() override {
    ++_s.cameraInits;
    _init = true;
    _s.cameraOpen = true;
    frame();
    co_return;
  }
  bool isInitialized() const override { return _init; }
  bool isRecording() const override { return _recording; }
  CameraDescription description() const override { return _d; }
  // An error is thrown before _d changes, so a failed turn keeps the old side and isn't counted.
  // The new frame makes a successful turn visible, since image() picks its colour by the lens.
  QCoro::Task<void> setDescription(CameraDescription d) override {
    if (!_s.flipError.isEmpty()) throw CameraError(QStringLiteral("switch"), _s.flipError);
    _d = d;
    ++_s.flips;
    frame();
    co_return;
  }
  // Only this step waits on the gate, not initialize, so hangStart gives a camera that is open
  // with a preview but not yet recording.
  QCoro::Task<void> startVideoRecording() override {
    auto gate = _s.startGate;
    if (_s.hangStart) {
      auto waiting = gate->wait();
      co_await waiting;
    }
    _recording = true;
  }
  QCoro::Task<RecordedVideo> stopVideoRecording() override {
    _recording = false;
    const QString path = QDir(_dir).filePath(QStringLiteral("circle.mp4"));
    writeBytes(path, _s.videoBytes);
    co_return RecordedVideo{path, QStringLiteral("video/mp4")};
  }
  QCoro::Task<QString> takePicture() override {
    const QString path = QDir(_dir).filePath(QStringLiteral("still.png"));
    image().save(path);
    co_return path;
  }
  QCoro::Task<void> dispose() override {
    ++_s.cameraDisposes;
    _s.cameraOpen = false;
    co_return;
  }
  QVideoSink* preview() override { return &_sink; }

  // A landscape frame: the front camera warm, the back one cool, with a light disc.
  QImage image() const {
    QImage img(320, 240, QImage::Format_ARGB32);
    img.fill(_d.lens == LensDirection::front ? QColor(0xE0, 0x90, 0x60) : QColor(0x50, 0x80, 0xD0));
    // The disc has a radius of 60 around (160, 110), ten rows above the middle of the picture, so
    // top and bottom can be told apart.
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if ((x - 160) * (x - 160) + (y - 110) * (y - 110) < 60 * 60) img.setPixel(x, y, qRgb(0xF5, 0xE6, 0xD0));
    return img;
  }
  void frame() {
    const QImage img = image();
    QVideoFrame f(QVideoFrameFormat(img.size(), QVideoFrameFormat::Format_BGRA8888));
    if (!f.map(QVideoFrame::WriteOnly)) return;
    // Rows are copied one by one because the frame may pad its lines: 320 pixels take 320 * 4 =
    // 1280 bytes, and bytesPerLine may be larger.
    for (int y = 0; y < img.height(); ++y) std::memcpy(f.bits(0) + y * f.bytesPerLine(0), img.constScanLine(y), img.width() * 4);
    // Write access has to end before the sink is given the frame to read.
    f.unmap();
    _sink.setVideoFrame(f);
  }

 private:
  DeviceScript& _s;
  CameraDescription _d;
  QString _dir;
  bool _init = false, _recording = false;
  QVideoSink _sink;
};

class ScriptedCameras : public CameraBackend {
 public:
  ScriptedCameras(DeviceScript& s, QString dir) : _s(s), _dir(std::move(dir)) {}
  QCoro::Task<QList<CameraDescription>> availableCameras() override { co_return QList<CameraDescription>(_s.cameras); }
  std::unique_ptr<CameraController> create(const CameraDescription& c, ResolutionPreset, bool) override {
    return std::make_unique<ScriptedCamera>(_s, c, _dir);
  }

 private:
  DeviceScript& _s;
  QString _dir;
};

// The sound probe answering that everything works.
class HealthyAudio : public NativeChannel {
 public:
  QCoro::Task<QVariant> invoke(const QString&, const QVariantMap&) override {
    co_return QVariantMap{{"service", "running"}, {"output", "ok"}, {"mic", "ok"}, {"hung", false}};
  }
};

// Installs the scripted devices for the scope of a test.
struct ScopedDevices {
  // The factories hold s by reference, and the guard's holds this to reach audio, so neither
  // object may move or go away while the devices are installed.
  ScopedDevices(DeviceScript& s, const QString& dir) {
    RecordDevices& d = RecordDevices::current();
    d.microphone = [&s] { return std::make_unique<ScriptedMic>(s); };
    d.cameras = [&s, dir] { return std::make_unique<ScriptedCameras>(s, dir); };
    d.guard = [this] { return AudioGuard(&audio); };
    d.tempRoot = dir;
  }
  // Goes back to default devices, not to those set before, so these scopes must not be nested.
  ~ScopedDevices() { RecordDevices::current() = {}; }
  HealthyAudio audio;
};

}  // namespace pelk::test
