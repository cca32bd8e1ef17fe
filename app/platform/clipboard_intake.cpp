/*
 * Turns clipboard data into a plain value: read() calls the source's function and from() picks out
 * the formats it knows, with no data giving empty content. At most one picture field is filled:
 * PNG first, then BMP, then a decoded image.
 */
#include "platform/clipboard_intake.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace pelk {

namespace {
constexpr int kBmpFileHeader = 14;
}

ClipboardContent ClipboardContent::from(const QMimeData* data) {
  ClipboardContent c;
  if (!data) return c;
  if (data->hasFormat(QStringLiteral("text/uri-list"))) {
    for (const QUrl& url : data->urls()) {
      if (url.isLocalFile()) c.files << url.toLocalFile();
    }
  }
  if (data->hasFormat(QStringLiteral("image/png"))) {
    c.png = data->data(QStringLiteral("image/png"));
  } else if (data->hasFormat(QStringLiteral("image/bmp"))) {
    const QByteArray bmp = data->data(QStringLiteral("image/bmp"));
    // Data without the BM mark, or with nothing past the header, leaves dib unset, so the decoded
    // image is tried next; a 62-byte file yields 48 bytes.
    if (bmp.size() > kBmpFileHeader && bmp.startsWith("BM")) c.dib = bmp.mid(kBmpFileHeader);
  }
  if (!c.png && !c.dib && data->hasImage()) {
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (!image.isNull()) c.image = image;
  }
  if (data->hasFormat(QStringLiteral("text/plain"))) c.text = data->text();
  return c;
}

ClipboardContent ClipboardSource::read() const { return ClipboardContent::from(data ? data() : nullptr); }

ClipboardSource ClipboardSource::system() {
  return ClipboardSource{[]() -> const QMimeData* {
    // Looked up at each read, so a source made before the application exists works once it does.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app ? QGuiApplication::clipboard()->mimeData() : nullptr;
  }};
}

}  // namespace pelk
