// Screens and windows of a private X server (Xvfb) as the call's screen sharing lists them.
#include <gtest/gtest.h>

#include <QColor>

#include "platform/desktop_capture.h"
#include "xvfb_server.h"

namespace pelk {
namespace {

using testing::XTestWindow;
using testing::XvfbServer;

// Each channel may be off by up to 39, which leaves room for scaling, yet the colours used here
// stay apart: any two of red, green, blue and black differ by 255 in at least one channel.
bool near(QColor got, QColor want) {
  return std::abs(got.red() - want.red()) < 40 && std::abs(got.green() - want.green()) < 40 &&
         std::abs(got.blue() - want.blue()) < 40;
}

class DesktopCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before capture is made and keeps the test body from running, so
    // the bodies use capture without a null check.
    if (x.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
    capture = createX11DesktopCapture(x.display());
  }
  // The result points into list, so it holds only while that vector lives unchanged; nullptr means
  // that the id is not listed.
  const DesktopSource* find(const std::vector<DesktopSource>& list, const QString& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const DesktopSource& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
  }

  // Declared before capture, so that capture is destroyed first, while the server object still
  // exists.
  XvfbServer x{QStringLiteral("640x360x24")};
  std::unique_ptr<DesktopCapture> capture;
};

TEST_F(DesktopCaptureTest, ListsTheScreenAndTheNamedShownWindowsWithTheirPictures) {
  XTestWindow report(x.display(), QRect(0, 0, 320, 360), Qt::red, QStringLiteral("Отчёт за май"));
  // This window is shown but has no title, and the next has a title but is not shown; each misses
  // just one condition for being listed.
  XTestWindow nameless(x.display(), QRect(400, 0, 100, 100), Qt::blue);
  XTestWindow hidden(x.display(), QRect(400, 200, 100, 100), Qt::green, QStringLiteral("Скрытое"), false);
  ASSERT_TRUE(capture->available());

  const auto list = capture->sources(QSize(320, 180));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().id, QStringLiteral("screen:0"));
  EXPECT_EQ(list.front().name, QStringLiteral("Экран 1"));
  EXPECT_EQ(list.front().type, QStringLiteral("screen"));
  // The whole screen fills the thumbnail (same shape): the red half on the left.
  const QImage& screen = list.front().thumbnail;
  ASSERT_EQ(screen.size(), QSize(320, 180));
  // 640x360 is halved to 320x180, so (80, 90) stands for screen point (160, 180) in the red window
  // and (225, 25) for (450, 50) in the blue one.
  EXPECT_TRUE(near(screen.pixelColor(80, 90), Qt::red));
  EXPECT_TRUE(near(screen.pixelColor(225, 25), Qt::blue));

  const DesktopSource* window = find(list, report.sourceId());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->name, QStringLiteral("Отчёт за май"));
  EXPECT_EQ(window->type, QStringLiteral("window"));
  // A tall window is fitted on black.
  ASSERT_EQ(window->thumbnail.size(), QSize(320, 180));
  // Fitting 320x360 into 320x180 halves it to 160x180. Centred, it spans x from 80 to 239, so x =
  // 160 is red and x = 5 lies in the border.
  EXPECT_TRUE(near(window->thumbnail.pixelColor(160, 90), Qt::red));
  EXPECT_TRUE(near(window->thumbnail.pixelColor(5, 90), Qt::black));

  EXPECT_FALSE(find(list, nameless.sourceId()));
  EXPECT_FALSE(find(list, hidden.sourceId()));
}

TEST_F(DesktopCaptureTest, TargetsOnlyWhatItWouldList) {
  XTestWindow report(x.display(), QRect(10, 10, 200, 100), Qt::red, QStringLiteral("Отчёт"));
  XTestWindow hidden(x.display(), QRect(10, 10, 200, 100), Qt::green, QStringLiteral("Скрытое"), false);
  XTestWindow gone(x.display(), QRect(10, 10, 200, 100), Qt::blue, QStringLiteral("Закрытое"));
  // Read before destroy, so the case below uses the id of a window that did exist.
  const QString goneId = gone.sourceId();
  gone.destroy();

  struct Case {
    std::optional<QString> id;
    std::optional<std::pair<int, quint32>> want;  // screen, window
  };
  // A missing id asks for screen 0, and window 0 in want means the whole screen. An id has to
  // match in full: "screen:0 ! fakesink" begins like a good one and is still refused.
  const std::vector<Case> cases{
      {std::nullopt, std::pair{0, 0u}},
      {QStringLiteral("screen:0"), std::pair{0, 0u}},
      {report.sourceId(), std::pair{0, report.id()}},
      {QStringLiteral("screen:1"), std::nullopt},
      {QStringLiteral("screen:-1"), std::nullopt},
      {QStringLiteral("screen:0 ! fakesink"), std::nullopt},
      {hidden.sourceId(), std::nullopt},
      {goneId, std::nullopt},
      {QStringLiteral("window:0x0"), std::nullopt},
      {QStringLiteral("window:0xzz"), std::nullopt},
      {QStringLiteral("window:12"), std::nullopt},
      {QString(), std::nullopt},
  };
  // Kept until the end of the test, where the same target must stop being shown once its window is
  // destroyed.
  const auto shown = capture->target(report.sourceId());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(capture->shows(*shown));
  EXPECT_TRUE(capture->shows(*capture->target(std::nullopt)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or(QStringLiteral("(none)")).toStdString());
    const auto t = capture->target(c.id);
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (!t) continue;
    EXPECT_EQ(t->display, x.display() + ".0");
    EXPECT_EQ(t->screen, c.want->first);
    EXPECT_EQ(t->window, c.want->second);
  }
  report.destroy();
  EXPECT_FALSE(capture->shows(*shown));
}

TEST(DesktopCaptureNoDisplay, IsNotAvailableAndListsNothing) {
  auto capture = createX11DesktopCapture(QByteArrayLiteral(":65000"));
  EXPECT_FALSE(capture->available());
  EXPECT_TRUE(capture->sources(QSize(320, 180)).empty());
  EXPECT_FALSE(capture->target(std::nullopt));
}

}  // namespace
}  // namespace pelk
