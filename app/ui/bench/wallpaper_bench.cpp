// Wallpaper drawing, offscreen: a frame of the 4-colour moving gradient in a 1280 × 800 view
// (target under 8 ms), and a 4000 × 3000 JPEG wallpaper with blur and dim: first paint from
// the file's bytes (decode and compose; target under 150 ms) and a repaint from the cached
// layer (target under 2 ms).
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "appearance/builtin_themes.h"
#include "appearance/wallpaper_view.h"

using namespace pelk;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

QByteArray bigJpeg() {
  QImage img(4000, 3000, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 4000, 3000);
  g.setColorAt(0, QColor(0x22, 0x55, 0x99));
  g.setColorAt(1, QColor(0xEE, 0xAA, 0x33));
  p.fillRect(img.rect(), g);
  for (int i = 0; i < 200; ++i) {
    p.setBrush(QColor::fromHsv((i * 37) % 360, 180, 220));
    p.drawEllipse(QPointF((i * 733) % 4000, (i * 397) % 3000), 60 + i % 90, 40 + i % 70);
  }
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "JPEG", 90);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QSize box(1280, 800);

  // Moving gradient frames, painted as the view paints them.
  const QList<QColor> colors = builtinThemes()[13].wallpaper.colors;  // four colours
  QImage target(box, QImage::Format_ARGB32_Premultiplied);
  std::vector<double> frames;
  for (int i = 0; i < 120; ++i) {
    QElapsedTimer t;
    t.start();
    const QSize small = box / 4;
    QImage frame(small, QImage::Format_ARGB32_Premultiplied);
    {
      QPainter f(&frame);
      WallpaperView::paintGradient(f, QRectF(QPointF(), QSizeF(small)), colors, i / 120.0);
    }
    QPainter p(&target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(QPoint(), box), frame);
    p.end();
    frames.push_back(t.nsecsElapsed() / 1e6);
  }
  std::printf("moving gradient, 4 colours, 1280x800: median %.2f ms, worst %.2f ms (target < 8 ms)\n", median(frames),
              *std::max_element(frames.begin(), frames.end()));

  const QByteArray jpeg = bigJpeg();
  Wallpaper w;
  w.blur = 0.5;
  w.dim = 0.3;
  std::vector<double> first, repaint;
  for (int i = 0; i < 5; ++i) {
    QElapsedTimer t;
    t.start();
    // As the view does: decode only what the blurred box needs, then compose.
    const QImage picture = WallpaperView::decodePicture(jpeg, QSizeF(box), WallpaperView::detailOf(w, false, 1));
    const QPixmap layer = QPixmap::fromImage(WallpaperView::compose(picture, box, 1, w, false));
    first.push_back(t.nsecsElapsed() / 1e6);
    for (int k = 0; k < 20; ++k) {
      QElapsedTimer r;
      r.start();
      QPainter p(&target);
      p.drawPixmap(0, 0, layer);
      p.end();
      repaint.push_back(r.nsecsElapsed() / 1e6);
    }
  }
  std::printf("4000x3000 JPEG, blur 0.5, dim 0.3, 1280x800: first paint median %.1f ms (target < 150 ms); "
              "repaint from the layer median %.3f ms (target < 2 ms)\n",
              median(first), median(repaint));
  // The same picture sharp: the decode at the least covering halving dominates.
  Wallpaper sharp;
  std::vector<double> sharpFirst;
  for (int i = 0; i < 5; ++i) {
    QElapsedTimer t;
    t.start();
    const QImage picture = WallpaperView::decodePicture(jpeg, QSizeF(box), WallpaperView::detailOf(sharp, false, 1));
    const QPixmap layer = QPixmap::fromImage(WallpaperView::compose(picture, box, 1, sharp, false));
    sharpFirst.push_back(t.nsecsElapsed() / 1e6);
  }
  std::printf("4000x3000 JPEG without blur, 1280x800: first paint median %.1f ms\n", median(sharpFirst));
  return 0;
}
