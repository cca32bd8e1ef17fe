#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QMimeData;

namespace pelk {

// What the clipboard offers for pasting files: local files ("text/uri-list"), a PNG
// ("image/png"), a device-independent bitmap ("image/bmp" less its 14-byte file header),
// another picture the toolkit decodes, and plain text.
struct ClipboardContent {
  QStringList files;
  std::optional<QByteArray> png;
  std::optional<QByteArray> dib;
  std::optional<QImage> image;
  std::optional<QString> text;

  bool hasImage() const { return png || dib || image; }
  static ClipboardContent from(const QMimeData* data);
};

// Where the clipboard is read from: the application's clipboard, or a test's data.
struct ClipboardSource {
  std::function<const QMimeData*()> data;

  ClipboardContent read() const;
  static ClipboardSource system();
};

}  // namespace pelk
