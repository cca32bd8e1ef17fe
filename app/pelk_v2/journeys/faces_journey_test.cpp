// Bob's face as Alice sees it: a GIF avatar, a video cover, a built-in frame and layers of his
// own, set in his program and shown moving in hers wherever he appears.
#include <QImage>
#include <QPainter>
#include <cmath>

#include "journey_fixture.h"
#include "media/tests/test_clips.h"
#include "media/tests/test_gif.h"

using namespace pelk;

namespace {

using Journey = test::JourneyFixture;

// Eight frames of 96 px: the hue turns and a white dot circles.
QByteArray circlingDot() {
  std::vector<QImage> frames;
  for (int f = 0; f < 8; ++f) {
    QImage image(96, 96, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(f * 45, 200, 230));
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(48 + 28 * std::cos(f * M_PI / 4), 48 + 28 * std::sin(f * M_PI / 4)), 14, 14);
    p.end();
    frames.push_back(image);
  }
  return pelk::testing::writeGif(frames, 12);
}

// A disc of one colour on a transparent square.
QByteArray disc(const QColor& colour) {
  QImage image(120, 120, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 6));
  p.setBrush(colour);
  p.drawEllipse(QRectF(8, 8, 104, 104));
  p.end();
  return test::pngOf(image);
}

}  // namespace

// Bob sets a GIF avatar, a video cover, the gold frame and two layers of his own. Alice sees the
// avatar move in her chat list, the chat's header and its feed (three places, the home's three
// slots), with the frame and the layers on the list and the header; on his mini card and his
// profile the avatar and the cover move under the same decoration.
TEST_F(Journey, BobsMovingFaceEverywhereAliceSeesHim) {
  meet(QStringLiteral("f"), QStringLiteral("Покажись!"));
  if (HasFatalFailure()) return;
  const QString avatar = write(QStringLiteral("dot.gif"), circlingDot());
  const QString cover = write(QStringLiteral("cover.mp4"), pelk::testing::makeClip(QStringLiteral("testsrc=size=480x160:rate=25"), 2.0));
  const QString red = write(QStringLiteral("red.png"), disc(QColor(220, 50, 60)));
  const QString blue = write(QStringLiteral("blue.png"), disc(QColor(40, 110, 230)));

  bob->ok(QStringLiteral("set-avatar ") + avatar);
  bob->ok(QStringLiteral("set-cover ") + cover);
  bob->ok(QStringLiteral("set-style gold ") + red + QLatin1Char(' ') + blue);
  bob->ok(QStringLiteral("send Вот так"));

  alice->ok(QStringLiteral("wait-text Вот так"));
  alice->ok(QStringLiteral("motion on"));
  // The lines layout shows every author's avatar in the feed.
  alice->ok(QStringLiteral("layout lines"));
  const QString decoration = QStringLiteral("gold 2");
  EXPECT_EQ(alice->ok(QStringLiteral("decor list ") + bobId), decoration);
  EXPECT_EQ(alice->ok(QStringLiteral("decor header ") + bobId), decoration);
  for (const char* place : {"list", "header", "feed"}) alice->ok(QStringLiteral("moves %1 ").arg(QLatin1String(place)) + bobId);
  alice->ok(QStringLiteral("shots faces_chat"));

  alice->ok(QStringLiteral("open-card ") + bobId);
  EXPECT_EQ(alice->ok(QStringLiteral("decor card ") + bobId), decoration);
  for (const char* place : {"card-avatar", "card-cover"}) alice->ok(QStringLiteral("moves %1 ").arg(QLatin1String(place)) + bobId);
  alice->ok(QStringLiteral("shots faces_card"));
  alice->ok(QStringLiteral("close-card"));

  alice->ok(QStringLiteral("open-profile ") + bobId);
  EXPECT_EQ(alice->ok(QStringLiteral("decor profile ") + bobId), decoration);
  for (const char* place : {"profile-avatar", "profile-cover"}) alice->ok(QStringLiteral("moves %1 ").arg(QLatin1String(place)) + bobId);
  alice->ok(QStringLiteral("shots faces_profile"));
}
