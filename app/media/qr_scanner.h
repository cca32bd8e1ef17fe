#pragma once
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QVideoFrame;
class QVideoSink;

namespace pelk {

class CameraBackend;
class CameraController;

// One detected code; a code that carries no text has none.
struct QrCode {
  std::optional<QString> text;
  bool operator==(const QrCode&) const = default;
};

// Why the camera cannot be used: an error code and, when known, a message.
struct QrScanError {
  QString code;
  std::optional<QString> message;
};

// The QR codes in a picture, in the order the decoder finds them. Blocking.
QList<QrCode> decodeQrCodes(const QImage& image);
// The QR code of a UTF-8 text, one pixel per module without a quiet zone; a null image when
// the text does not fit in a code. `eccLevel` is 2, 4, 6 or 8 for L, M, Q or H; -1 leaves the
// writer's default.
QImage encodeQrCode(const QString& text, int eccLevel = -1);

// The reader and writer behind the two functions above, in the module pelk_qr (the QR
// library is not linked); nullptr when the module is missing (*error says why).
struct QrCodec {
  QList<QrCode> (*decode)(const QImage& image);
  QImage (*encode)(const QString& text, int eccLevel);
};
const QrCodec* loadQrCodec(QString* error = nullptr);

// A source of QR captures: each capture is the list of codes found in one picture.
class QrScanner : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~QrScanner() override = default;
  // Starts (or stops) looking; stop() releases the camera.
  virtual void start() = 0;
  virtual void stop() = 0;

 signals:
  void captured(const QList<QrCode>& codes);
  // The picture shown under the codes (the camera's live frame).
  void preview(const QImage& picture);
  void failed(const QrScanError& error);
};

// Decodes pictures off the interface thread, one at a time: a picture offered while one is
// being decoded is dropped.
class QrFrameDecoder : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~QrFrameDecoder() override;
  // False when the picture was dropped.
  bool offer(const QImage& picture);
  bool busy() const { return _busy; }
  int decoded() const { return _decoded; }

 signals:
  void decodedCodes(const QList<QrCode>& codes);

 private:
  bool _busy = false;
  int _decoded = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The camera through the media back end: its capture session feeds a video sink whose frames
// are decoded. A machine without a camera fails with "камера не найдена".
class CameraQrScanner : public QrScanner {
  Q_OBJECT
 public:
  explicit CameraQrScanner(std::shared_ptr<CameraBackend> backend = nullptr, QObject* parent = nullptr);
  ~CameraQrScanner() override;
  void start() override;
  void stop() override;
  // One frame of the camera (the sink's handler).
  void handleFrame(const QVideoFrame& frame);
  bool cameraOpen() const { return _camera != nullptr; }

 private:
  QCoro::Task<void> open();

  std::shared_ptr<CameraBackend> _backend;
  std::unique_ptr<CameraController> _camera;
  QVideoSink* _sink;
  QrFrameDecoder _decoder;
  int _generation = 0;
};

// One picture file, decoded as a single capture when started.
class PictureQrScanner : public QrScanner {
  Q_OBJECT
 public:
  explicit PictureQrScanner(QString path, QObject* parent = nullptr);
  void start() override;
  void stop() override {}

 private:
  QString _path;
  QrFrameDecoder _decoder;
};

}  // namespace pelk

// The module's one function.
extern "C" const pelk::QrCodec* pelk_qr_codec();
