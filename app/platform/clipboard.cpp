/*
 * Copies text straight to the application's clipboard and pictures by way of a channel. copyImage
 * awaits the picture's bytes, has them decoded and re-encoded on a worker thread, and passes both
 * results to the channel as a map; the channel defined here decodes the PNG once more and fills
 * the clipboard. Failures leave the worker as text and turn into exceptions in the awaiting
 * coroutine.
 */
#include "clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#include <qcoro/qcorofuture.h>

namespace pelk {

namespace {

const QString kUnavailable = QStringLiteral("Буфер обмена недоступен");

QClipboard* systemClipboard() {
  // The clipboard needs a QGuiApplication: under a plain QCoreApplication, or before any
  // application exists, the cast gives null and so does this function.
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

struct Encoded {
  QByteArray png;
  QByteArray dib;
  QString error;
};

// Runs on a worker thread, so it catches exceptions and returns their text; copyImage takes a null
// error as success.
Encoded encodePicture(const QByteArray& bytes) {
  Encoded out;
  try {
    const QImage image = decodeClipboardImage(bytes);
    QBuffer buffer(&out.png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) throw FormatError(writer.errorString());
    out.dib = clipboardDib(image);
  } catch (const std::exception& e) {
    out = {};
    out.error = errorText(e);
  }
  return out;
}

const QString kWrite = QStringLiteral("write");

QVariantMap writeArgs(const Encoded& encoded) {
  return {{QStringLiteral("png"), encoded.png}, {QStringLiteral("dib"), encoded.dib}};
}

void put32(char* at, qint32 v) { qToLittleEndian<qint32>(v, at); }
void put16(char* at, qint16 v) { qToLittleEndian<qint16>(v, at); }

}  // namespace

QCoro::Task<void> copyText(QString text) {
  QClipboard* clipboard = systemClipboard();
  if (!clipboard) throw StateError(kUnavailable);
  clipboard->setText(text);
  co_return;
}

QImage decodeClipboardImage(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QImage image;
  if (!reader.read(&image)) throw FormatError(reader.errorString());
  return image;
}

QByteArray clipboardDib(const QImage& image) {
  // Gives bytes in R, G, B, A order on any host and undoes premultiplied alpha; the loop below
  // relies on both.
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  const qint32 width = rgba.width();
  const qint32 height = rgba.height();
  const qint64 pixels = qint64(width) * height * 4;
  QByteArray out(40 + pixels, '\0');
  char* d = out.data();
  put32(d + 0, 40);
  put32(d + 4, width);
  put32(d + 8, -height);
  put16(d + 12, 1);
  put16(d + 14, 32);
  put32(d + 16, 0);
  put32(d + 20, qint32(pixels));
  char* p = d + 40;
  for (int y = 0; y < height; ++y) {
    const uchar* row = rgba.constScanLine(y);
    for (int x = 0; x < width; ++x, p += 4, row += 4) {
      // Red and blue change places: an opaque red pixel ff 00 00 ff is written as 00 00 ff ff.
      p[0] = char(row[2]);
      p[1] = char(row[1]);
      p[2] = char(row[0]);
      p[3] = char(row[3]);
    }
  }
  return out;
}

// The producer is taken by value so that its captures last as long as this coroutine; the channel
// is only referred to and must outlive the task.
QCoro::Task<void> copyImage(std::function<QCoro::Task<QByteArray>()> producer, NativeChannel& channel) {
  const QByteArray bytes = co_await producer();
  // The future is named: awaited as a temporary, its result was destroyed twice (GCC 12),
  // freeing the picture bytes the clipboard still held.
  auto encoding = QtConcurrent::run(encodePicture, bytes);
  const Encoded encoded = co_await std::move(encoding);
  if (!encoded.error.isNull()) throw FormatError(encoded.error);
  const QVariantMap args = writeArgs(encoded);
  const QVariant reply = co_await channel.invoke(kWrite, args);
  // Only a real bool true counts: toBool alone would also accept the string "true".
  if (reply.typeId() != QMetaType::Bool || !reply.toBool()) throw StateError(kUnavailable);
}

QCoro::Task<void> copyImage(std::function<QCoro::Task<QByteArray>()> producer) {
  co_await copyImage(std::move(producer), ImageClipboardChannel::instance());
}

QCoro::Task<QVariant> ImageClipboardChannel::invoke(const QString& method, const QVariantMap& args) {
  if (method != kWrite) throw ChannelMissing(QStringLiteral("pelk/image_clipboard ") + method);
  const QByteArray png = args.value(QStringLiteral("png")).toByteArray();
  auto decoding = QtConcurrent::run([png] { return QImage::fromData(png, "PNG"); });
  const QImage image = co_await std::move(decoding);
  QClipboard* clipboard = systemClipboard();
  // fromData gives a null image for a missing or unreadable PNG; copyImage turns the false answer
  // into its StateError.
  if (!clipboard || image.isNull()) co_return QVariant(false);
  // The clipboard takes ownership in setMimeData, so nothing here deletes it.
  auto* data = new QMimeData;
  data->setData(QStringLiteral("image/png"), png);
  data->setImageData(image);
  clipboard->setMimeData(data);
  co_return QVariant(true);
}

ImageClipboardChannel& ImageClipboardChannel::instance() {
  static ImageClipboardChannel channel;
  return channel;
}

}  // namespace pelk
