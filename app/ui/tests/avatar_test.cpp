// The one avatar: what it draws in which order, where its pictures and decoration come from,
// room for the decoration outside its square, the play flags and the three slots of the home.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "data/prefs.h"
#include "clock.h"
#include "media/media_service.h"
#include "media/tests/test_gif.h"
#include "platform/pref_store.h"
#include "platform/secure_storage.h"
#include "state/client.h"
#include "state/decoration_store.h"
#include "state/users_model.h"
#include "widgets/avatar.h"
#include "widgets/avatar_frames.h"
#include "widgets/public_picture.h"
#include "profile/profile_parts.h"
#include "home_fixture.h"
#include "png_bytes.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

QImage solid(QColor c) {
  QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
  image.fill(c);
  return image;
}

QColor at(const QImage& image, QPointF pt) { return image.pixelColor(int(pt.x()), int(pt.y())); }

ProfileLayer layer(const char* file, double x, double y, double scale, bool behind) {
  ProfileLayer l;
  l.file = QString::fromLatin1(file);
  l.x = x;
  l.y = y;
  l.scale = scale;
  l.opacity = 1;
  l.behind = behind;
  return l;
}

// Layers behind sit under the picture, the others over it, and both reach outside the
// avatar's square without being cut; the online dot is on top of everything.
TEST(AvatarFace, LayersAroundThePicture) {
  const QRectF box(100, 100, 200, 200);
  ProfileStyle style;
  style.layers = {layer("behind", 0, 0, 1.4, true), layer("front", 0, 0, 0.2, false), layer("far", 0.8, 0, 0.3, false)};
  const QHash<QString, QColor> colours{{"behind", Qt::red}, {"front", Qt::blue}, {"far", Qt::yellow}};
  AvatarDraw draw;
  draw.picture = solid(Qt::green);
  draw.ring = Qt::white;
  draw.layer = [&colours](const QString& id) { return solid(colours.value(id)); };
  AvatarSpec spec(AvatarKind::user, 3, QStringLiteral("Анна"));
  spec.online = true;
  QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    AvatarPainter::paint(p, box, spec, style, draw);
  }
  struct Case {
    const char* where;
    QPointF point;
    QColor want;
  };
  const Case cases[] = {
      {"centre: the front layer", {200, 200}, Qt::blue},
      {"inside the circle: the picture", {200, 110}, Qt::green},
      {"outside the circle: the layer behind", {200, 80}, Qt::red},
      {"past the square: the far layer", {360, 200}, Qt::yellow},
      {"past every layer", {20, 20}, Qt::transparent},
      {"the online dot", {box.right() - 0.14 * 200, box.bottom() - 0.14 * 200}, Theme::current().colors().online},
  };
  for (const Case& c : cases) EXPECT_EQ(at(image, c.point), c.want) << c.where;
}

