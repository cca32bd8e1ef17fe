#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTest>
#include <cmath>

#include "run_task.h"
#include "widgets/glass_backdrop.h"

using namespace pelk;
using pelk::testing::waitUntil;

namespace {

// Black left of x = 150, white right of it; `flip` swaps them.
class Halves : public QWidget {
 public:
  using QWidget::QWidget;
  bool flip = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(0, 0, 150, height()), flip ? Qt::white : Qt::black);
    p.fillRect(QRect(150, 0, width() - 150, height()), flip ? Qt::black : Qt::white);
  }
};

// A strip with a clear tint, so only the blur shows.
class Strip : public QWidget {
 public:
  explicit Strip(QWidget* parent) : QWidget(parent), glass(new GlassBackdrop(this, 24)) {}
  GlassBackdrop* glass;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QPainterPath all;
    all.addRect(QRectF(rect()));
    glass->paint(p, all, Qt::transparent);
  }
};

struct Page {
  QWidget window;
  Halves* below = new Halves(&window);
  Strip* strip = new Strip(&window);
  Page() {
    window.resize(300, 300);
    below->setGeometry(window.rect());
    strip->setGeometry(0, 0, 300, 76);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  int grey(int x) const { return qGray(strip->grab().toImage().pixel(x, 38)); }
};

}  // namespace

// What lies behind is blurred with sigma 24: a hard black/white edge becomes a smooth ramp,
// half grey on the edge and nearly flat two deviations away.
TEST(GlassBackdrop, BlursWhatLiesBehind) {
  Page page;
  EXPECT_NEAR(page.grey(150), 128, 24);
  // One deviation either side: about 16 % and 84 % of white.
  EXPECT_NEAR(page.grey(150 - 24), 0.16 * 255, 24);
  EXPECT_NEAR(page.grey(150 + 24), 0.84 * 255, 24);
  EXPECT_LT(page.grey(20), 12);
  EXPECT_GT(page.grey(280), 243);
}

// The blur is kept while nothing under the panel changes; a repaint beneath it (or a move)
// takes a new one, a repaint far from it does not.
TEST(GlassBackdrop, KeptUntilWhatLiesBehindChanges) {
  Page page;
  page.grey(20);
  const int first = page.strip->glass->grabs();
  EXPECT_GE(first, 1);
  page.grey(20);
  EXPECT_EQ(page.strip->glass->grabs(), first) << "nothing changed beneath";

  page.below->update(QRect(0, 250, 300, 50));  // beyond the blur's reach (76 + 48)
  QApplication::processEvents();
  page.grey(20);
  EXPECT_EQ(page.strip->glass->grabs(), first);

  page.below->flip = true;
  page.below->update();
  ASSERT_TRUE(waitUntil([&] { return page.strip->glass->grabs() > first; }));
  EXPECT_GT(page.grey(20), 243) << "the new content shows through";

  const int flipped = page.strip->glass->grabs();
  page.strip->move(0, 100);
  page.grey(20);
  EXPECT_EQ(page.strip->glass->grabs(), flipped + 1);
}
