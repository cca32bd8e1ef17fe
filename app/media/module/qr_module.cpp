// The QR reader and writer (zxing-cpp, QR only) behind the program's module pelk_qr.
#include "media/qr_scanner.h"

// Must come before the ZXing headers, which read it; decode() relies on text() giving a UTF-8
// std::string.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include "log.h"

namespace pelk {
namespace {

QList<QrCode> decode(const QImage& image) {
  if (image.isNull()) return {};
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  // The view only points into gray, which must therefore outlive it. The row length is passed
  // because QImage pads rows to 4 bytes: a width of 5 takes 8.
  const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                              int(gray.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  QList<QrCode> codes;
  for (const ZXing::Result& r : ZXing::ReadBarcodes(view, hints)) {
    if (!r.isValid()) continue;
    const std::string text = r.text();
    // A code that was found but carries no text stays in the list with an empty optional.
    codes.append(QrCode{text.empty() ? std::nullopt : std::optional(QString::fromStdString(text))});
  }
  return codes;
}

QImage encode(const QString& text, int eccLevel) {
  try {
    // With no margin and a size of 0 by 0, each module becomes one pixel, so the smallest QR code
    // is 21 by 21.
    const ZXing::BitMatrix m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                   .setEncoding(ZXing::CharacterSet::UTF8)
                                   .setMargin(0)
                                   .setEccLevel(eccLevel)
                                   .encode(text.toStdWString(), 0, 0);
    QImage image(m.width(), m.height(), QImage::Format_Grayscale8);
    for (int y = 0; y < m.height(); ++y) {
      uchar* line = image.scanLine(y);
      for (int x = 0; x < m.width(); ++x) line[x] = m.get(x, y) ? 0 : 255;
    }
    return image;
  } catch (const std::exception& e) {
    // Text too long for a QR code, for example, ends here and gives a null image.
    debugLog(QStringLiteral("QR-код не построен"), QString::fromUtf8(e.what()));
    return {};
  }
}

}  // namespace
}  // namespace pelk

extern "C" Q_DECL_EXPORT const pelk::QrCodec* pelk_qr_codec() {
  static const pelk::QrCodec codec{pelk::decode, pelk::encode};
  return &codec;
}