// The pictures and the decoration: the spec's own, else the cached user's; a style given with
// the spec wins over the user's; groups and placeholders never look a user up.
TEST(AvatarFace, FaceOfSpecAndUser) {
  QTemporaryDir dir;
  auto prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  PelkClient client(prefs, std::nullopt, std::make_shared<FakeSecureStorage>());
  ProfileStyle own;
  own.frame = QStringLiteral("crown");
  ProfileStyle given;
  given.frame = QStringLiteral("neon");
  UserPublic user;
  user.id = 5;
  user.username = QStringLiteral("five");
  user.avatar = QStringLiteral("still-5");
  user.avatarAnim = QStringLiteral("moving-5");
  user.style = own;
  client.users().put(user);
  const auto spec = [](AvatarKind kind, std::optional<QString> picture, std::optional<QString> animated,
                       std::optional<ProfileStyle> style) {
    AvatarSpec s(kind, 5, QStringLiteral("Пять"), std::move(picture));
    s.animated = std::move(animated);
    s.style = std::move(style);
    return s;
  };
  struct Case {
    const char* name;
    AvatarSpec spec;
    AvatarFace want;
  };
  const Case cases[] = {
      {"the user's", spec(AvatarKind::user, {}, {}, {}), {QStringLiteral("still-5"), QStringLiteral("moving-5"), own}},
      {"empty texts count as none", spec(AvatarKind::user, QString(), QString(), {}),
       {QStringLiteral("still-5"), QStringLiteral("moving-5"), own}},
      {"the spec's own", spec(AvatarKind::user, QStringLiteral("a"), QStringLiteral("b"), given),
       {QStringLiteral("a"), QStringLiteral("b"), given}},
      {"a group", spec(AvatarKind::group, {}, QStringLiteral("g"), {}), {std::nullopt, QStringLiteral("g"), {}}},
      {"a placeholder", spec(AvatarKind::placeholder, {}, {}, {}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(AvatarPainter::faceOf(c.spec, &client.users(), &client), c.want) << c.name;
}

// A 1 x 1 GIF of two frames, red then blue, 100 ms each, looping.
QByteArray twoFrameGif() {
  static const unsigned char bytes[] = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,  // header, 2 colours
      0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF,                                            // red, blue
      0x21, 0xFF, 0x0B, 'N',  'E',  'T',  'S',  'C',  'A',  'P',  'E',  '2',  '.',  '0',
      0x03, 0x01, 0x00, 0x00, 0x00,                                                  // loop for ever
      0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00,                                // 100 ms
      0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00,
      0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00,
      0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x4C, 0x01, 0x00,
      0x3B};
  return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Three frames of one colour each, red, green and blue, 100 ms each.
QByteArray threeColourGif() {
  std::vector<QImage> frames;
  for (const QColor c : {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)}) {
    QImage frame(24, 24, QImage::Format_RGB32);
    frame.fill(c);
    frames.push_back(frame);
  }
  return pelk::testing::writeGif(frames, 10);
}

// A GIF decoration picture is drawn by time: each frame for its delay, then again from the start.
TEST(DecorationTiming, FramesFollowTheirDelays) {
  DecorationPictures::Entry entry;
  decodeAnimation(threeColourGif(), DecorationPictures::kFrameSide, entry.frames, entry.ends);
  ASSERT_EQ(entry.frames.size(), 3u);
  EXPECT_EQ(entry.ends, (std::vector<int>{100, 200, 300}));
  const struct {
    double ms;
    QColor colour;
  } cases[] = {{0, Qt::red},     {99, Qt::red},    {100, Qt::green}, {199.5, Qt::green},
               {200, Qt::blue},  {299, Qt::blue},  {300, Qt::red},   {1350, Qt::green}};
  for (const auto& c : cases) EXPECT_EQ(entry.at(c.ms).pixelColor(12, 12), c.colour) << c.ms;
}

class AvatarControl : public test::HomeFixture {
 protected:
  // A picture the shots show, decoded at the size of the current scale before each shot.
  std::optional<QString> shown;
  void beforeShot() override {
    if (!shown) return;
    const int px = Theme::current().px(72);
    EXPECT_TRUE(waitUntil([&] { return !AvatarPictures::instance().image(a->media.get(), *shown, px).isNull(); }));
  }
  // A page of the window instead of the workspace (outside the home).
  QWidget* page() {
    auto* w = new QWidget;
    window.setPage(w);
    ws = nullptr;
    return w;
  }
};

// A frame that reaches above the avatar is drawn over the parent, outside the avatar's own
// square, while the control keeps its size; what was stacked over the avatar stays over it.
TEST_F(AvatarControl, DecorationHasRoomOutsideTheSquare) {
  QWidget* host = page();
  ProfileStyle crown;
  crown.frame = QStringLiteral("crown");
  crown.colors = {0xE53935};
  AvatarSpec spec(AvatarKind::user, 42, QStringLiteral("Анна Петрова"));
  spec.style = crown;
  auto* avatar = new Avatar(spec, 64, host);
  avatar->move(100, 100);
  auto* over = new QLabel(QStringLiteral("над"), host);
  over->move(60, 60);
  avatar->show();
  over->show();
  QApplication::processEvents();
  ASSERT_TRUE(avatar->spill());
  EXPECT_EQ(avatar->size(), QSize(64, 64));
  const QMarginsF reach = avatarFrameReach(AvatarFrame::crown, 64);
  EXPECT_TRUE(avatar->spill()->geometry().contains(
      avatar->geometry().marginsAdded(QMargins(int(reach.left()), int(reach.top()), int(reach.right()), int(reach.bottom())))));
  const QObjectList& order = host->children();
  EXPECT_LT(order.indexOf(avatar->spill()), order.indexOf(over));
  // Something of the crown shows above the avatar's top edge, in the style's colour family.
  const QImage image = host->grab().toImage();
  int coloured = 0;
  for (int y = 100 - int(reach.top()); y < 100; ++y)
    for (int x = 100; x < 164; ++x)
      if (image.pixelColor(x, y) != image.pixelColor(5, 5)) ++coloured;
  EXPECT_GT(coloured, 40);
  // Without decoration the control draws itself and leaves no layer.
  avatar->setSpec(AvatarSpec(AvatarKind::user, 42, QStringLiteral("Анна Петрова")));
  QApplication::processEvents();
  EXPECT_TRUE(!avatar->spill() || !avatar->spill()->isVisible());
}

// Play animates the decoration unless animate-frame says no; reduced motion keeps it still.
TEST_F(AvatarControl, PlayAnimatesTheDecoration) {
  QWidget* host = page();
  ProfileStyle neon;
  neon.frame = QStringLiteral("neon");
  AvatarSpec spec(AvatarKind::user, 7, QStringLiteral("Ник"));
  spec.style = neon;
  struct Case {
    bool play;
    std::optional<bool> animateFrame;
    bool reduced;
    bool animating;
  };
  const Case cases[] = {{true, std::nullopt, false, true},  {false, std::nullopt, false, false},
                        {true, false, false, false},        {false, true, false, true},
                        {true, std::nullopt, true, false}};
  for (const Case& c : cases) {
    Motion::setReduced(c.reduced);
    auto* avatar = new Avatar(spec, 44, host);
    avatar->setPlay(c.play, c.animateFrame);
    avatar->show();
    QApplication::processEvents();
    EXPECT_EQ(avatar->decorationAnimating(), c.animating) << c.play << " " << c.animateFrame.value_or(-1) << " " << c.reduced;
    delete avatar;
  }
  Motion::setReduced(true);
}

// A played avatar's GIF layer changes frame as the clock moves on; with reduced motion it
// keeps its first frame.
TEST_F(AvatarControl, GifLayerFollowsTheClock) {
  QWidget* host = page();
  host->resize(200, 200);
  const QString gif = runTask(DecorationStore(*a->client, a->media.get()).add(threeColourGif(), QStringLiteral("image/gif")));
  ASSERT_TRUE(waitUntil([&] {
    const auto* entry = DecorationPictures::instance().get(a->client.get(), a->media.get(), gif);
    return entry && entry->done && entry->animated();
  }));
  ProfileStyle style;
  style.layers = {layer("", 0, 0, 1, false)};
  style.layers[0].file = gif;
  AvatarSpec spec(AvatarKind::user, 7, QStringLiteral("Ник"));
  spec.style = style;
  for (const bool reduced : {false, true}) {
    Motion::setReduced(reduced);
    FakeClock clock;
    ScopedClock useClock(clock);
    auto* avatar = new Avatar(spec, 60, host);
    avatar->move(70, 70);
    avatar->setPlay(true);
    avatar->show();
    QApplication::processEvents();
    const auto centre = [&] {
      const QImage shot = host->grab().toImage();
      const double k = double(shot.width()) / host->width();
      return shot.pixelColor(int(100 * k), int(100 * k));
    };
    // Ticks every 16 ms: the frame of 50, 150, 250 and 350 ms.
    for (const auto& [ms, moving] : {std::pair{50, Qt::red}, {100, Qt::green}, {100, Qt::blue}, {100, Qt::red}}) {
      clock.advance(ms);
      QApplication::processEvents();
      EXPECT_EQ(centre(), reduced ? QColor(Qt::red) : QColor(moving)) << reduced << " " << clock.nowMs();
    }
    delete avatar;
  }
  Motion::setReduced(true);
}

// Inside the home at most three animated avatars move, each at least half visible in its
// scroll area; a fourth takes the slot one frees by scrolling out. With play on an avatar
// moves anywhere and takes no slot; outside the home the others stay still.
TEST_F(AvatarControl, ThreeSlotsInTheHome) {
  Motion::setReduced(false);
  const QString gif = runTask(a->media->uploadPublic(twoFrameGif()));
  auto* area = new QScrollArea(ws);
  area->setFrameShape(QFrame::NoFrame);
  area->setGeometry(0, 0, 200, 300);
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  std::vector<Avatar*> avatars;
  for (int i = 0; i < 6; ++i) {
    AvatarSpec spec(AvatarKind::user, 100 + i, QStringLiteral("Аним %1").arg(i));
    spec.animated = gif;
    avatars.push_back(new Avatar(spec, 100, column));
    layout->addWidget(avatars.back());
  }
  area->setWidget(column);
  area->show();
  area->raise();
  const auto moving = [&] {
    QString out;
    for (Avatar* avatar : avatars) out += avatar->moving() ? QLatin1Char('1') : QLatin1Char('0');
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return moving() == QStringLiteral("111000"); })) << moving().toStdString();
  EXPECT_EQ(AvatarMotion::instance().taken(), 3);
  // The moving picture arrives and the avatar draws its frames.
  ASSERT_TRUE(waitUntil([&] { return AvatarMovies::instance().playing(gif); }));
  // Exactly half of the first inside keeps its slot; the fourth, half visible too, waits.
  area->verticalScrollBar()->setValue(50);
  pelk::testing::spin(50);
  EXPECT_EQ(moving(), QStringLiteral("111000"));
  // The first scrolls out (less than half of it inside): the fourth takes its slot.
  area->verticalScrollBar()->setValue(51);
  EXPECT_TRUE(waitUntil([&] { return moving() == QStringLiteral("011100"); })) << moving().toStdString();
  // With the preference off nothing slot-limited moves; played avatars still do.
  runTask(a->prefs->setAutoplayCircles(false));
  avatars[5]->setPlay(true);
  area->verticalScrollBar()->setValue(1);
  area->verticalScrollBar()->setValue(0);
  EXPECT_TRUE(waitUntil([&] { return moving() == QStringLiteral("000001"); })) << moving().toStdString();
  EXPECT_EQ(AvatarMotion::instance().taken(), 0);
  runTask(a->prefs->setAutoplayCircles(true));

  // Outside the home: still unless played.
  QWidget* host = page();
  AvatarSpec spec(AvatarKind::user, 200, QStringLiteral("Вне"));
  spec.animated = gif;
  auto* still = new Avatar(spec, 64, host);
  auto* played = new Avatar(spec, 64, host);
  played->move(80, 0);
  played->setPlay(true);
  still->show();
  played->show();
  QApplication::processEvents();
  EXPECT_TRUE(waitUntil([&] { return played->moving(); }));
  EXPECT_FALSE(still->moving());
  EXPECT_EQ(AvatarMotion::instance().taken(), 0);
  Motion::setReduced(true);
}

