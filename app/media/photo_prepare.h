#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

// A picture ready to send: the bytes, the decoded size after scaling, a tiny JPEG preview.
struct PreparedPhoto {
  QByteArray bytes;
  int width = 0;
  int height = 0;
  QByteArray thumbnail;
  QString mime;
};

// Photo preparation: decoded straight to a bounded size, re-encoded as JPEG on a worker.
class ImageTools {
 public:
  static constexpr int kNormalLimit = 2048;
  static constexpr int kHighLimit = 8192;
  static constexpr int kThumbLimit = 48;
  static constexpr int kNormalQuality = 85;
  static constexpr int kHighQuality = 94;
  static constexpr int kThumbQuality = 55;

  // GIFs are passed through; other pictures become JPEG. Fails on bytes that are no picture.
  static QCoro::Task<PreparedPhoto> preparePhoto(QByteArray bytes, bool highQuality = false,
                                                 std::optional<QString> mime = std::nullopt);
  // A JPEG preview of at most 48 pixels a side, or nothing.
  static QCoro::Task<std::optional<QByteArray>> thumbFromImage(QByteArray bytes);

  // The first frame, EXIF orientation applied, scaled so its larger side is at most limit.
  struct Decoded {
    QImage image;  // RGBA8888
    bool scaled = false;
  };
  static Decoded decode(const QByteArray& bytes, int limit);
  // JPEG bytes of an image at quality 1..100, on the calling thread.
  static QByteArray jpeg(const QImage& image, int quality);
};

}  // namespace pelk
