/*
 * Checks the cache of built theme data and saves pictures of the built-in themes. The cache
 * belongs to the whole process, so its test counts on from the present size instead of assuming an
 * empty one.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QPainter>

#include "appearance/builtin_themes.h"
#include "appearance/theme_preview.h"
#include "shots_dir.h"
#include "theme/animation.h"

using namespace pelk;

TEST(ThemePreview, BuiltThemesAreCachedByTheirJsonUpTo64) {
  ThemeSpec t = builtinThemes()[3];
  t.builtIn = false;
  const ThemeData& first = themeDataOf(t);
  ThemeSpec same = t;
  EXPECT_EQ(&themeDataOf(same), &first);  // equal JSON, one entry
  const int start = themeDataCacheSize();
  // Each new id changes the JSON and so adds an entry. Starting from 1, the loop makes 64 more and
  // ends at 65.
  for (int i = start; i < 65; ++i) {
    t.id = QStringLiteral("my-%1").arg(i);
    themeDataOf(t);
  }
  EXPECT_EQ(themeDataCacheSize(), 65);
  t.id = QStringLiteral("my-66th");
  // This call empties the cache, so the reference taken at the start must not be used from here
  // on.
  EXPECT_EQ(themeDataOf(t).colors.accent, t.accent);
  EXPECT_EQ(themeDataCacheSize(), 1);  // emptied before the 66th entry
}

// Every built-in theme as a compact tile and as the full preview with its strips, at 100 %
// and 150 %.
TEST(ThemePreview, Shots) {
  Motion::setReduced(true);
  const QString dir = pelk::testing::shotsDir("appearance");
  QWidget sheet;
  auto* grid = new QGridLayout(&sheet);
  grid->setSpacing(8);
  QWidget full;
  auto* fullGrid = new QGridLayout(&full);
  fullGrid->setSpacing(8);
  for (int i = 0; i < builtinThemes().size(); ++i) {
    const ThemeSpec& t = builtinThemes()[i];
    auto* tile = new ThemePreview(t, 104, true, true);
    tile->setFixedWidth(96);
    // Ten tiles or five full previews to a row: index 12 lands in row 1, column 2 of the first
    // sheet and in row 2, column 2 of the second.
    grid->addWidget(tile, i / 10, i % 10);
    auto* preview = new ThemePreview(t, 250, false, true);
    preview->setFixedWidth(300);
    fullGrid->addWidget(preview, i / 5, i % 5);
  }
  sheet.show();
  full.show();
  sheet.adjustSize();
  full.adjustSize();
  QApplication::processEvents();
  for (const qreal dpr : {1.0, 1.5}) {
    const QString suffix = dpr == 1 ? "" : "@150";
    const std::pair<QWidget*, QString> sheets[] = {{&sheet, "themes-compact"}, {&full, "themes-full"}};
    for (const auto& [widget, name] : sheets) {
      // The image gets more pixels and a matching pixel ratio, so the larger sheet is drawn finer.
      // Without the ratio the widget would cover only two thirds of the width and height at 1.5.
      QImage img(widget->size() * dpr, QImage::Format_ARGB32_Premultiplied);
      img.setDevicePixelRatio(dpr);
      img.fill(Qt::gray);
      QPainter p(&img);
      widget->render(&p);
      p.end();
      EXPECT_TRUE(img.save(dir + "/" + name + suffix + ".png"));
    }
  }
  Motion::setReduced(false);
}