// A picture whose load failed, or whose load an account switch cut off, shows the fallback
// only until a view showing pictures is shown afresh or the account changes: then it loads
// again. The avatars' and the covers' shared caches both keep the rule.
TEST_F(AvatarControl, FailedPicturesLoadAgain) {
  const QString ref = runTask(a->media->uploadPublic(test::pngOf(QColor(0x2A9EF1), 64)));
  QWidget* host = page();
  struct Cache {
    const char* name;
    std::function<QImage(int side)> ask;
    std::function<bool(int side)> failed;
    std::function<QWidget*()> view;  // a view that shows pictures of this cache
  };
  UserPublic user;
  user.id = 77;
  user.username = QStringLiteral("vera");
  user.cover = ref;
  const Cache caches[] = {
      {"avatars", [&](int side) { return AvatarPictures::instance().image(a->media.get(), ref, side); },
       [&](int side) { return AvatarPictures::instance().failed(ref, side); },
       [&]() -> QWidget* { return new Avatar(AvatarSpec(AvatarKind::user, 77, QStringLiteral("Вера"), ref), 40, host); }},
      {"covers", [&](int side) { return ProfileCovers::instance().image(a->media.get(), ref, QSize(side, side / 2)); },
       [&](int side) { return ProfileCovers::instance().failed(ref, QSize(side, side / 2)); },
       [&]() -> QWidget* {
         auto* header = new ProfileHeader(82, host);
         header->setUser(user, QStringLiteral("@vera"));
         header->resize(420, header->heightForWidth(420));
         return header;
       }},
  };
  for (const Cache& c : caches) {
    // Nothing kept in memory or on disk: every load asks the server.
    runTask(a->media->clearPublicCache());
    server.setFailing(true);
    EXPECT_TRUE(c.ask(50).isNull()) << c.name;
    ASSERT_TRUE(waitUntil([&] { return c.failed(50); })) << c.name;
    server.setFailing(false);
    // Asked again by the same views: not loaded again.
    pelk::testing::spin(30);
    EXPECT_TRUE(c.ask(50).isNull()) << c.name;
    // A view shown afresh: the failed picture loads.
    QWidget* fresh = c.view();
    fresh->show();
    EXPECT_TRUE(waitUntil([&] { return !c.ask(50).isNull(); })) << c.name;
    delete fresh;

    // A load the account switch cuts off (the server holds it meanwhile).
    runTask(a->media->clearPublicCache());
    server.setStalled(true);
    EXPECT_TRUE(c.ask(60).isNull()) << c.name;
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() > 0; })) << c.name;
    a->media->clear();
    server.setStalled(false);
    EXPECT_TRUE(waitUntil([&] { return !c.ask(60).isNull(); })) << c.name;
  }
}

