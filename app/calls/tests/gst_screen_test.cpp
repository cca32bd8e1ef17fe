// Screen capture of the GStreamer stack from a private X server.
#include <QColor>
#include <gtest/gtest.h>

#include "calls/rtc/gst_stack.h"
#include "platform/gst_runtime.h"
#include "run_task.h"
#include "xvfb_server.h"

namespace pelk::rtc {
namespace {

using testing::runTask;
using testing::waitUntil;
using testing::XTestWindow;
using testing::XvfbServer;

// Away from the middle, where the pointer is drawn.
bool screenLooks(const QImage& image, Qt::GlobalColor c) {
  // A null image means no frame yet, so false keeps a polling waitUntil going instead of reading a
  // pixel that does not exist.
  if (image.isNull()) return false;
  // A quarter in from the top left: (50, 30) in a 200x120 window, (160, 90) on a 640x360 screen.
  const QColor got = image.pixelColor(image.width() / 4, image.height() / 4);
  const QColor want(c);
  // Each channel may be off by up to 59, which absorbs rounding in colour conversion. Pure red
  // still passes as (200, 40, 40), while blue fails on two channels.
  return std::abs(got.red() - want.red()) < 60 && std::abs(got.green() - want.green()) < 60 &&
         std::abs(got.blue() - want.blue()) < 60;
}

class GstScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QStringList missing = gst::missingElements({QStringLiteral("ximagesrc"), QStringLiteral("videoconvert")});
    if (!missing.isEmpty()) GTEST_SKIP() << "GStreamer elements missing: " << missing.join(", ").toStdString();
    // The server is a member, so it was started, or failed to, before SetUp runs.
    if (x.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
    GstStackOptions o;
    o.desktop = createX11DesktopCapture(x.display());
    stack = std::make_shared<GstRtcStack>(std::move(o));
  }
  // Captures stop on threads of their own: the display they read stays until they have.
  void TearDown() override {
    // After a skip the pointer is still null and reset does nothing. Otherwise this drops the
    // fixture's hold on the stack before the wait for its captures.
    stack.reset();
    EXPECT_TRUE(gst::waitForStops(20000));
  }
  // With an id the constraints demand exactly that source at 15 frames per second. Without one no
  // source is named, and the tests expect the whole screen.
  StreamPtr capture(const std::optional<QString>& id) {
    Json video = id ? Json{{"deviceId", {{"exact", ss(*id)}}}, {"mandatory", {{"frameRate", 15.0}}}}
                    : Json{{"frameRate", {{"ideal", 15}}}};
    return runTask(stack->getDisplayMedia(Json{{"video", video}, {"audio", false}}));
  }

  // Declared before the stack, so it is destroyed after it.
  XvfbServer x{QStringLiteral("640x360x24")};
  std::shared_ptr<GstRtcStack> stack;
};

TEST_F(GstScreenTest, SharesAWindowUntilItCloses) {
  // Smaller than the 640x360 screen and away from its corner, so the frame size below proves that
  // the window alone was captured.
  XTestWindow window(x.display(), QRect(100, 100, 200, 120), Qt::red, QStringLiteral("Таблица"));
  EXPECT_TRUE(stack->canShareScreen());
  EXPECT_TRUE(stack->picksScreenSource());
  const auto sources = runTask(stack->screenSources(QSize(320, 180)));
  ASSERT_TRUE(std::any_of(sources.begin(), sources.end(), [&](const ScreenSource& s) { return s.id == window.sourceId(); }));

  auto stream = capture(window.sourceId());
  auto track = stream->firstOf(QStringLiteral("video"));
  ASSERT_TRUE(track);
  auto view = std::dynamic_pointer_cast<GstTrackView>(track);
  ASSERT_TRUE(waitUntil([&] { return screenLooks(view->frame(), Qt::red); }, 60000));
  EXPECT_EQ(view->frame().size(), QSize(200, 120));

  int ended = 0;
  // A counter rather than a flag, so a second call would show up as 2.
  track->onEnded = [&] { ++ended; };
  window.destroy();
  EXPECT_TRUE(waitUntil([&] { return ended == 1; }, 60000));
  track->stop();
}

TEST_F(GstScreenTest, SharesTheWholeScreenWithoutASource) {
  // Covers the whole screen, so the sampled point is blue wherever it falls.
  XTestWindow window(x.display(), QRect(0, 0, 640, 360), Qt::blue, QStringLiteral("Всё"));
  auto stream = capture(std::nullopt);
  auto view = std::dynamic_pointer_cast<GstTrackView>(stream->firstOf(QStringLiteral("video")));
  ASSERT_TRUE(view);
  ASSERT_TRUE(waitUntil([&] { return screenLooks(view->frame(), Qt::blue); }, 60000));
  EXPECT_EQ(view->frame().size(), QSize(640, 360));
  int ended = 0;
  stream->firstOf(QStringLiteral("video"))->onEnded = [&] { ++ended; };
  stream->firstOf(QStringLiteral("video"))->stop();
  // Runs events already queued, so a callback posted by stop() would be counted before the check.
  // A local stop must not report an end.
  QCoreApplication::processEvents();
  EXPECT_EQ(ended, 0);
}

TEST_F(GstScreenTest, ASourceThatIsNotThereIsNotFound) {
  // An absent window, an absent screen, and pipeline text in place of an id: each must end in the
  // same NotFoundError.
  for (const QString& id : {QStringLiteral("window:0x7fffff"), QStringLiteral("screen:3"), QStringLiteral("ximagesrc ! x")}) {
    SCOPED_TRACE(id.toStdString());
    try {
      capture(id);
      FAIL() << "captured";
    } catch (const StateError& e) {
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("NotFoundError"))) << e.message().toStdString();
    }
  }
}

TEST(GstScreenNoDisplay, CannotShare) {
  GstStackOptions o;
  // A display number at which no X server is expected: the stack must still construct, and then
  // report no sharing and an empty list.
  o.desktop = createX11DesktopCapture(QByteArrayLiteral(":65000"));
  GstRtcStack stack(std::move(o));
  EXPECT_FALSE(stack.canShareScreen());
  EXPECT_TRUE(runTask(stack.screenSources(QSize(320, 180))).empty());
}

}  // namespace
}  // namespace pelk::rtc
