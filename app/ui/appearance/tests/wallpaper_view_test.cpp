#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "appearance/builtin_themes.h"
#include "appearance/wallpaper_view.h"
#include "../../tests/png_bytes.h"
#include "run_task.h"
#include "shots_dir.h"
#include "state/wallpaper_store.h"
#include "theme/animation.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::shotsDir;
using pelk::testing::waitUntil;

namespace {

QImage gradientImage(const QList<QColor>& colors, double t, QSize size = {160, 100}) {
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  WallpaperView::paintGradient(p, QRectF(QPointF(), QSizeF(size)), colors, t);
  return img;
}

int maxDifference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    }
  return worst;
}

bool near(QRgb a, QColor b, int tolerance = 6) {
  return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
         std::abs(qBlue(a) - b.blue()) <= tolerance;
}

// A 200 × 100 picture: red on the left half, blue on the right.
QByteArray halves() {
  QImage img(200, 100, QImage::Format_RGB32);
  img.fill(Qt::blue);
  QPainter(&img).fillRect(0, 0, 100, 100, Qt::red);
  return test::pngOf(img);
}

struct StoreFixture {
  QTemporaryDir dir;
  std::shared_ptr<WallpaperStore> store = std::make_shared<WallpaperStore>(dir.filePath("wallpapers"));

  Wallpaper stored(const QByteArray& bytes, const QString& mime) {
    Wallpaper w = Wallpaper::gradient({QColor(0x20, 0x40, 0x60), QColor(0x60, 0x40, 0x20)});
    w.file = runTask(store->save(bytes, mime));
    w.mime = mime;
    return w;
  }
};