// A picture asked for while the server was away loads by itself once it is back, with no
// view shown afresh: in the avatars' and the covers' caches and in a public picture.
TEST_F(AvatarControl, PicturesAskedWhileTheServerWasAwayLoadByThemselvesWhenItReturns) {
  const QString ref = runTask(a->media->uploadPublic(test::pngOf(QColor(0x2A9EF1), 64)));
  QWidget* host = page();
  PublicPicture* picture = nullptr;
  const struct {
    const char* name;
    std::function<void()> ask;
    std::function<bool()> failed;
    std::function<bool()> shows;
  } rows[] = {
      {"avatars", [&] { AvatarPictures::instance().image(a->media.get(), ref, 50); },
       [&] { return AvatarPictures::instance().failed(ref, 50); },
       [&] { return !AvatarPictures::instance().image(a->media.get(), ref, 50).isNull(); }},
      {"covers", [&] { ProfileCovers::instance().image(a->media.get(), ref, QSize(50, 25)); },
       [&] { return ProfileCovers::instance().failed(ref, QSize(50, 25)); },
       [&] { return !ProfileCovers::instance().image(a->media.get(), ref, QSize(50, 25)).isNull(); }},
      {"public picture",
       [&] {
         picture = new PublicPicture(ref, PictureFit::cover, false, nullptr, host);
         picture->resize(50, 50);
         picture->show();
       },
       [&] { return picture->retrying() && picture->showing() == PublicPicture::Showing::fallback; },
       [&] { return picture->showing() == PublicPicture::Showing::still; }},
  };
  runTask(a->media->clearPublicCache());
  ASSERT_TRUE(server.setListening(false));
  for (const auto& row : rows) row.ask();
  for (const auto& row : rows) EXPECT_TRUE(waitUntil(row.failed, 20000)) << row.name;
  ASSERT_TRUE(server.setListening(true));
  // What the session does once its channel is online again.
  a->media->connectionReturned();
  for (const auto& row : rows) EXPECT_TRUE(waitUntil(row.shows, 20000)) << row.name;
}

