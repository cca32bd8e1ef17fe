/*
 * Checks the gestures and keys that leave a page, and the backdrop behind a viewer. The swipe is
 * tested twice: its bare state gets offsets and release speeds, then a page is dragged on a fake
 * clock so the return animation can be read at exact moments. Escape is sent to a real window,
 * alone, as a held key and under a dialog, and the count of closes shows which presses got
 * through.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include "app/root_window.h"
#include "run_task.h"
#include "widgets/overlays.h"
#include "widgets/page_gestures.h"
#include "widgets/viewer_backdrop.h"

using namespace pelk;

// A drag of 80 is enough at any speed. A shorter one needs a speed above 700 and an offset of at
// least 24: 24 at 701 goes back, 23 at 5000 and 30 at 700 do not.
TEST(SwipeBack, ReleaseThresholds) {
  struct Case { double offset, velocity; bool back; };
  const Case cases[] = {{79, 0, false}, {80, 0, true}, {30, 701, true}, {30, 700, false},
                        {23, 5000, false}, {24, 701, true}, {220, 0, true}};
  for (const Case& c : cases) {
    SwipeBackState s;
    s.update(c.offset);
    EXPECT_EQ(s.shouldGoBack(c.velocity), c.back) << c.offset << " " << c.velocity;
  }
}

TEST(SwipeBack, OffsetStaysWithinItsRange) {
  SwipeBackState s;
  s.update(-50);
  EXPECT_EQ(s.offset, 0);
  s.update(500);
  EXPECT_EQ(s.offset, 220);
}

TEST(SwipeBack, PageGoesBackOnceOrReturns) {
  FakeClock clock;
  ScopedClock scoped(clock);
  int backs = 0;
  auto* child = new QWidget;
  SwipeBackPage page(child, [&] { ++backs; });
  page.resize(400, 300);
  page.show();
  page.dragStart();
  page.dragUpdate(50);
  EXPECT_EQ(child->x(), 50);
  page.dragEnd(100);
  EXPECT_EQ(backs, 0);
  // 80 ms after the release the page is still on its way home; 100 ms later it has arrived.
  clock.advance(80);
  EXPECT_GT(page.offset(), 0);
  EXPECT_LT(page.offset(), 50);
  clock.advance(100);
  EXPECT_EQ(page.offset(), 0);
  page.dragStart();
  page.dragUpdate(90);
  page.dragEnd(0);
  EXPECT_EQ(backs, 1);
  EXPECT_EQ(page.offset(), 90);  // the pop removes the page; it stays where it is
}

TEST(DirectionalDrag, OneDirectionPastTheSlop) {
  const DirectionalDrag right{true}, left{false};
  EXPECT_TRUE(right.accepts(20, 10));
  EXPECT_FALSE(right.accepts(-20, 10));
  // A horizontal move of 10 does not start the drag; 20 does.
  EXPECT_FALSE(right.accepts(10, 10));
  EXPECT_TRUE(left.accepts(-20, 10));
  EXPECT_FALSE(left.accepts(20, 10));
  EXPECT_FALSE(DirectionalDrag::pointerAllowed(QInputDevice::DeviceType::Mouse));
  EXPECT_TRUE(DirectionalDrag::pointerAllowed(QInputDevice::DeviceType::TouchScreen));
  EXPECT_TRUE(DirectionalDrag::pointerAllowed(QInputDevice::DeviceType::TouchPad));
}

TEST(EscapeClosesPage, HeldKeyClosesOnePageAndOnlyWhenOnTop) {
  RootWindow window;
  window.resize(600, 400);
  auto* viewer = new QLineEdit;
  window.setPage(viewer);
  window.show();
  QApplication::setActiveWindow(&window);
  viewer->setFocus();
  int closes = 0;
  new EscapeClosesPage(viewer, [&] { ++closes; });
  QTest::keyClick(viewer, Qt::Key_Escape);
  EXPECT_EQ(closes, 1);
  // The last argument marks the event as an auto-repeat, which is what a held key sends.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(viewer, &repeat);
  EXPECT_EQ(closes, 1);
  // Other keys reach the control.
  QTest::keyClicks(viewer, "ab");
  EXPECT_EQ(viewer->text(), "ab");
  // A dialog over the page takes Escape for itself.
  spawn(showPelkDialog(&window, [](PelkDialog&) { return new QWidget; }, true), "test");
  QTest::keyClick(viewer, Qt::Key_Escape);
  EXPECT_EQ(closes, 1);
}

TEST(ViewerBackdrop, LetsPointerEventsThrough) {
  QWidget host;
  host.resize(200, 100);
  host.setStyleSheet("background: red");
  ViewerBackdrop backdrop(&host);
  backdrop.setGeometry(host.rect());
  host.show();
  EXPECT_TRUE(backdrop.testAttribute(Qt::WA_TransparentForMouseEvents));
  QImage img(40, 40, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  for (int x = 20; x < 40; ++x)
    for (int y = 0; y < 40; ++y) img.setPixelColor(x, y, Qt::black);
  const QImage out = ViewerBackdrop::blurred(img, 14);
  // The hard edge is softened.
  const QColor mid = out.pixelColor(20, 20);
  EXPECT_GT(mid.lightness(), 10);
  EXPECT_LT(mid.lightness(), 245);
}