QImage shown(WallpaperView& view) { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace

TEST(WallpaperView, GradientShapes) {
  const QColor a(0xC6, 0xDD, 0xB4), b(0x20, 0x30, 0x90), c(0xF0, 0x80, 0x10);
  const QImage one = gradientImage({a}, 0);
  EXPECT_TRUE(near(one.pixel(0, 0), a, 0) && near(one.pixel(159, 99), a, 0));

  // Two colours, still: a diagonal from the top-right corner to the bottom-left one.
  const QImage two = gradientImage({a, b}, 0);
  EXPECT_TRUE(near(two.pixel(159, 0), a));
  EXPECT_TRUE(near(two.pixel(0, 99), b));

  // Three colours, still: the blob picture, not a linear gradient.
  const QImage three = gradientImage({a, b, c}, 0);
  const QImage linear = gradientImage({a, c}, 0);
  EXPECT_GT(maxDifference(three, linear), 20);

  // The motion has no jump where its period starts again.
  for (const auto& colors : {QList<QColor>{a, b}, QList<QColor>{a, b, c}, QList<QColor>{a, b, c, Qt::white}})
    EXPECT_LE(maxDifference(gradientImage(colors, 0.0 + 1e-9), gradientImage(colors, 1.0)), 1);
  EXPECT_GT(maxDifference(gradientImage({a, b, c}, 0), gradientImage({a, b, c}, 0.25)), 10);
}

TEST(WallpaperView, MovesOnlyWhenAllowed) {
  WallpaperView view;
  view.resize(120, 80);
  view.show();
  Wallpaper w = builtinThemes()[13].wallpaper;  // "sky": four colours, animated
  ASSERT_TRUE(w.animated);
  Motion::setReduced(false);
  view.setWallpaper(w);
  EXPECT_EQ(view.kind(), WallpaperView::Kind::moving);
  EXPECT_TRUE(waitUntil([&] { return view.phase() > 0; }));
  view.setWallpaper(w, true);  // compact tiles stay still
  EXPECT_EQ(view.kind(), WallpaperView::Kind::gradient);
  Motion::setReduced(true);
  view.setWallpaper(w, false);
  EXPECT_EQ(view.kind(), WallpaperView::Kind::gradient);
  Wallpaper single = Wallpaper::gradient({Qt::red}, true);
  Motion::setReduced(false);
  view.setWallpaper(single);
  EXPECT_EQ(view.kind(), WallpaperView::Kind::gradient);
}

TEST(WallpaperView, PictureCoversAtItsFocusAndLostFilesShowColours) {
  StoreFixture f;
  Wallpaper w = f.stored(halves(), "image/png");
  WallpaperView view;
  view.setStore(f.store);
  view.resize(100, 100);
  view.show();
  struct Case {
    double focusX;
    QColor seen;
  };
  const Case cases[] = {{-1, Qt::red}, {1, Qt::blue}};
  for (const Case c : cases) {
    w.focusX = c.focusX;
    view.setWallpaper(w);
    ASSERT_TRUE(waitUntil([&] { return view.kind() == WallpaperView::Kind::picture; }));
    const QImage img = shown(view);
    EXPECT_TRUE(near(img.pixel(10, 50), c.seen) && near(img.pixel(90, 50), c.seen)) << c.focusX;
  }
  // Zoom 2 around the centre of a centred picture: the middle 50 px show both halves.
  w.focusX = 0;
  w.zoom = 2;
  view.setWallpaper(w);
  QImage img = shown(view);
  EXPECT_TRUE(near(img.pixel(45, 50), Qt::red));
  EXPECT_TRUE(near(img.pixel(55, 50), Qt::blue));

  // Dim darkens everything by its opacity.
  w.zoom = 1;
  w.dim = 0.5;
  view.setWallpaper(w);
  img = shown(view);
  EXPECT_TRUE(near(img.pixel(45, 50), QColor(128, 0, 0), 2));

  // The file deleted: its colours stay.
  runTask(f.store->remove(*w.file));
  WallpaperView lost;
  lost.setStore(f.store);
  lost.resize(100, 100);
  lost.show();
  QSignalSpy loaded(&lost, &WallpaperView::loaded);
  lost.setWallpaper(w);
  ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
  EXPECT_EQ(lost.kind(), WallpaperView::Kind::placeholder);
  EXPECT_TRUE(near(shown(lost).pixel(99, 0), w.colors.first()));
}

// Another view of the same picture at the same size (a chat opened again) paints it at once
// from the layer the first one composed, before its own read is done.
TEST(WallpaperView, ASecondViewPaintsTheKeptLayerAtOnce) {
  StoreFixture f;
  Wallpaper w = f.stored(halves(), "image/png");
  w.blur = 0.3;
  w.dim = 0.2;
  WallpaperView first;
  first.setStore(f.store);
  first.resize(120, 80);
  first.show();
  first.setWallpaper(w);
  ASSERT_TRUE(waitUntil([&] { return first.kind() == WallpaperView::Kind::picture; }));
  const QImage seen = shown(first);
  // This one has no store to read from: what it paints can only be the kept layer.
  WallpaperView second;
  second.resize(120, 80);
  second.show();
  second.setWallpaper(w);
  EXPECT_EQ(second.kind(), WallpaperView::Kind::placeholder);
  EXPECT_LE(maxDifference(shown(second), seen), 1);
  // At another size it has nothing kept: the colours.
  second.resize(100, 80);
  EXPECT_TRUE(near(shown(second).pixel(99, 0), w.colors.first()));
}

TEST(WallpaperView, BlurAndTilesFollowTheCompactFlag) {
  QImage picture(200, 100, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::blue);
  QPainter(&picture).fillRect(0, 0, 100, 100, Qt::red);
  Wallpaper w;
  w.blur = 0.5;
  // σ 14 at full size, 4 compact: the edge spreads over about 2.5σ either side.
  auto spread = [&](bool compact) {
    const QImage img = WallpaperView::compose(picture, {200, 100}, 1, w, compact);
    int width = 0;
    for (int x = 0; x < 200; ++x) {
      const QRgb p = img.pixel(x, 50);
      width += qRed(p) > 12 && qBlue(p) > 12;
    }
    return width;
  };
  const int full = spread(false), compact = spread(true);
  EXPECT_GT(full, 30);
  EXPECT_LT(full, 90);
  EXPECT_GT(compact, 6);
  EXPECT_GT(full, 2 * compact);
  EXPECT_LT(compact, 28);

  // Tiles of 180 are 60 px wide in a compact preview; zoom does not change them.
  Wallpaper tiles;
  tiles.tile = true;
  tiles.zoom = 3;
  const QImage t = WallpaperView::composeTiles(picture, {200, 100}, 1, tiles, true);
  EXPECT_TRUE(near(t.pixel(10, 5), Qt::red));
  EXPECT_TRUE(near(t.pixel(45, 5), Qt::blue));
  EXPECT_TRUE(near(t.pixel(70, 5), Qt::red));
  const QImage big = WallpaperView::composeTiles(picture, {200, 100}, 1, tiles, false);
  EXPECT_TRUE(near(big.pixel(70, 5), Qt::red));
  EXPECT_TRUE(near(big.pixel(100, 5), Qt::blue));
}

TEST(WallpaperView, CompactVideoShowsThePlaceholderWithPlayIcon) {
  StoreFixture f;
  const Wallpaper w = f.stored(QByteArray(1024, '\0'), "video/mp4");
  WallpaperView view;
  view.setStore(f.store);
  view.resize(64, 64);
  view.show();
  view.setWallpaper(w, true);
  EXPECT_EQ(view.kind(), WallpaperView::Kind::videoPlaceholder);
  const QImage img = shown(view);
  EXPECT_GT(qRed(img.pixel(32, 32)), 150);  // the white play triangle
  EXPECT_TRUE(near(img.pixel(2, 62), w.colors.last(), 12));
  img.save(shotsDir("appearance") + "/wallpaper-video-compact.png");
}

// Pictures of every built-in theme's wallpaper, full size and as a compact tile, and of the
// picture kinds, at 100 % and 150 %.
TEST(WallpaperView, Shots) {
  StoreFixture f;
  for (const qreal dpr : {1.0, 1.5}) {
    const QString suffix = dpr == 1 ? "" : "@150";
    QImage sheet(QSize(5 * 130, 4 * 90) * dpr, QImage::Format_RGB32);
    sheet.setDevicePixelRatio(dpr);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    for (int i = 0; i < builtinThemes().size(); ++i) {
      const ThemeSpec& t = builtinThemes()[i];
      const QRectF cell(130 * (i % 5) + 2, 90 * (i / 5) + 2, 126, 86);
      WallpaperView::paintGradient(p, cell, t.wallpaper.colors, t.wallpaper.animated ? 0.3 : 0);
      p.setPen(t.dark ? Qt::white : Qt::black);
      p.drawText(cell.adjusted(4, 4, -4, -4), Qt::AlignBottom | Qt::AlignLeft, t.name);
    }
    p.end();
    sheet.save(shotsDir("appearance") + "/builtin-wallpapers" + suffix + ".png");

    QImage photo(400, 300, QImage::Format_ARGB32_Premultiplied);
    {
      QPainter pp(&photo);
      pp.fillRect(photo.rect(), QColor(0x33, 0x66, 0x99));
      pp.setBrush(QColor(0xF0, 0xC0, 0x40));
      pp.drawEllipse(QPointF(300, 80), 50, 50);
      pp.fillRect(0, 200, 400, 100, QColor(0x22, 0x55, 0x22));
    }
    Wallpaper w;
    WallpaperView::compose(photo, {320, 200}, dpr, w, false).save(shotsDir("appearance") + "/picture" + suffix + ".png");
    w.blur = 0.5;
    w.dim = 0.3;
    WallpaperView::compose(photo, {320, 200}, dpr, w, false).save(shotsDir("appearance") + "/picture-blur-dim" + suffix + ".png");
    Wallpaper tiles;
    tiles.tile = true;
    tiles.tileSize = 90;
    WallpaperView::composeTiles(photo, {320, 200}, dpr, tiles, false).save(shotsDir("appearance") + "/tiles" + suffix + ".png");
  }
}