// A played frame whose motion stops stays drawn where its clock stopped; only a frame that
// never moved is drawn at the still phase.
TEST_F(AvatarControl, StoppedFrameKeepsItsPhase) {
  Motion::setReduced(false);
  QWidget* host = page();
  host->resize(200, 200);
  ProfileStyle crown;
  crown.frame = QStringLiteral("crown");
  AvatarSpec spec(AvatarKind::user, 9, QStringLiteral("Ника"));
  spec.style = crown;
  FakeClock clock;
  ScopedClock useClock(clock);
  const auto shot = [&](Avatar* shown) {
    shown->show();
    QApplication::processEvents();
    const QImage image = host->grab().toImage();
    shown->hide();
    return image;
  };
  auto* still = new Avatar(spec, 80, host);
  still->move(60, 70);
  const QImage atRest = shot(still);
  auto* played = new Avatar(spec, 80, host);
  played->move(60, 70);
  played->setPlay(true);
  played->show();
  QApplication::processEvents();
  ASSERT_TRUE(played->decorationAnimating());
  clock.advance(3000);  // half the loop
  QApplication::processEvents();
  const QImage moving = host->grab().toImage();
  EXPECT_NE(moving, atRest);
  // Motion stops: the frame stays as it was drawn last.
  played->setPlay(false);
  QApplication::processEvents();
  EXPECT_FALSE(played->decorationAnimating());
  clock.advance(1500);
  QApplication::processEvents();
  EXPECT_EQ(host->grab().toImage(), moving);
  Motion::setReduced(true);
}

