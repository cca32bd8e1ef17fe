/*
 * Records a short video through a camera controller and returns its bytes, type, length and an
 * optional still preview. init() checks the microphone, picks a camera and opens it; the
 * controller it stores is what the later calls work on. Recordings and stills arrive as temporary
 * files, which are read into memory and then deleted. The stopwatch runs beside the recording and
 * supplies the length when the file does not give one.
 */
#include "media/round_recorder.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "media/capture_devices_qt.h"
#include "media/media_util.h"

namespace pelk {
namespace {

constexpr int kThumbSide = 48;
constexpr int kThumbQuality = 55;

RecorderException cameraFailure(const char* prefix, const CameraError& e) {
  return RecorderException(QString::fromUtf8(prefix) + e.text());
}

// A 48-pixel JPEG of a picture, or nothing when it cannot be decoded or encoded.
QCoro::Task<std::optional<QByteArray>> thumbFromImage(QByteArray bytes) {
  // The buffer is left closed here because QImageReader opens a closed device for reading itself.
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (size.isValid() && std::max(size.width(), size.height()) > kThumbSide) {
    // Scales while decoding: 1280x720 becomes 48x27.
    reader.setScaledSize(size.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  if (image.isNull()) co_return std::nullopt;
  // Catches pictures whose size the reader could not tell beforehand and which were therefore
  // decoded in full.
  if (std::max(image.width(), image.height()) > kThumbSide) {
    image = image.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // The future is made outside co_await: GCC 12 destroys the captures of a lambda that
  // is a temporary of a co_await expression twice.
  auto future = QtConcurrent::run([image] {
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    return image.save(&b, "JPEG", kThumbQuality) ? out : QByteArray();
  });
  QByteArray jpeg = co_await future;
  if (jpeg.isEmpty()) co_return std::nullopt;
  co_return jpeg;
}

}  // namespace

CircleRecorder::CircleRecorder(std::unique_ptr<CameraBackend> backend, AudioGuard guard)
    : _backend(backend ? std::move(backend) : std::make_unique<QtCameraBackend>()), _guard(guard) {}

CircleRecorder::~CircleRecorder() = default;

bool CircleRecorder::ready() const { return _controller && _controller->isInitialized(); }

bool CircleRecorder::canFlip() const { return _cameras.size() > 1 && ready() && !_controller->isRecording(); }

QCoro::Task<void> CircleRecorder::init() {
  const AudioCheck check = co_await _guard.check();
  if (!check.micOk()) throw RecorderException(check.micText().value_or(QString()));
  auto cameras = co_await _backend->availableCameras();
  if (cameras.isEmpty()) throw RecorderException(QStringLiteral("Камера не найдена"));
  _cameras = cameras;
  CameraDescription chosen = cameras.first();
  // The first front camera wins; without one the first camera listed stays chosen.
  for (const auto& c : cameras) {
    if (c.lens == LensDirection::front) {
      chosen = c;
      break;
    }
  }
  // Stored before it is initialized, so after a failure the controller is still held for
  // dispose(). That is why ready() asks isInitialized() as well as testing the pointer.
  _controller = _backend->create(chosen, ResolutionPreset::medium, true);
  try {
    co_await _controller->initialize();
  } catch (const CameraError& e) {
    throw cameraFailure("Камера недоступна: ", e);
  }
}

// Takes the first camera with another lens direction. If all face the same way it takes the next
// in the list and wraps: index 2 of 3 goes to 0. An unlisted current camera has index -1 and also
// leads to 0. The list must not be empty, because of the modulo; flip() comes here only with two
// or more.
CameraDescription CircleRecorder::flipTarget(const QList<CameraDescription>& cameras,
                                             const CameraDescription& current) {
  for (const auto& c : cameras) {
    if (c.lens != current.lens) return c;
  }
  const qsizetype at = cameras.indexOf(current);
  return cameras.at((at + 1) % cameras.size());
}

QCoro::Task<void> CircleRecorder::flip() {
  if (!canFlip()) co_return;
  const CameraDescription target = flipTarget(_cameras, _controller->description());
  try {
    co_await _controller->setDescription(target);
  } catch (const CameraError& e) {
    throw cameraFailure("Камера не повернулась: ", e);
  }
}

QCoro::Task<void> CircleRecorder::start() {
  if (!ready()) throw RecorderException(QStringLiteral("Камера не готова"));
  co_await _controller->startVideoRecording();
  // Begun after the recording has started, so the camera's start-up time is not counted.
  _stopwatch.reset();
  _stopwatch.start();
}

QString CircleRecorder::mimeOf(const RecordedVideo& file) {
  if (!file.mimeType.isEmpty()) return file.mimeType;
  QString name = file.path.toLower();
  // Without a backslash lastIndexOf gives -1 and the whole name is kept. "C:\Temp\CLIP.MOV"
  // becomes "clip.mov", hence video/quicktime.
  name = name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
  if (name.endsWith(QLatin1String(".webm"))) return QStringLiteral("video/webm");
  if (name.endsWith(QLatin1String(".mov"))) return QStringLiteral("video/quicktime");
  return QStringLiteral("video/mp4");
}

QCoro::Task<std::optional<CircleRecording>> CircleRecorder::stop() {
  if (!_controller || !_controller->isRecording()) co_return std::nullopt;
  // Stopped before the await, so the time spent finishing the file is not counted.
  _stopwatch.stop();
  const RecordedVideo file = co_await _controller->stopVideoRecording();
  QByteArray bytes;
  // A handler cannot contain co_await, so the exception is kept until the temporary file has been
  // deleted and is rethrown afterwards.
  std::exception_ptr failure;
  try {
    bytes = readWholeFile(file.path);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await deleteTemp(file.path);
  if (failure) std::rethrow_exception(failure);
  // A file with nothing to play is no recording.
  if (file.seconds == 0) co_return std::nullopt;

  std::optional<QByteArray> thumbnail;
  // Declared outside the try so that the still is deleted even when making the thumbnail fails.
  QString still;
  try {
    still = co_await _controller->takePicture();
    thumbnail = co_await thumbFromImage(readWholeFile(still));
  } catch (const std::exception&) {
    // A round video goes without its still picture.
  }
  co_await deleteTemp(still);
  // A length of 0 has already returned above, so only an unknown one falls back to the stopwatch:
  // -1 with 7350 ms gives 7.35.
  const double seconds = file.seconds > 0 ? file.seconds : _stopwatch.elapsedMs() / 1000.0;
  co_return CircleRecording{std::move(bytes), mimeOf(file), seconds, std::move(thumbnail)};
}

QCoro::Task<void> CircleRecorder::cancel() {
  _stopwatch.stop();
  if (!_controller || !_controller->isRecording()) co_return;
  const RecordedVideo file = co_await _controller->stopVideoRecording();
  co_await deleteTemp(file.path);
}

QCoro::Task<void> CircleRecorder::dispose() {
  // Moved out first, so controller() is null and ready() is false while the disposal is awaited,
  // and a second call finds nothing to do.
  auto controller = std::move(_controller);
  if (controller) co_await controller->dispose();
}

}  // namespace pelk
