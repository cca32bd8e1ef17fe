/*
 * Turns the bytes of a picture into a bounded image and a tiny JPEG preview. Decoding runs on the
 * calling thread, while JPEG encoding is handed to a worker and awaited. preparePhoto decodes the
 * same bytes twice, once per size limit, and encodes the preview before the picture itself. Decode
 * and encode failures travel as exceptions; thumbFromImage turns them into an empty result.
 */
#include "photo_prepare.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cmath>

#include "crypto_worker.h"
#include "errors.h"

namespace pelk {

ImageTools::Decoded ImageTools::decode(const QByteArray& bytes, int limit) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  Decoded out;
  const QSize size = reader.size();
  if (size.isValid()) {
    const int larger = std::max(size.width(), size.height());
    if (larger > limit) {
      // For 4000x3000 and a limit of 2048 this gives 2048x1536. The floor of 1 matters for thin
      // pictures: 10000x1 would otherwise round to a height of 0.
      const int w = std::max(1, int(std::lround(double(size.width()) * limit / larger)));
      const int h = std::max(1, int(std::lround(double(limit) / larger * size.height())));
      // Must be set before read(). The size is the stored one, before EXIF rotation, which is
      // harmless because the bound is on the larger side whichever way it is turned.
      reader.setScaledSize(QSize(w, h));
      out.scaled = true;
    }
  }
  QImage image = reader.read();
  if (image.isNull()) throw FormatError(QStringLiteral("Не удалось открыть изображение"));
  out.image = image.convertToFormat(QImage::Format_RGBA8888);
  return out;
}

QByteArray ImageTools::jpeg(const QImage& image, int quality) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(image)) throw FormatError(QStringLiteral("Не удалось сжать изображение: ") + writer.errorString());
  return out;
}

namespace {
QCoro::Task<QByteArray> jpegOnWorker(QImage image, int quality) {
  auto job = onWorker([image, quality] { return ImageTools::jpeg(image, quality); });
  co_return co_await std::move(job);
}
}  // namespace

QCoro::Task<PreparedPhoto> ImageTools::preparePhoto(QByteArray bytes, bool highQuality, std::optional<QString> mime) {
  // Either sign is enough, so a GIF sent with a wrong or absent type still keeps its bytes. It is
  // decoded all the same, for its dimensions and preview.
  const bool gif = (mime && *mime == QLatin1String("image/gif")) || bytes.startsWith("GIF");
  const Decoded picture = decode(bytes, highQuality ? kHighLimit : kNormalLimit);
  const Decoded small = decode(bytes, kThumbLimit);
  auto thumbJob = jpegOnWorker(small.image, kThumbQuality);
  QByteArray thumbnail = co_await std::move(thumbJob);

  PreparedPhoto out;
  out.width = picture.image.width();
  out.height = picture.image.height();
  out.thumbnail = thumbnail;
  if (gif) {
    out.bytes = bytes;
    out.mime = QStringLiteral("image/gif");
    co_return out;
  }
  auto encodeJob = jpegOnWorker(picture.image, highQuality ? kHighQuality : kNormalQuality);
  QByteArray encoded = co_await std::move(encodeJob);
  // The input wins only if it was declared as JPEG, was not scaled down, and re-encoding gained
  // nothing: a 300 KB file that becomes 340 KB is sent as it came.
  const bool keepInput = !highQuality && mime && *mime == QLatin1String("image/jpeg") &&
                         encoded.size() >= bytes.size() && !picture.scaled;
  out.bytes = keepInput ? bytes : encoded;
  out.mime = QStringLiteral("image/jpeg");
  co_return out;
}

QCoro::Task<std::optional<QByteArray>> ImageTools::thumbFromImage(QByteArray bytes) {
  std::optional<QByteArray> out;
  try {
    const Decoded small = decode(bytes, kThumbLimit);
    auto job = jpegOnWorker(small.image, kThumbQuality);
    QByteArray thumb = co_await std::move(job);
    out = std::move(thumb);
  } catch (...) {
    out.reset();
  }
  co_return out;
}

}  // namespace pelk
