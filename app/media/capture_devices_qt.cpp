/*
 * Records voice notes from the microphone, and video and stills from a camera, as coroutines over
 * devices that answer later. An operation is started, settle polls a condition until it holds or
 * time runs out, and the device state then decides between success and an exception. A voice note
 * is first captured as raw sound in a .pcm file beside the target path, and stop encodes it on a
 * worker thread. The camera side wires one capture session in its constructor, and openCamera
 * starts the camera that recording and stills depend on.
 */
#include "media/capture_devices_qt.h"

#include <QAudioDevice>
#include <QCameraDevice>
#include <QFile>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMimeType>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <functional>

#include <qcoro/qcorofuture.h>

#include "clock.h"
#include "media/media_util.h"
#include "media/mic_capture.h"
#include "media/voice_recorder.h"
#include "platform/video_channel_ffmpeg.h"

namespace pelk {
namespace {

constexpr qint64 kStepMs = 20;
constexpr qint64 kSoundStepMs = 5;
constexpr qint64 kSettleMs = 10000;

// Polls pred on the program's clock; true when it held within ms. Callers pass a named
// std::function: GCC 12 destroys a temporary of a co_await expression twice.
QCoro::Task<bool> settle(const std::function<bool()>& pred, qint64 ms = kSettleMs, qint64 step = kStepMs) {
  // The wait is summed from the steps, not read from the clock, so late wake-ups make it longer
  // than ms. The condition is tested before the limit, so one that came true during the last sleep
  // still counts. With ms 3000 and step 20 there are at most 150 sleeps.
  for (qint64 waited = 0; !pred(); waited += step) {
    if (waited >= ms) co_return false;
    co_await sleepFor(step);
  }
  co_return true;
}

// A peak of 1.0 gives 0 dB and 0.5 gives about -6.02. The logarithm of 0 is minus infinity, so
// silence is pinned at -160.
double dbfsOf(float peak) { return peak > 0 ? 20.0 * std::log10(double(peak)) : -160.0; }

// An empty id takes the first input listed; an id that matches no input gives nullopt.
std::optional<QAudioDevice> inputById(const QString& id) {
  for (const auto& d : QMediaDevices::audioInputs()) {
    if (id.isEmpty() || QString::fromUtf8(d.id()) == id) return d;
  }
  return std::nullopt;
}

}  // namespace

double recordedSeconds(const QString& path) {
  const video::VideoWork* work = video::loadVideoWork();
  if (!work) return -1;
  try {
    // A negative length is raised to 0, so that -1 keeps its single meaning of a missing module.
    return std::max(0.0, work->probe(path).seconds);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- microphone ----

MicRecorder::MicRecorder() = default;

// Destroying a recorder in mid-capture closes the capture on the calling thread and deletes the
// raw sound. After stop, cancel or dispose has taken the capture there is nothing left to do here.
MicRecorder::~MicRecorder() {
  if (!_capture) return;
  _capture->close();
  removeQuietly(_capture->pcmPath());
}

QCoro::Task<bool> MicRecorder::hasPermission() { co_return true; }

QCoro::Task<bool> MicRecorder::isEncoderSupported(AudioCodec codec) {
  const video::VideoWork* work = video::loadVideoWork();
  co_return work && work->canEncodeVoice(codec == AudioCodec::aacLc ? video::VoiceCodec::aac : video::VoiceCodec::opus);
}

QCoro::Task<void> MicRecorder::start(AudioRecordConfig config, QString path) {
  // The note is encoded by the video module: without it nothing said would be kept.
  if (!video::loadVideoWork()) throw StateError(QStringLiteral("нет модуля pelk_ffmpeg"));
  _config = config;
  _path = path;
  _sound = false;
  _error.clear();
  // Results of an earlier note are dropped, so recordedMs reads -1 until this capture has been
  // closed.
  _recordedMs = -1;
  _recordedDbfs.clear();
  _capture = std::make_unique<MicCapture>(path + QStringLiteral(".pcm"), config.sampleRate, config.channels,
                                          int(VoiceRecorder::kLevelPeriodMs));
  _capture->open({}, &_events, [this] { _sound = true; }, [this](const QString& why) { _error = why; });
  // The caller may give up on a hung start and destroy this recorder meanwhile.
  std::weak_ptr<int> alive = _alive;
  // Expiry is tested first: once the recorder is destroyed, reading _sound or _error would touch
  // freed memory. The same holds for the code after the wait, which returns before using any
  // member.
  const std::function<bool()> started = [this, alive] { return alive.expired() || _sound || !_error.isEmpty(); };
  co_await settle(started, 3 * kSettleMs, kSoundStepMs);
  if (alive.expired()) co_return;
  if (!_error.isEmpty()) {
    // closeCapture also empties _capture, so after a failed start a later stop finds nothing to
    // encode.
    const std::shared_ptr<MicCapture> capture = co_await closeCapture();
    if (capture) removeQuietly(capture->pcmPath());
    throw StateError(QStringLiteral("микрофон не открылся: ") + _error);
  }
}

// False until the first sound has come in, and false again after an error or once closeCapture has
// taken the capture.
QCoro::Task<bool> MicRecorder::isRecording() { co_return _capture && _sound && _error.isEmpty(); }

// With no capture the peak counts as 0, which reads as -160.
double MicRecorder::amplitudeDbfs() { return dbfsOf(_capture ? _capture->takePeak() : 0.0f); }

QCoro::Task<std::shared_ptr<MicCapture>> MicRecorder::closeCapture() {
  // The capture is moved out before the first suspension, so a second call made while this one is
  // closing gets null and cannot close it twice. Shared ownership keeps it alive for the worker.
  std::shared_ptr<MicCapture> capture(std::move(_capture));
  if (!capture) co_return std::shared_ptr<MicCapture>();
  // Ending the client library's thread is left to a worker.
  auto closing = QtConcurrent::run([capture] { capture->close(); });
  co_await closing;
  // Read only after close has finished, when the length and the slices are final for this note.
  _recordedMs = capture->recordedMs();
  _recordedDbfs.clear();
  for (const float peak : capture->slicePeaks()) _recordedDbfs << dbfsOf(peak);
  co_return capture;
}

// An empty result means that no note was kept: no capture ran, no frames came in, or the encoder
// left no file. Once a capture has been taken, its raw sound is removed before each return or
// throw below.
QCoro::Task<QString> MicRecorder::stop() {
  const std::shared_ptr<MicCapture> capture = co_await closeCapture();
  if (!capture) co_return QString();
  const QString pcm = capture->pcmPath();
  if (capture->frames() == 0) {
    removeQuietly(pcm);
    co_return QString();
  }
  const video::VideoWork* work = video::loadVideoWork();
  if (!work) {
    removeQuietly(pcm);
    throw StateError(QStringLiteral("Не удалось сохранить запись"));
  }
  const video::VoiceJob job{pcm,
                            capture->sampleRate(),
                            capture->channels(),
                            _path,
                            _config.codec == AudioCodec::aacLc ? video::VoiceCodec::aac : video::VoiceCodec::opus,
                            _config.sampleRate,
                            _config.bitRate};
  // The worker gets copies in job and does not read the recorder's members. Its exception comes
  // back as text, with an empty string for success, so the raw sound can be deleted before the
  // error is thrown again on the caller's side.
  auto encoding = QtConcurrent::run([work, job] {
    try {
      work->encodeVoice(job);
      return QString();
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
  });
  const QString error = co_await encoding;
  removeQuietly(pcm);
  if (!error.isEmpty()) throw StateError(error);
  co_return QFile::exists(_path) ? _path : QString();
}

QCoro::Task<void> MicRecorder::cancel() {
  const std::shared_ptr<MicCapture> capture = co_await closeCapture();
  if (capture) removeQuietly(capture->pcmPath());
  // _path is kept after stop, so a cancel that follows a finished stop deletes the encoded note
  // too. dispose removes only the raw sound of a running capture.
  if (!_path.isEmpty()) removeQuietly(_path);
}

QCoro::Task<void> MicRecorder::dispose() {
  const std::shared_ptr<MicCapture> capture = co_await closeCapture();
  if (capture) removeQuietly(capture->pcmPath());
}

// ---- camera ----

QCoro::Task<QList<CameraDescription>> QtCameraBackend::availableCameras() {
  QList<CameraDescription> list;
  for (const auto& d : QMediaDevices::videoInputs()) {
    // A camera that reports neither front nor back, as with an unspecified position, is listed as
    // external.
    const LensDirection lens = d.position() == QCameraDevice::FrontFace  ? LensDirection::front
                               : d.position() == QCameraDevice::BackFace ? LensDirection::back
                                                                         : LensDirection::external;
    list.append({QString::fromUtf8(d.id()), d.description(), lens});
  }
  co_return list;
}

std::unique_ptr<CameraController> QtCameraBackend::create(const CameraDescription& camera,
                                                          ResolutionPreset preset, bool enableAudio) {
  return std::make_unique<QtCameraController>(camera, preset, enableAudio, _tempRoot);
}

QtCameraController::QtCameraController(CameraDescription camera, ResolutionPreset preset, bool enableAudio,
                                       QString tempRoot)
    : _description(std::move(camera)), _preset(preset), _tempRoot(std::move(tempRoot)) {
  // The session refers to these members without owning them, so they have to stay in place as long
  // as the session uses them.
  _session.setCamera(&_camera);
  _session.setRecorder(&_recorder);
  _session.setImageCapture(&_still);
  _session.setVideoSink(&_preview);
  if (enableAudio) {
    // When no input is listed, _audio keeps the default device it was built with.
    if (auto mic = inputById({})) _audio.setDevice(*mic);
    _session.setAudioInput(&_audio);
  }
  // The error comes as a signal, so its text is stored for startVideoRecording to poll and report.
  QObject::connect(&_recorder, &QMediaRecorder::errorOccurred, &_recorder,
                   [this](QMediaRecorder::Error, const QString& text) { _recorderError = text; });
}

QtCameraController::~QtCameraController() {
  // _preview is declared after _session and so is destroyed before it; the session has to let go
  // of the sink first.
  _session.setVideoSink(nullptr);
  _recorder.stop();
  _camera.stop();
}

QCoro::Task<void> QtCameraController::openCamera() {
  std::optional<QCameraDevice> device;
  // The camera is looked up again by id, because it may have been unplugged since it was listed.
  for (const auto& d : QMediaDevices::videoInputs()) {
    if (QString::fromUtf8(d.id()) == _description.id) device = d;
  }
  if (!device) throw CameraError(QStringLiteral("CameraAccessDenied"), QStringLiteral("камера отключена"));
  _camera.stop();
  _camera.setCameraDevice(*device);
  // Medium: the format nearest to 720 × 480, at the highest frame rate.
  const int want = _preset == ResolutionPreset::low ? 352 * 288 : _preset == ResolutionPreset::medium ? 720 * 480 : 1280 * 720;
  std::optional<QCameraFormat> best;
  // Nearness is the difference in pixel count, whatever the shape. For medium the target is
  // 345600: 640 × 480 is 38400 away and beats 1280 × 720, which is 576000 away. Between equal
  // distances the higher maximum frame rate wins.
  for (const auto& f : device->videoFormats()) {
    const auto score = [&](const QCameraFormat& x) {
      return std::abs(x.resolution().width() * x.resolution().height() - want);
    };
    if (!best || score(f) < score(*best) || (score(f) == score(*best) && f.maxFrameRate() > best->maxFrameRate())) {
      best = f;
    }
  }
  if (best) _camera.setCameraFormat(*best);
  _camera.start();
  const std::function<bool()> active = [this] { return _camera.isActive() || _camera.error() != QCamera::NoError; };
  co_await settle(active);
  // Reading the camera's state covers both a reported error and a timeout, so the result of settle
  // is not needed.
  if (_camera.error() != QCamera::NoError || !_camera.isActive()) {
    throw CameraError(QString::number(int(_camera.error())), _camera.errorString());
  }
}

QCoro::Task<void> QtCameraController::initialize() {
  co_await openCamera();
  // Reached only when openCamera did not throw, so a failed first opening leaves isInitialized
  // false.
  _initialized = true;
}

bool QtCameraController::isRecording() const {
  return _recorder.recorderState() == QMediaRecorder::RecordingState;
}

QCoro::Task<void> QtCameraController::setDescription(CameraDescription camera) {
  // openCamera finds the device through _description, so the new value goes in first and the old
  // one is put back if opening fails.
  const CameraDescription previous = std::exchange(_description, camera);
  try {
    co_await openCamera();
  } catch (const CameraError&) {
    _description = previous;
    throw;
  }
}

QCoro::Task<void> QtCameraController::startVideoRecording() {
  // MP4 with H.264 and AAC where the platform encodes them, else WebM with VP8 and Opus.
  QMediaFormat format(QMediaFormat::MPEG4);
  format.setVideoCodec(QMediaFormat::VideoCodec::H264);
  format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
  QString extension = QStringLiteral("mp4");
  // The container and both codecs are asked about together: lacking just one of them moves the
  // whole recording to WebM.
  if (!format.isSupported(QMediaFormat::Encode)) {
    format = QMediaFormat(QMediaFormat::WebM);
    format.setVideoCodec(QMediaFormat::VideoCodec::VP8);
    format.setAudioCodec(QMediaFormat::AudioCodec::Opus);
    extension = QStringLiteral("webm");
  }
  // Kept for stopVideoRecording, which hands it out with the file.
  _mime = format.mimeType().name();
  _recorder.setMediaFormat(format);
  _recorder.setQuality(QMediaRecorder::NormalQuality);
  const QString path = co_await tempPath(
      QStringLiteral("pelk_circle_") + QString::number(Clock::current().nowMs()) + QLatin1Char('.') + extension,
      _tempRoot);
  _recorder.setOutputLocation(QUrl::fromLocalFile(path));
  // Cleared before recording starts, or the text of an earlier failure would end the wait below at
  // once.
  _recorderError.clear();
  _recorder.record();
  const std::function<bool()> started = [this] {
    return _recorder.recorderState() == QMediaRecorder::RecordingState || !_recorderError.isEmpty();
  };
  co_await settle(started);
  if (_recorder.recorderState() != QMediaRecorder::RecordingState) {
    removeQuietly(path);
    throw CameraError(QStringLiteral("RecordingFailed"), _recorderError);
  }
}

QCoro::Task<RecordedVideo> QtCameraController::stopVideoRecording() {
  _recorder.stop();
  const std::function<bool()> stopped = [this] { return _recorder.recorderState() == QMediaRecorder::StoppedState; };
  co_await settle(stopped);
  // Asked of the recorder rather than remembered, since the actual file can differ from the
  // requested location.
  const QString path = _recorder.actualLocation().toLocalFile();
  // The recorder's clock runs from its start, not from the first frame: the length is the file's.
  auto measuring = QtConcurrent::run([path] { return recordedSeconds(path); });
  // Probing the file blocks, so it runs on a worker. The value may also be 0 or -1, with the
  // meanings recordedSeconds gives them.
  const double seconds = co_await measuring;
  co_return RecordedVideo{path, _mime, seconds};
}

QCoro::Task<QString> QtCameraController::takePicture() {
  const QString path = co_await tempPath(
      QStringLiteral("pelk_still_") + QString::number(Clock::current().nowMs()) + QStringLiteral(".jpg"), _tempRoot);
  QString saved;
  QString error;
  // Both handlers write to locals of this coroutine, so they are disconnected before it returns or
  // throws; a late signal would otherwise write to a dead frame.
  const auto onSaved = QObject::connect(&_still, &QImageCapture::imageSaved, &_still,
                                        [&](int, const QString& file) { saved = file; });
  const auto onError = QObject::connect(&_still, &QImageCapture::errorOccurred, &_still,
                                        [&](int, QImageCapture::Error, const QString& text) { error = text; });
  const std::function<bool()> ready = [this] { return _still.isReadyForCapture(); };
  const std::function<bool()> answered = [&] { return !saved.isEmpty() || !error.isEmpty(); };
  const bool isReady = co_await settle(ready, 3000);
  // A camera not ready within 3 seconds sets the error itself. The next wait then ends at once,
  // and the failure leaves by the same path as a capture error.
  if (isReady) _still.captureToFile(path);
  else error = QStringLiteral("not ready");
  co_await settle(answered, 5000);
  QObject::disconnect(onSaved);
  QObject::disconnect(onError);
  if (saved.isEmpty()) {
    removeQuietly(path);
    throw CameraError(QStringLiteral("CaptureFailed"), error);
  }
  co_return saved;
}

QCoro::Task<void> QtCameraController::dispose() {
  _recorder.stop();
  _camera.stop();
  // isInitialized reads false from here until initialize succeeds again.
  _initialized = false;
  co_return;
}

}  // namespace pelk
