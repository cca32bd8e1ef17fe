#pragma once
// Pictures with hard edges, and a count of the hard edges a painted screen shows.
#include <QImage>
#include <QPainter>
#include <QRect>
#include <algorithm>

#include "png_bytes.h"

namespace pelk::test {

// Black and white squares of `square` pixels.
inline QImage checkerboard(QSize size, int square) {
  QImage image(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      image.setPixel(x, y, ((x / square + y / square) % 2) ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
  return image;
}

// Along every row of `area` in `shot`: the places where the grey level changes by more than
// 160 within three pixels (a blur of a few pixels already shows none).
inline int sharpEdges(const QImage& shot, const QRect& area) {
  const QRect a = area & shot.rect();
  int edges = 0;
  for (int y = a.top(); y <= a.bottom(); ++y) {
    for (int x = a.left(); x + 3 <= a.right(); ++x) {
      if (std::abs(qGray(shot.pixel(x + 3, y)) - qGray(shot.pixel(x, y))) > 160) {
        ++edges;
        x += 3;
      }
    }
  }
  return edges;
}

}  // namespace pelk::test
