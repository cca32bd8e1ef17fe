#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

#include "native_channel.h"

namespace pelk {

// Puts plain text on the system clipboard.
QCoro::Task<void> copyText(QString text);

// The first frame of an encoded picture; raises FormatError with the codec's message.
QImage decodeClipboardImage(const QByteArray& bytes);

// The picture as a 32-bit device-independent bitmap: a 40-byte header (negative height,
// rows from the top) and straight BGRA pixels.
QByteArray clipboardDib(const QImage& image);

// Decodes the producer's picture, encodes it as PNG and as a bitmap and asks the
// "pelk/image_clipboard" channel to "write" {"png", "dib"}. A refusal raises StateError
// "Буфер обмена недоступен".
QCoro::Task<void> copyImage(std::function<QCoro::Task<QByteArray>()> producer, NativeChannel& channel);
QCoro::Task<void> copyImage(std::function<QCoro::Task<QByteArray>()> producer);

// The "pelk/image_clipboard" channel on this platform: puts the PNG (as "image/png") and
// the decoded image on the application's clipboard; answers false without one.
class ImageClipboardChannel final : public NativeChannel {
 public:
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override;
  static ImageClipboardChannel& instance();
};

}  // namespace pelk
