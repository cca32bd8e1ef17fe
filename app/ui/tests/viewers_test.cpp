// The full-window photo viewer in a real window: the photo sharp over a blur of the window
// beneath it, whether the window is drawn by a grab or on the screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "app/root_window.h"
#include "chat/media_views/photo_viewer.h"
#include "run_task.h"
#include "sharp_edges.h"
#include "spawn.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

using namespace pelk;
using namespace pelk::test;
using pelk::testing::waitUntil;

namespace {

const QColor kGreen(0, 170, 0), kMagenta(190, 0, 190), kYellow(230, 210, 0);

// Green left of x = 300, magenta right of it, a thin black line at x = 40.
class Halves : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(0, 0, 300, height()), kGreen);
    p.fillRect(QRect(300, 0, width() - 300, height()), kMagenta);
    p.fillRect(QRect(40, 0, 2, height()), Qt::black);
  }
};

// An overlay already open under the viewer: a yellow square at the bottom left.
class Patch : public Overlay {
 public:
  bool modal() const override { return false; }
  bool closesOnEscape() const override { return false; }
  QRegion paintedRegion() const override { return QRect(0, 300, 100, 100); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(0, 300, 100, 100), kYellow); }
};

bool near(QRgb got, const QColor& want, int within) {
  return std::abs(qRed(got) - want.red()) <= within && std::abs(qGreen(got) - want.green()) <= within &&
         std::abs(qBlue(got) - want.blue()) <= within;
}

}  // namespace

TEST(PhotoViewer, ShowsThePhotoSharpOverABlurOfTheWindowBeneath) {
  RootWindow window;
  window.resize(640, 480);
  window.setPage(new Halves);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.overlays()->push(new Patch);
  // 10 px squares, shown about as large.
  PhotoViewerInput in;
  in.bytes = pngOf(checkerboard({400, 400}, 10));
  in.fileName = QStringLiteral("доска.png");
  spawn(showPhotoViewer(window.page(), in), QStringLiteral("test"));
  PhotoViewer* viewer = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (viewer = window.findChild<PhotoViewer*>()) && viewer->isVisible(); }));
  QApplication::processEvents();
  const QRect pic = viewer->pictureRect().toAlignedRect();
  const QSize size = window.size();
  ASSERT_GT(pic.left(), 80);
  ASSERT_LT(pic.right(), size.width() - 40);

  const struct {
    const char* how;
    QImage shot;
  } shots[] = {{"grabbed", window.grab().toImage()},
               {"on the screen", window.screen()->grabWindow(window.winId()).toImage()}};
  for (const auto& s : shots) {
    SCOPED_TRACE(s.how);
    ASSERT_EQ(s.shot.size(), size);
    // 39 edges on each of the picture's rows.
    const QRect inside = pic.adjusted(4, 40, -4, -40);
    EXPECT_GT(sharpEdges(s.shot, inside), inside.height() * 39 * 8 / 10);
    // Beside it, the window beneath blurred: the halves' colours far from their border, the
    // overlay under the viewer too, and no trace of the thin line.
    const QPoint green(72, 150), magenta(size.width() - 16, 150), yellow(30, 350);
    EXPECT_TRUE(near(s.shot.pixel(green), kGreen, 30)) << std::hex << s.shot.pixel(green);
    EXPECT_TRUE(near(s.shot.pixel(magenta), kMagenta, 30)) << std::hex << s.shot.pixel(magenta);
    EXPECT_TRUE(near(s.shot.pixel(yellow), kYellow, 40)) << std::hex << s.shot.pixel(yellow);
    EXPECT_LT(std::abs(qGray(s.shot.pixel(40, 150)) - qGray(s.shot.pixel(green))), 40);
    EXPECT_EQ(sharpEdges(s.shot, QRect(0, 80, 80, 200)), 0);
  }

  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      QApplication::processEvents();
      QDir().mkpath(PELK_UI_SHOTS_DIR);
      const QImage shot = window.grab().toImage();
      const QRect inside = viewer->pictureRect().toAlignedRect().adjusted(4, 40, -4, -40);
      EXPECT_GT(sharpEdges(shot, inside), inside.height() * 39 * 8 / 10) << dark << " " << scale;
      EXPECT_TRUE(shot.save(QStringLiteral(PELK_UI_SHOTS_DIR "/viewer_photo_%1_%2.png")
                                .arg(dark ? "night" : "day")
                                .arg(int(scale * 100))));
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}
