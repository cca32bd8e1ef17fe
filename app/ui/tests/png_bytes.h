#pragma once
// PNG bytes of small pictures for the tests.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace pelk::test {

// A picture's PNG bytes.
inline QByteArray pngOf(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

// A PNG of one colour.
inline QByteArray pngOf(QColor colour, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  return pngOf(image);
}

// A square PNG of one colour.
inline QByteArray pngOf(QColor colour, int side = 48) { return pngOf(colour, QSize(side, side)); }

}  // namespace pelk::test