// Each main look of the control as a picture: initials, a picture, a frame round, layers,
// the online dot and the crown with its room, day and night at 100 % and 150 %.
TEST_F(AvatarControl, Pictures) {
  const QString picture = runTask(a->media->uploadPublic([] {
    QImage image(120, 120, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(0x2A9EF1));
    p.fillRect(30, 30, 60, 60, QColor(0xFFCD6A));
    p.end();
    return test::pngOf(image);
  }()));
  QWidget* host = page();
  auto* row = new QHBoxLayout(host);
  row->setContentsMargins(40, 60, 40, 40);
  row->setSpacing(40);
  const auto add = [&](AvatarSpec spec, std::optional<QString> frame, std::vector<quint32> colours) {
    if (frame) {
      ProfileStyle style;
      style.frame = frame;
      style.colors = std::move(colours);
      spec.style = style;
    }
    auto* avatar = new Avatar(spec, 72, host);
    row->addWidget(avatar, 0, Qt::AlignTop);
    return avatar;
  };
  add(AvatarSpec(AvatarKind::user, 1, QStringLiteral("Анна Петрова")), std::nullopt, {});
  add(AvatarSpec(AvatarKind::user, 2, QStringLiteral("Борис"), picture, true), std::nullopt, {});
  add(AvatarSpec(AvatarKind::user, 3, QStringLiteral("Вера"), picture), QStringLiteral("crown"), {0xFFB300});
  add(AvatarSpec(AvatarKind::user, 4, QStringLiteral("Глеб")), QStringLiteral("neon"), {0xE53935});
  add(AvatarSpec(AvatarKind::group, 5, QStringLiteral("Группа")), std::nullopt, {});
  add(AvatarSpec(AvatarKind::user, 6, QStringLiteral("Дина"), picture), QStringLiteral("wreath"), {});
  row->addStretch();
  host->show();
  shown = picture;
  shots(QStringLiteral("avatar"), QStringLiteral("looks"));
}

}  // namespace
