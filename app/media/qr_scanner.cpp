/*
 * Finds QR codes in camera frames or in one picture file, using a codec loaded from a separate
 * module. Both scanners check for the module at start, show each picture through preview and offer
 * it to a QrFrameDecoder, whose thread-pool result comes back as captured. The camera is opened by
 * a coroutine, and a generation counter, raised by start() and stop(), makes an outdated opening
 * give up.
 */
#include "media/qr_scanner.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtConcurrentRun>

#include "log.h"
#include "modules.h"
#include "media/capture_devices_qt.h"
#include "spawn.h"

namespace pelk {

namespace {

// Scanning needs the reader's module; a missing one fails the scan as an unusable camera would.
bool readerMissing(QrScanner& scanner) {
  QString missing;
  if (loadQrCodec(&missing)) return false;
  emit scanner.failed(QrScanError{QStringLiteral("ReaderMissing"), missing});
  return true;
}

}  // namespace

const QrCodec* loadQrCodec(QString* error) {
  return modules::make<const QrCodec>(QStringLiteral("pelk_qr"), "pelk_qr_codec", error);
}

// Without the module the result is an empty list, the same as for a picture with no codes; the
// scanners therefore test for the module first.
QList<QrCode> decodeQrCodes(const QImage& image) {
  const QrCodec* codec = loadQrCodec();
  return codec ? codec->decode(image) : QList<QrCode>();
}

QImage encodeQrCode(const QString& text, int eccLevel) {
  QString missing;
  const QrCodec* codec = loadQrCodec(&missing);
  if (!codec) {
    debugLog(QStringLiteral("QR-код не построен"), missing);
    return {};
  }
  return codec->encode(text, eccLevel);
}

QrFrameDecoder::~QrFrameDecoder() { *_alive = false; }

bool QrFrameDecoder::offer(const QImage& picture) {
  if (_busy) return false;
  _busy = true;
  auto* watcher = new QFutureWatcher<QList<QrCode>>;
  const std::shared_ptr<bool> alive = _alive;
  // The watcher is its own context object and has no parent, so this handler can run after the
  // decoder is destroyed. The shared flag is checked before any member is touched.
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [this, watcher, alive] {
    watcher->deleteLater();
    if (!*alive) return;
    // Cleared before the signal, so a slot may offer the next picture at once.
    _busy = false;
    ++_decoded;
    emit decodedCodes(watcher->result());
  });
  // Set after connecting, so the finished signal cannot be missed.
  watcher->setFuture(QtConcurrent::run([picture] { return decodeQrCodes(picture); }));
  return true;
}

CameraQrScanner::CameraQrScanner(std::shared_ptr<CameraBackend> backend, QObject* parent)
    : QrScanner(parent),
      _backend(backend ? std::move(backend) : std::make_shared<QtCameraBackend>()),
      _sink(new QVideoSink(this)) {
  connect(_sink, &QVideoSink::videoFrameChanged, this, &CameraQrScanner::handleFrame);
  connect(&_decoder, &QrFrameDecoder::decodedCodes, this, &QrScanner::captured);
}

CameraQrScanner::~CameraQrScanner() { stop(); }

void CameraQrScanner::start() {
  ++_generation;
  if (readerMissing(*this)) return;
  spawn(open(), QStringLiteral("Камера для QR-кода"));
}

QCoro::Task<void> CameraQrScanner::open() {
  // Taken before the first suspension and compared after each await. If start() made it 1 and
  // stop() then made it 2, the opening returns and its local controller is destroyed. self is
  // tested first because _generation is a member.
  const int generation = _generation;
  QPointer<CameraQrScanner> self = this;
  try {
    auto listing = _backend->availableCameras();
    const QList<CameraDescription> cameras = co_await std::move(listing);
    if (!self || generation != _generation) co_return;
    if (cameras.isEmpty()) throw CameraError(QStringLiteral("CameraNotFound"), QStringLiteral("камера не найдена"));
    // The back camera when there is one, else the first.
    CameraDescription chosen = cameras.front();
    // There is no break, so the last back camera listed wins.
    for (const CameraDescription& c : cameras)
      if (c.lens == LensDirection::back) chosen = c;
    std::unique_ptr<CameraController> camera = _backend->create(chosen, ResolutionPreset::medium, false);
    if (auto* qt = dynamic_cast<QtCameraController*>(camera.get())) qt->session()->setVideoSink(_sink);
    auto init = camera->initialize();
    co_await std::move(init);
    if (!self || generation != _generation) co_return;
    _camera = std::move(camera);
  } catch (const CameraError& e) {
    if (self && generation == _generation) {
      emit failed(QrScanError{e.code(), e.description().isEmpty() ? std::nullopt : std::optional(e.description())});
    }
  }
}

void CameraQrScanner::stop() {
  // Raised even when no camera is held, because an opening may still be under way.
  ++_generation;
  if (!_camera) return;
  if (auto* qt = dynamic_cast<QtCameraController*>(_camera.get())) qt->session()->setVideoSink(nullptr);
  _camera.reset();
}

void CameraQrScanner::handleFrame(const QVideoFrame& frame) {
  if (!frame.isValid()) return;
  const QImage picture = frame.toImage();
  if (picture.isNull()) return;
  // Emitted for each readable frame, including those the busy decoder then drops, so the live
  // picture does not wait for decoding.
  emit preview(picture);
  _decoder.offer(picture);
}

PictureQrScanner::PictureQrScanner(QString path, QObject* parent) : QrScanner(parent), _path(std::move(path)) {
  connect(&_decoder, &QrFrameDecoder::decodedCodes, this, &QrScanner::captured);
}

void PictureQrScanner::start() {
  if (readerMissing(*this)) return;
  const QImage picture(_path);
  if (picture.isNull()) {
    emit failed(QrScanError{QStringLiteral("PictureUnreadable"), std::nullopt});
    return;
  }
  emit preview(picture);
  _decoder.offer(picture);
}

}  // namespace pelk
