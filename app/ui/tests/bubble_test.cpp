/*
 * Checks chat bubbles, their motions and their kept pictures by laying them out without a server,
 * then reading back rectangles, texts, counters and pixels; one fixture uses two connected clients
 * for taps on received text. Most tests build a message, wrap it in an input, construct a bubble
 * and call height() first, since that call does the layout which the rectangles and painting rely
 * on. The theme, the scale, the picture budget and the element factory are shared by the whole
 * process, so a test that changes one puts it back for those that follow. Motion tests run on a
 * fake clock that they advance by hand.
 */
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QClipboard>
#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

#include "chat/anchored_list.h"
#include "chat/chat_feed.h"
#include "chat/message_bubble.h"
#include "chat/message_motion.h"
#include "chat/media_views/attachment_tiles.h"
#include "chat/media_views/video_attachment.h"
#include "platform/browser.h"
#include "run_task.h"
#include "state/tests/chats_fixture.h"
#include "bubble_host.h"
#include "feed_bubbles.h"
#include "png_bytes.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"

using namespace pelk;
using pelk::test::BubbleHost;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// Milliseconds since the epoch, given to each message that message() builds, so expected times can
// be worked out from one base: kNoon + 60'000 is an edit one minute after sending.
constexpr qint64 kNoon = 1'700'000'000'000;

// The second argument is derived from the id, "c20" for 20, so messages with different ids differ
// there too. Tests that put several messages into one group pass distinct ids for this reason.
ChatMessagePtr message(std::optional<MessageContent> content, qint64 id = 10, MsgStatus status = MsgStatus::sent) {
  return std::make_shared<ChatMessage>(id, QStringLiteral("c%1").arg(id), 1, 2, kNoon, std::move(content), false,
                                       std::nullopt, status);
}

// The group starts as the message alone. Tests that need an album or a mixed row replace the group
// afterwards and keep the message as its first member. The width limit of 400 is what the caption
// test later expects a captioned attachment to fill.
BubbleInput input(ChatMessagePtr m, bool mine = false) {
  BubbleInput in;
  in.message = m;
  in.group = {m};
  in.mine = mine;
  in.maxWidth = 400;
  in.senderId = m->senderId;
  return in;
}

// The directory is made on each call because saving an image does not create missing folders.
QString shots() {
  QDir().mkpath(PELK_UI_SHOTS_DIR);
  return QStringLiteral(PELK_UI_SHOTS_DIR "/");
}

// The host, 460 px wide at 100 %, by day and night at 100 % and 150 %, saved as
// name_<day|night>_<scale>.png; its rows take at least leastHeight at 100 %.
void shootLooks(BubbleHost& host, const QString& name, int leastHeight) {
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      // The width grows with the scale, 460 px at 100 % and 690 px at 150 %, so lines wrap alike
      // in both pictures. The height of 200 is passing: fit() replaces it with the sum of the
      // rows.
      host.resize(int(460 * scale), 200);
      host.fit();
      host.show();
      // The floor scales as well: a leastHeight of 300 asks for more than 450 px at 150 %. It
      // catches rows that collapsed, which a saved picture alone would not report.
      EXPECT_GT(host.total(), leastHeight * scale);
      EXPECT_TRUE(host.grab().save(shots() + QStringLiteral("%1_%2_%3.png")
                                                 .arg(name, dark ? "night" : "day")
                                                 .arg(int(scale * 100))));
    }
  }
  // The theme object is shared by the process, so it goes back to light at 100 % before another
  // test measures anything.
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

}  // namespace

// The ticks account for 20 px, the step from 131 to 111. The further 73 px down to 38 go with the
// edit mark, the 12-hour clock and the seconds, none of which the last input asks for.
TEST(Bubble, MetaRoom) {
  auto m = message(MessageContent::text("hi"));
  m->editedAt = kNoon + 1;
  BubbleInput in = input(m, true);
  in.style.clock12 = true;
  in.style.seconds = true;
  EXPECT_EQ(metaWidth(in), 131);
  in.showTicks = false;
  EXPECT_EQ(metaWidth(in), 111);
  in = input(message(MessageContent::text("hi")), false);
  EXPECT_EQ(metaWidth(in), 38);
}

// The horizontal margins depend on layout and side, the vertical ones on density and tail. In the
// lines layout the side makes no difference: 0 on the left and 12 on the right either way.
TEST(Bubble, MarginsByLayoutSideAndTail) {
  struct Case {
    ChatLayout layout;
    bool mine, tail;
    MessageDensity density;
    QMarginsF margins;
  };
  // Margins read left, top, right, bottom. Density sets the top, 0.5, 1.5 or 3, and without a tail
  // the bottom equals it. A tail adds 2.5, 4.5 or 8 below: a roomy bubble with one gets 3 + 8 =
  // 11.
  const Case cases[] = {
      {ChatLayout::bubbles, true, false, MessageDensity::normal, {48, 1.5, 8, 1.5}},
      {ChatLayout::bubbles, false, true, MessageDensity::normal, {8, 1.5, 48, 6}},
      {ChatLayout::bubbles, true, true, MessageDensity::compact, {48, 0.5, 8, 3}},
      {ChatLayout::bubbles, false, true, MessageDensity::roomy, {8, 3, 48, 11}},
      {ChatLayout::lines, true, true, MessageDensity::normal, {0, 1.5, 12, 6}},
      {ChatLayout::lines, false, false, MessageDensity::roomy, {0, 3, 12, 3}},
  };
  for (const Case& c : cases) {
    BubbleInput in = input(message(MessageContent::text("x")), c.mine);
    in.tail = c.tail;
    in.style.layout = c.layout;
    in.style.density = c.density;
    EXPECT_EQ(bubbleMargins(in), c.margins) << int(c.layout) << c.mine << c.tail;
    // Own bubbles sit on the right only in the bubbles layout.
    MessageBubble b(in);
    // The result is dropped on purpose; the call lays the bubble out in a 600 px column so that
    // bubbleRect() has a value. An own bubble then ends at 600 - 8 = 592, while its left edge
    // depends on the text and is not compared.
    b.height(600);
    if (c.layout == ChatLayout::bubbles && c.mine) EXPECT_NEAR(b.bubbleRect().right(), 600 - 8, 0.5);
    else EXPECT_NEAR(b.bubbleRect().left(), c.margins.left(), 0.5);
  }
}

// The kind comes from the content type together with its payload, not from the type alone. A photo
// whose media is no usable descriptor has to fall back to a text bubble instead of failing.
TEST(Bubble, DispatchAndBadDescriptors) {
  const auto content = [](const char* type, Json extra) { return MessageContent(type, "cap", std::nullopt, extra); };
  const Json media{{"media", {{"id", "0123456789abcdef0123456789abcdef"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                              {"size", 10}, {"mime", "image/png"}}}};
  struct Case {
    std::optional<MessageContent> content;
    BubbleKind kind;
  };
  // The fallback to text is reached in four ways here: no content at all, media that is a string,
  // media whose id is a number, and a type the bubble does not draw.
  const Case cases[] = {
      {MessageContent::text("hi"), BubbleKind::text},
      {std::nullopt, BubbleKind::text},
      {content("call", Json{{"call", {{"video", false}, {"status", "ended"}, {"dur", 75}}}}), BubbleKind::call},
      {content("theme", Json::object()), BubbleKind::theme},
      {content("photo", media), BubbleKind::media},
      {content("sticker", media), BubbleKind::sticker},
      {content("photo", Json{{"media", "not a descriptor"}}), BubbleKind::text},
      {content("photo", Json{{"media", {{"id", 5}}}}), BubbleKind::text},
      {content("poll", Json::object()), BubbleKind::text},
  };
  for (const Case& c : cases) {
    auto m = message(c.content);
    EXPECT_EQ(bubbleKind(input(m)), c.kind) << (c.content ? c.content->type().toStdString() : "none");
    MessageBubble b(input(m));
    // Each kind, the fallbacks included, must also lay out to a real height, since a row of zero
    // height could not be seen or clicked in the feed.
    EXPECT_GT(b.height(500), 0);
  }
  // The first photo alone was a media bubble above; a second member in the group is what makes the
  // row an album.
  auto a = message(content("photo", media), 1), b = message(content("photo", media), 2);
  BubbleInput album = input(a);
  album.group = {a, b};
  EXPECT_EQ(bubbleKind(album), BubbleKind::album);
}

// Follows one album from its layout through the menu of a single member to selection. The bubble
// shares its message objects with the test, so changing a member here also changes what the bubble
// sees after update().
TEST(Bubble, AlbumOfThreeAndItsMenus) {
  const Json media{{"media", {{"id", "0123456789abcdef0123456789abcdef"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                              {"size", 10}, {"mime", "image/png"}}}};
  std::vector<ChatMessagePtr> members;
  for (int i = 0; i < 3; ++i) members.push_back(message(MessageContent("photo", i ? "" : "подпись", std::nullopt, media), 20 + i));
  BubbleInput in = input(members[0]);
  in.group = members;
  in.maxWidth = 600;
  ChatMessagePtr menuFor;
  in.onItemMenu = [&](const ChatMessagePtr& m, QPoint) { menuFor = m; };
  MessageBubble b(in);
  b.height(800);
  const auto cells = b.cellRects();
  ASSERT_EQ(cells.size(), 3);
  // The album is 390 px wide although the input allows 600. Taking off 3 px of rim on both sides
  // and one gap of 3 leaves (390 - 6 - 3) / 2 = 190.5 for each upper cell, 226.5 high. The third
  // cell spans the row below with 390 - 6 = 384.
  const double w = 390, c = (w - 6 - 3) / 2;
  EXPECT_DOUBLE_EQ(cells[0].width(), c);
  EXPECT_DOUBLE_EQ(cells[0].height(), c + 36);
  EXPECT_DOUBLE_EQ(cells[1].left() - cells[0].right(), 3);
  EXPECT_DOUBLE_EQ(cells[2].width(), w - 6);
  EXPECT_DOUBLE_EQ(cells[2].height(), cells[0].height());
  EXPECT_DOUBLE_EQ(cells[2].top(), cells[0].bottom() + 3);
  // Just the first member carries a caption, and the album shows it as the text of the whole
  // bubble.
  EXPECT_EQ(b.text()->plainText(), "подпись");

  FeedPointer secondary;
  secondary.kind = FeedPointer::Kind::secondaryClick;
  secondary.button = Qt::RightButton;
  // The click lands in the second cell, so the callback must receive that member and not the
  // message the row was built from.
  secondary.pos = cells[1].center();
  EXPECT_TRUE(b.pointer(secondary));
  EXPECT_EQ(menuFor, members[1]);

  // Selecting: a tap toggles only that member; one without a server id has no overlay.
  members[2]->id = 0;
  // A selection set, here holding the first member's id, switches the bubble into selecting, where
  // a tap toggles a member instead of opening it.
  in.selected = QSet<qint64>{20};
  std::vector<ChatMessagePtr> toggled;
  in.onToggle = [&](const ChatMessagePtr& m) { toggled.push_back(m); };
  in.onItemMenu = nullptr;
  // update() swaps the input, and the height() after it lays the cells out again before
  // cellRects() is read for the taps.
  b.update(in);
  b.height(800);
  // A tap is a press and a release at the same point. The second cell has id 21 and toggles; the
  // third was given id 0 just above and must stay silent, which leaves one entry in toggled.
  for (int i : {1, 2}) {
    FeedPointer press, release;
    press.kind = FeedPointer::Kind::press;
    release.kind = FeedPointer::Kind::release;
    press.pos = release.pos = b.cellRects()[i].center();
    b.pointer(press);
    b.pointer(release);
  }
  ASSERT_EQ(toggled.size(), 1u);
  EXPECT_EQ(toggled[0], members[1]);

  BubbleHost host(700);
  host.add(std::make_unique<MessageBubble>(in));
  host.fit();
  host.grab().save(shots() + "bubbles_album_selecting.png");
}

namespace {

// A red picture, as a photo sent from this device holds it.
QByteArray redPicture() { return test::pngOf(QColor(220, 30, 30), QSize(320, 240)); }

// The limits leave room around the source colour (220, 30, 30) for scaling and blending, yet still
// reject the wallpaper and the bubble's own fill.
bool red(QRgb c) { return qRed(c) > 180 && qGreen(c) < 90 && qBlue(c) < 90; }

// The bubble painted with the widgets of its attachments over it.
QImage bubbleWithTiles(const MessageBubble& b, QWidget* child, int width) {
  const auto& t = Theme::current();
  // height() does the layout and is not const, while paint() is, hence the cast; without this call
  // childRect() and the image height could come from another width.
  const int h = const_cast<MessageBubble&>(b).height(width);
  QImage img(QSize(width, h), QImage::Format_ARGB32_Premultiplied);
  img.fill(t.colors().wallpaperFirst);
  QPainter p(&img);
  b.paint(p, FeedPaint{width, QRect(0, 0, width, h)});
  // The attachments are real widgets that the bubble's paint() does not draw, so they are rendered
  // on top at the place the bubble reserves. Rendering with DrawChildren alone leaves out the
  // window background, which would otherwise cover the bubble beneath.
  if (child) child->render(&p, b.childRect(width).topLeft(), QRegion(), QWidget::DrawChildren);
  return img;
}

}  // namespace

// Photos and videos take their corners from the bubble: an album's cells the small ones, a lone
// picture the bubble's radius less its rim, smaller under a caption or a quote.
TEST(Bubble, PictureCornersFollowTheBubble) {
  const Json media{{"media", {{"id", "0123456789abcdef0123456789abcdef"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                              {"size", 4000}, {"mime", "image/png"}, {"w", 320}, {"h", 240}}}};
  auto quoted = message(MessageContent::text("Где это?"), 1);
  struct Case {
    const char* name;
    const char* type;
    const char* caption;
    bool quote;
    double radius;
    int members;
    TileCorners want;
  };
  // An uncovered corner is the bubble's radius less 3: 16 gives 13, 24 gives 21, and 2 stops at 0
  // instead of going negative. A caption turns the two lower corners into 4. A quote makes all
  // four 10, even with a caption, and album cells get 5 whatever the bubble's radius is.
  const Case cases[] = {
      {"photo", "photo", "", false, 16, 1, {13, 13, 13, 13}},
      {"photo_caption", "photo", "С выезда", false, 16, 1, {13, 13, 4, 4}},
      {"photo_quote", "photo", "Вот", true, 16, 1, {10, 10, 10, 10}},
      {"video_caption", "video", "Смотри", false, 16, 1, {13, 13, 4, 4}},
      {"photo_square", "photo", "", false, 2, 1, {0, 0, 0, 0}},
      {"photo_round", "photo", "", false, 24, 1, {21, 21, 21, 21}},
      {"album", "photo", "", false, 16, 3, {5, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChatMessagePtr> members;
    for (int i = 0; i < c.members; ++i) {
      // The messages are still sending and carry their bytes in pendingBytes, so the tiles have a
      // picture to show although this test has no client to download one with.
      auto m = message(MessageContent(c.type, i ? "" : c.caption, std::nullopt, media), 20 + i, MsgStatus::sending);
      m->pendingBytes = redPicture();
      members.push_back(m);
    }
    BubbleInput in = input(members[0], true);
    in.group = members;
    in.style.radius = c.radius;
    if (c.quote) {
      in.replyTo = quoted;
      in.replyAuthor = QStringLiteral("Борис");
    }
    MessageBubble b(in);
    b.height(480);
    // The host is declared after the bubble and owns the child widget, so at the end of each case
    // the widget is destroyed before the bubble that created it.
    QWidget host;
    host.resize(480, 900);
    QWidget* child = b.createChild(&host);
    ASSERT_TRUE(child);
    // The child does not place itself: the bubble reserves the slot and the owner has to apply
    // childRect(). The same step is repeated below after each change of scale.
    child->setGeometry(b.childRect(480));
    host.show();
    QList<QWidget*> tiles;
    for (auto* p : child->findChildren<PhotoAttachment*>()) tiles << p;
    for (auto* v : child->findChildren<VideoAttachment*>()) tiles << v;
    // One tile per member is expected, whichever of the two widget classes the type led to; a
    // missing tile would otherwise let the corner loop pass without checking anything.
    ASSERT_EQ(tiles.size(), c.members);
    for (QWidget* tile : tiles) {
      const TileCorners got = qobject_cast<PhotoAttachment*>(tile) ? qobject_cast<PhotoAttachment*>(tile)->corners()
                                                                   : qobject_cast<VideoAttachment*>(tile)->corners();
      EXPECT_EQ(got, c.want) << got.tl << " " << got.tr << " " << got.br << " " << got.bl;
    }
    // The picture reaches into a small corner: 2 px in from an album cell's corner, and from the
    // bottom corners of a captioned photo.
    if (auto* photo = qobject_cast<PhotoAttachment*>(tiles.front()); photo && (c.members > 1 || c.want.bl == 4)) {
      // The picture appears some time after the tile is made, so the pixels are read once the tile
      // says it is shown.
      ASSERT_TRUE(waitUntil([&] { return photo->pictureShown(); }));
      const QImage img = photo->grab().toImage();
      // The sample lies 2 px in from both edges, at the top for an album cell and at the bottom
      // for a captioned photo. With a radius of 5 its centre is about 3.5 px from the centre of
      // the arc and so inside the picture. With a radius of 13 it would be about 14.8 px away and
      // cut off.
      const int y = c.members > 1 ? 2 : img.height() - 3;
      EXPECT_TRUE(red(img.pixel(2, y)));
      EXPECT_TRUE(red(img.pixel(img.width() - 3, y)));
    }
    if (QLatin1String(c.name) == QLatin1String("album") || QLatin1String(c.name) == QLatin1String("photo_caption")) {
      for (bool dark : {false, true}) {
        for (double scale : {1.0, 1.5}) {
          Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
          Theme::current().setScale(scale);
          // A change of theme or scale alone does not move what was laid out, so the input is
          // applied again, the height is taken at the new width, and the child gets its new slot
          // before the picture is saved.
          b.update(in);
          const int w = int(480 * scale);
          b.height(w);
          child->setGeometry(b.childRect(w));
          for (QWidget* tile : tiles) waitUntil([&] { return !qobject_cast<PhotoAttachment*>(tile) || qobject_cast<PhotoAttachment*>(tile)->pictureShown(); });
          EXPECT_TRUE(bubbleWithTiles(b, child, w).save(shots() + QStringLiteral("bubbles_corners_%1_%2_%3.png")
                                                                    .arg(QLatin1String(c.name))
                                                                    .arg(dark ? "night" : "day")
                                                                    .arg(int(scale * 100))));
        }
      }
      Theme::current().setScale(1);
      Theme::current().apply(PelkTheme::light(), false);
    }
  }
}

// One state stands for the whole group, and the most urgent wins: failed over sending, sending
// over sent. The order of the members does not decide it, as the failed one sits in the middle.
TEST(Bubble, StatusOfTheRow) {
  auto a = message(MessageContent::text("a"), 1), b = message(MessageContent::text("b"), 2, MsgStatus::failed),
       c = message(MessageContent::text("c"), 3, MsgStatus::sending);
  BubbleInput in = input(a, true);
  in.group = {a, b, c};
  EXPECT_EQ(rowStatus(in), MsgStatus::failed);
  in.group = {a, c};
  EXPECT_EQ(rowStatus(in), MsgStatus::sending);
  in.group = {a};
  EXPECT_EQ(rowStatus(in), MsgStatus::sent);
}

TEST(Bubble, NameColors) {
  EXPECT_EQ(nameColor(-3), nameColor(3));
  EXPECT_EQ(nameColor(3), QColor::fromRgba(0xFF6DBF5C));
  EXPECT_EQ(nameColor(7), QColor::fromRgba(0xFFE17076));
  // The smallest qint64 has no positive counterpart, so the remainder has to be taken before the
  // sign is dropped. Here -2^63 % 7 is -1, and times -1 gives 1, so the colour must be that of id
  // 1.
  EXPECT_EQ(nameColor(std::numeric_limits<qint64>::min()), nameColor(std::numeric_limits<qint64>::min() % 7 * -1));
}

// An author's two name colours run as a gradient over the name, each made readable on the bubble.
TEST(Bubble, AuthorNameInItsColours) {
  BubbleInput in = input(message(MessageContent::text("Привет")));
  in.tail = true;
  in.authorName = QStringLiteral("Борис Борисович Борисов");
  in.nameColors = {QColor(0xE53935), QColor(0x1E88E5)};
  MessageBubble bubble(in);
  // height() is called while the image is being sized, which also lays the bubble out for the
  // paint below.
  QImage image(460, bubble.height(460), QImage::Format_ARGB32_Premultiplied);
  image.fill(Theme::current().colors().wallpaperFirst);
  {
    QPainter p(&image);
    bubble.paint(p, FeedPaint{460, image.rect()});
  }
  int firstRed = -1, firstBlue = -1;
  // Columns are scanned from the left, so each variable ends as the leftmost x that shows its
  // colour. The limits are loose because the name colours are adjusted for contrast and the glyph
  // edges are blended; the blue test allows more green since the given blue already has 136 of it.
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      const QColor c = image.pixelColor(x, y);
      if (firstRed < 0 && c.red() > 170 && c.green() < 110 && c.blue() < 110) firstRed = x;
      if (firstBlue < 0 && c.blue() > 170 && c.red() < 110 && c.green() < 170) firstBlue = x;
    }
  }
  ASSERT_GE(firstRed, 0) << "no red in the name";
  ASSERT_GE(firstBlue, 0) << "no blue in the name";
  // Both colours being present is not enough for a gradient in the right direction; red, the first
  // of the pair, must also start further left.
  EXPECT_LT(firstRed, firstBlue);
}

// A duration of 0 leaves just the time of day, while 75 appends a comma and the duration text.
// Both records are video calls, so the button must offer a video call and pass true to the
// callback.
TEST(Bubble, CallsShowDurationOnlyWhenLonger) {
  for (qint64 dur : {qint64(0), qint64(75)}) {
    auto m = message(MessageContent("call", "", std::nullopt, Json{{"call", {{"video", true}, {"status", "ended"}, {"dur", dur}}}}));
    BubbleInput in = input(m);
    // Left empty until the callback runs, so a tap that never arrives is told apart from one that
    // reports false.
    std::optional<bool> called;
    in.onCall = [&](bool video) { called = video; };
    MessageBubble b(in);
    b.height(500);
    EXPECT_EQ(b.hitTest(b.callButtonRect().center()).tooltip, "Видеозвонок");
    FeedPointer press, release;
    press.kind = FeedPointer::Kind::press;
    release.kind = FeedPointer::Kind::release;
    press.pos = release.pos = b.callButtonRect().center();
    b.pointer(press);
    b.pointer(release);
    EXPECT_EQ(called, true);
    EXPECT_EQ(callTimeText(in), dur ? in.style.time(kNoon) + ", " + CallInfo::durationText(75) : in.style.time(kNoon));
  }
}

// A call record reads, points and is coloured by who placed the call, whichever side wrote it:
// the caller's record and the one a callee writes for a vanished caller, seen on both sides.
TEST(Bubble, CallRecordsPointTheWayTheyRead) {
  const QColor green = QColor::fromRgba(0xFF3FAE62);
  struct Case {
    bool mine, callee;
    const char* status;
    bool video;
    const char* title;
    bool outgoing, green;
  };
  // The table follows two rules. The call is outgoing when exactly one of mine and callee is true,
  // so a callee's record seen from the other side reads as outgoing there. The mark is green when
  // the call is outgoing or has ended, and takes the error colour for an incoming call that was
  // missed, declined or failed.
  const Case cases[] = {
      // written by the caller
      {true, false, "ended", false, "Исходящий звонок", true, true},
      {false, false, "ended", false, "Входящий звонок", false, true},
      {true, false, "missed", false, "Отменённый звонок", true, true},
      {false, false, "missed", false, "Пропущенный звонок", false, false},
      {false, false, "declined", true, "Отклонённый видеозвонок", false, false},
      // written by the callee
      {true, true, "ended", false, "Входящий звонок", false, true},
      {false, true, "ended", false, "Исходящий звонок", true, true},
      {true, true, "missed", true, "Пропущенный видеозвонок", false, false},
      {false, true, "missed", true, "Отменённый видеозвонок", true, true},
      {true, true, "failed", false, "Звонок не состоялся", false, false},
      {false, true, "failed", false, "Звонок не состоялся", true, true},
  };
  qint64 id = 60;
  // Builds the record as it would be stored: a duration exists for ended calls alone, and the
  // callee key is left out when the caller wrote it, so the cases also cover reading a record
  // without that key. Each call takes a new id.
  const auto record = [&](const Case& c) {
    Json call{{"video", c.video}, {"status", c.status}};
    if (QLatin1String(c.status) == QLatin1String("ended")) call["dur"] = 75;
    if (c.callee) call["callee"] = true;
    BubbleInput in = input(message(MessageContent("call", "", std::nullopt, Json{{"call", call}}), ++id), c.mine);
    in.tail = true;
    return in;
  };
  for (bool dark : {false, true}) {
    Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.mine ? "author " : "other side ") + (c.callee ? "of a callee's " : "of a caller's ") +
                   c.status + (dark ? " at night" : " by day"));
      const BubbleInput in = record(c);
      EXPECT_EQ(in.message->content->call()->title(c.mine), QString::fromUtf8(c.title));
      const CallMark mark = callMark(in);
      EXPECT_EQ(mark.outgoing, c.outgoing);
      const QColor want = c.green ? green : Theme::current().scheme().error;
      // The expected error colour is read from the current scheme, because it changes with the
      // theme, while the green is the same by day and night.
      EXPECT_EQ(mark.color, want);
      // The row's left edge, where the mark is drawn before the time, carries its colour and
      // not the other one.
      MessageBubble b(in);
      b.height(460);
      QImage row(460, int(b.height(460)), QImage::Format_ARGB32);
      row.fill(Theme::current().colors().wallpaperFirst);
      QPainter p(&row);
      b.paint(p, FeedPaint{460, row.rect()});
      // The painter has to be finished before the pixels of its image are read.
      p.end();
      // Compares the summed distance of the three channels, so a pixel slightly blended at the
      // edge of the mark still counts as its colour.
      const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 24;
      };
      const QRect edge = b.bubbleRect().toRect();
      const auto has = [&](QColor colour) {
        // The search covers 12 + 15 + 2 = 29 columns from the bubble's left edge and its full
        // height. Colours further right, such as those of the call button, cannot satisfy or spoil
        // the check.
        for (int y = edge.top(); y <= edge.bottom(); ++y)
          for (int x = edge.left(); x < edge.left() + 12 + 15 + 2; ++x)
            if (near(row.pixelColor(x, y), colour)) return true;
        return false;
      };
      EXPECT_TRUE(has(want));
      EXPECT_FALSE(has(c.green ? Theme::current().scheme().error : green));
    }
  }
  Theme::current().apply(PelkTheme::light(), false);
  BubbleHost host(460);
  for (const Case& c : cases) host.add(std::make_unique<MessageBubble>(record(c)));
  // Eleven records at 40 px or more each give the floor of 440.
  shootLooks(host, QStringLiteral("call_records"), 11 * 40);
}

// The row grows from nothing to its full height in 320 ms, so two steps of 160 land on the middle
// and on the end.
TEST(Motion, AppearOnVirtualTime) {
  FakeClock clock;
  ScopedClock scoped(clock);
  auto row = std::make_unique<MessageBubble>(input(message(MessageContent::text("hello")), true));
  // The raw pointer is taken before the row is moved away and stays valid because the wrapper
  // keeps the row. It gives the full height to compare the growing one with.
  MessageBubble* inner = row.get();
  MessageAppear appear(std::move(row), true, true);
  const int full = inner->height(400);
  EXPECT_EQ(appear.height(400), 0);
  clock.advance(160);
  const int mid = appear.height(400);
  EXPECT_GT(mid, full / 2);
  EXPECT_LT(mid, full);
  // Half the time is not half the height: this curve is already at about 0.875 there, which is why
  // the height above must be more than half.
  EXPECT_NEAR(appear.grown(), cubicBezier(0.215, 0.61, 0.355, 1, 0.5), 0.06);
  clock.advance(160);
  EXPECT_EQ(appear.height(400), full);
  EXPECT_DOUBLE_EQ(appear.progress(), 1);
  // Without the animation flags the row is complete from the start, with no clock step needed.
  MessageAppear still(std::make_unique<MessageBubble>(input(message(MessageContent::text("x")))), false, false);
  EXPECT_DOUBLE_EQ(still.progress(), 1);
}

TEST(Motion, EasingSolvesTheCurve) {
  // For each curve and progress, the s where x(s) = t (found independently by a long
  // bisection) gives the expected y; flat ends and steep middles included.
  struct Curve {
    double x1, y1, x2, y2;
  };
  // Several of these are hard for a solver that follows the slope. With x1 = 0 and x2 = 1 the x
  // curve is 3s² - 2s³, whose slope is zero at both ends, so steps divided by the slope would blow
  // up there.
  const Curve curves[] = {{0.215, 0.61, 0.355, 1}, {0, 0, 0.58, 1}, {0.42, 0, 0.58, 1}, {0.42, 0, 1, 1},
                          {0.8, 0, 0.2, 1},       {0, 1, 1, 0},    {0.9, 0.1, 0.1, 0.9}, {1. / 3, 1. / 3, 2. / 3, 2. / 3}};
  // One coordinate of a cubic curve from 0 to 1 with control values a and b. It serves for x with
  // the x controls and for y with the y controls.
  const auto bez = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  for (const Curve& c : curves) {
    for (int i = 0; i <= 1000; ++i) {
      const double t = i / 1000.0;
      double lo = 0, hi = 1;
      // Halves the interval 80 times, which is more than a double can resolve. The conditional
      // picks which end to move: below t the lower one rises, otherwise the upper one falls. This
      // works because x(s) never decreases while its control values lie between 0 and 1, as they
      // do here.
      for (int k = 0; k < 80; ++k) (bez(c.x1, c.x2, (lo + hi) / 2) < t ? lo : hi) = (lo + hi) / 2;
      const double want = t <= 0 ? 0 : t >= 1 ? 1 : bez(c.y1, c.y2, (lo + hi) / 2);
      // A failure ends the test at once instead of reporting up to 8008 points.
      ASSERT_NEAR(cubicBezier(c.x1, c.y1, c.x2, c.y2, t), want, 1e-9) << c.x1 << " " << c.x2 << " at " << t;
    }
  }
  // Control points at one and two thirds make both x(s) and y(s) equal to s, so the curve is the
  // straight line and 0.3 maps to 0.3.
  EXPECT_DOUBLE_EQ(cubicBezier(1. / 3, 1. / 3, 2. / 3, 2. / 3, 0.3), 0.3);
}

// The random motion of the particles must repeat for the same row, so it is seeded by the rounded
// size: 400.2 × 59.8 counts as 400 × 60, while 401 × 60 gives other speeds.
TEST(Motion, DustIsBoundedAndSeededBySize) {
  const VanishDust a = VanishDust::make(400, 60), b = VanishDust::make(400.2, 59.8), c = VanishDust::make(401, 60);
  // For 400 × 60 the root of 24000 / 4000 is about 2.4, so the lower limit of 3 applies. That
  // gives 134 columns and 20 rows, or 2680 particles.
  EXPECT_DOUBLE_EQ(a.cell, std::max(3.0, std::sqrt(400.0 * 60 / 4000)));
  EXPECT_EQ(a.count, int(std::ceil(400 / a.cell) * std::ceil(60 / a.cell)));
  EXPECT_EQ(a.vx, b.vx);
  EXPECT_NE(a.vx, c.vx);
  const VanishDust big = VanishDust::make(1200, 900);
  // Large rows get bigger cells instead of more of them. At 1200 × 900 a cell is about 16.4 px,
  // which makes 74 × 55 = 4070; the limit lies above 4000 because both counts are rounded up.
  EXPECT_LE(big.count, 4200);
  for (int i = 0; i < a.count; ++i) {
    // The dust leaves from left to right: a cell's delay grows with x up to 0.42, plus a random
    // part below 0.12. One at x = 200 starts between 0.21 and 0.33. The tiny allowance covers
    // rounding in the stored values.
    EXPECT_GE(a.delay[size_t(i)], a.x[size_t(i)] / 400 * 0.42);
    EXPECT_LT(a.delay[size_t(i)], a.x[size_t(i)] / 400 * 0.42 + 0.12 + 1e-6);
  }
}

// Every cell's source lies inside the captured picture, also the last column and row, which
// reach past the row's edges; past them the picture is clear.
TEST(Motion, VanishPictureCoversEveryCell) {
  FakeClock clock;
  ScopedClock scoped(clock);
  // A solid block without antialiasing or gaps, so a pixel that is not pure red after painting
  // means that a cell was lost or sampled outside the picture.
  class Block : public FeedElement {
   public:
    explicit Block(int h) : _h(h) {}
    void paint(QPainter& p, const FeedPaint& ctx) const override { p.fillRect(QRect(0, 0, ctx.width, _h), Qt::red); }
    int layout(int) override { return _h; }

   private:
    int _h;
  };
  // The sizes cover cells that fit and cells that overhang. 333 px is exactly 111 cells of 3,
  // while 41 × 7 needs 14 × 3 cells reaching to 42 × 9.
  for (const QSize size : {QSize(1228, 142), QSize(400, 60), QSize(333, 77), QSize(41, 7)}) {
    MessageVanish vanish(std::make_unique<Block>(size.height()));
    vanish.height(size.width());
    // height() gives the row its width, and the first step of the clock then runs the capture that
    // was waiting for it.
    clock.advance(1);
    ASSERT_TRUE(vanish.captured());
    const VanishDust& d = vanish.dust();
    const double r = vanish.pixelRatio();
    const QSize picture = vanish.pictureSize();
    double right = 0, bottom = 0;
    for (int i = 0; i < d.count; ++i) {
      right = std::max(right, (double(d.x[size_t(i)]) + d.cell) * r);
      bottom = std::max(bottom, (double(d.y[size_t(i)]) + d.cell) * r);
    }
    // Cell positions are in logical units and the picture is in pixels, hence the ratio. The cells
    // must reach the row's right edge, with a small allowance where they end exactly on it, and
    // still not read beyond the picture.
    EXPECT_GT(right, size.width() * r - 1e-6) << size.width();
    EXPECT_LE(right, picture.width()) << size.width();
    EXPECT_LE(bottom, picture.height()) << size.width();
    QImage painted(size, QImage::Format_ARGB32_Premultiplied);
    painted.fill(Qt::white);
    {
      QPainter p(&painted);
      vanish.paint(p, FeedPaint{size.width(), painted.rect()});
    }
    EXPECT_EQ(vanish.drawnParticles(), d.count);
    // No time passes after the capture, so the dust is still in place and the far corner must be
    // red. White would show that the last column or row was not drawn.
    EXPECT_EQ(painted.pixelColor(size.width() - 1, size.height() - 1), QColor(Qt::red)) << size.width();
  }
}

// Follows one row on the fake clock: waiting, captured, still at full height, closing, gone. The
// capture does not happen in the constructor or in height() but on the next step of the clock.
TEST(Motion, VanishCapturesClosesAndEnds) {
  FakeClock clock;
  ScopedClock scoped(clock);
  auto row = std::make_unique<MessageBubble>(input(message(MessageContent::text("going away")), false));
  MessageVanish vanish(std::move(row));
  const int full = vanish.height(400);
  EXPECT_FALSE(vanish.started());
  clock.advance(1);
  ASSERT_TRUE(vanish.captured());
  EXPECT_EQ(vanish.height(400), full);
  // The motion lasts 700 ms and the height holds for the first 45 % of it, 315 ms. This step stops
  // about 20 ms short of that; the next ones lead to roughly 495 ms, where the row is closing, and
  // 895 ms, past the end.
  clock.advance(700 * 0.45 - 20);
  EXPECT_EQ(vanish.height(400), full) << "the height starts closing at 0.45";
  QImage img(400, full, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    vanish.paint(p, FeedPaint{400, img.rect()});
  }
  EXPECT_GT(vanish.drawnParticles(), 0);
  clock.advance(200);
  EXPECT_LT(vanish.height(400), full);
  clock.advance(400);
  EXPECT_EQ(vanish.height(400), 0);
  EXPECT_TRUE(vanish.finished());

  // A row with no height is not captured: it only fades.
  class Empty : public FeedElement {
   public:
    void paint(QPainter&, const FeedPaint&) const override {}
    int layout(int) override { return 0; }
  };
  // There is no picture to break into dust here, yet the motion must still start, or the row would
  // never finish and stay in the feed.
  MessageVanish flat(std::make_unique<Empty>());
  flat.height(400);
  clock.advance(1);
  EXPECT_TRUE(flat.started());
  EXPECT_FALSE(flat.captured());

  // A row dropped before its capture starts nothing.
  {
    auto gone = std::make_unique<MessageVanish>(std::make_unique<MessageBubble>(input(message(MessageContent::text("x")))));
    gone->height(400);
  }
  // The dropped row may still have had its capture scheduled. Running the clock on shows that
  // nothing calls back into the destroyed object.
  clock.advance(1000);
}

namespace {

// The browser is replaced once the clients are up and cleared again before they go down. The
// pointer is global while the browser belongs to the fixture, so it must not outlive the test.
class BubbleFlow : public pelk::test::TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    Browser::setCurrent(&browser);
  }
  void TearDown() override {
    Browser::setCurrent(nullptr);
    TwoClients::TearDown();
  }
  FakeBrowser browser;
};

}  // namespace

// A's markup reaches B; B's clicks on the painted text do what each piece should.
TEST_F(BubbleFlow, TapsOnTheOtherSide) {
  openBoth();
  const QString text = QStringLiteral(
      "**жирный** __курсив__ ~~зачёркнутый~~ `@alice код` ||первый секрет|| и ||второй|| "
      "https://bare.example/path [метка](https://marked.example) @alice @stranger **b**@alice 🙂");
  runTask(a->chats->sendText(chat, text));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }));
  ChatMessagePtr got = b->chats->thread(chat).messages.front();
  ASSERT_TRUE(got->content);

  QWidget window;
  // Dialogs and the notice bar opened by the bubble need an overlay host in its window. The window
  // owns this one, and the tests below look for the widgets inside the window.
  auto* overlays = new OverlayHost(&window);
  window.resize(520, 400);
  overlays->setGeometry(window.rect());
  auto* host = new BubbleHost(520);
  host->setParent(&window);
  host->show();
  window.show();

  BubbleInput in = input(got, false);
  in.maxWidth = 420;
  // Just alice counts as a member here, which makes @stranger plain text although it is written
  // like a mention.
  in.isMention = [](const QString& u) { return u == QLatin1String("alice"); };
  std::vector<std::pair<QString, QPoint>> mentions;
  in.onMentionTap = [&](const QString& u, QPoint at) { mentions.emplace_back(u, at); };
  auto* bubble = static_cast<MessageBubble*>(host->add(std::make_unique<MessageBubble>(in)));
  // Gives the bubble, which is not a widget itself, the window on which its link dialog and
  // notices can appear.
  bubble->setHostWidget(&window);
  host->fit();
  MessageText* t = bubble->text();
  const QString plain = t->plainText();
  // Clicks the middle of one character. Its rectangle is relative to the text, so it is moved by
  // the text's place in the bubble and then by the bubble's place in the host. The global point is
  // returned for comparison with the one the mention callback reports.
  const auto click = [&](qsizetype index) {
    const QRectF r = t->rectsOf(index, 1).first().translated(bubble->textRect().topLeft());
    const QPoint p = host->at(bubble, r.center());
    QTest::mouseClick(host, Qt::LeftButton, {}, p);
    return host->mapToGlobal(p);
  };

  // The name alone would first be found inside the code piece, so the search includes the word
  // that follows the real mention.
  const QPoint memberAt = click(plain.indexOf("@alice @stranger"));
  ASSERT_EQ(mentions.size(), 1u);
  EXPECT_EQ(mentions[0].first, "alice");
  EXPECT_EQ(mentions[0].second, memberAt);
  // Three clicks that must not count as mentions: a name that is no member, a name directly after
  // another word, and a name inside code. The number of mentions therefore stays at 1.
  click(plain.indexOf("@stranger"));
  click(plain.lastIndexOf("@alice"));  // glued to bold
  click(plain.indexOf("@alice код"));
  EXPECT_EQ(mentions.size(), 1u);

  click(plain.indexOf("https://bare"));
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_EQ(browser.opened[0], QUrl("https://bare.example/path"));
  // Other schemes are refused before the browser is asked, so the list of opened addresses does
  // not grow.
  EXPECT_FALSE(openMessageLink("ftp://files.example/x", &window));
  EXPECT_FALSE(openMessageLink("javascript:alert(1)", &window));
  EXPECT_EQ(browser.opened.size(), 1);

  // A link whose text hides its address shows the address and opens only after "Открыть".
  const auto answer = [&](const char* button) {
    QPushButton* b = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (b = window.findChild<QPushButton*>(QString::fromLatin1(button))) != nullptr; }));
    if (b) QTest::mouseClick(b, Qt::LeftButton);
    waitUntil([&] { return !window.findChild<QPushButton*>(QString::fromLatin1(button)); });
  };
  click(plain.indexOf("метка"));
  EXPECT_EQ(browser.opened.size(), 1);
  // The label texts are collected over repeated polls, so the list may hold the same text more
  // than once; the checks just ask whether a text was seen.
  QStringList shown;
  waitUntil([&] {
    for (QLabel* l : window.findChildren<QLabel*>()) shown << l->text();
    return shown.contains(QStringLiteral("https://marked.example"));
  });
  EXPECT_TRUE(shown.contains(QStringLiteral("Открыть ссылку?")));
  EXPECT_TRUE(shown.contains(QStringLiteral("https://marked.example")));
  answer("dialog.no");
  EXPECT_EQ(browser.opened.size(), 1);

  browser.works = false;
  click(plain.indexOf("метка"));
  answer("dialog.yes");
  // The fake browser notes the attempt even when it reports failure, so the count rises to 2 and
  // the notice has to come from the failed result.
  EXPECT_EQ(browser.opened.size(), 2);
  TransientBar* bar = window.findChild<TransientBar*>();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->text(), "Не удалось открыть ссылку в браузере");
  EXPECT_TRUE(bar->closeButton()) << "kept until dismissed";
  // The action of the notice copies the address, so the reader can still use the link by hand, and
  // the notice then closes itself.
  QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "https://marked.example");
  ASSERT_TRUE(waitUntil([&] { return !window.findChild<TransientBar*>(); }));

  // Spoilers: one tap reveals both at the same size.
  for (bool dark : {false, true}) {
    Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
    window.grab().save(shots() + (dark ? "bubbles_spoilers_night.png" : "bubbles_spoilers_day.png"));
  }
  Theme::current().apply(PelkTheme::light(), false);
  // Taken while the spoilers are hidden. Revealing must not change the bubble's size, or the rows
  // around it would jump under the reader's finger.
  const QSizeF before = bubble->bubbleRect().size();
  int haptics = 0;
  Haptics::hook = [&](Haptics::Kind k) { haptics += k == Haptics::Kind::light; };
  ASSERT_TRUE(t->hidden());
  click(plain.indexOf("второй"));
  // The hook is global and its lambda refers to a local counter, so it is removed as soon as the
  // tap is done.
  Haptics::hook = nullptr;
  EXPECT_FALSE(t->hidden());
  host->relayout();
  EXPECT_EQ(bubble->bubbleRect().size(), before);
  window.grab().save(shots() + "bubbles_spoilers_revealed.png");

  // A's edit hides them again on B.
  const ChatMessagePtr mine = a->chats->thread(chat).messages.front();
  runTask(a->chats->editText(mine, text + QStringLiteral(" правка")));
  // The edit changes the message object B already holds, which is why the wait can look at got.
  // The input still points to that object, so applying it again is enough to show the new text.
  ASSERT_TRUE(waitUntil([&] { return got->editedAt.has_value(); }));
  bubble->update(in);
  EXPECT_TRUE(bubble->text()->hidden());
}

// Pictures of a mixed conversation in both layouts: day and night at 100 % and 150 %.
TEST(Bubble, LooksInBothLayouts) {
  const Json media{{"media", {{"id", "0123456789abcdef0123456789abcdef"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                              {"size", 48213}, {"mime", "image/jpeg"}}}};
  auto quoted = message(MessageContent::text("Во сколько встречаемся?"), 1);
  auto rich = message(MessageContent::text("**Итоги:** __черновик__ готов, ~~старый план~~ отменён, `make check` проходит. "
                                           "Для @alice: https://example.org/plan и [таблица](https://example.org/t), "
                                           "пароль ||секрет 42|| 👍🔥"),
                      2);
  auto answer = message(MessageContent::text("В семь, у входа 🙂", 1), 3);
  answer->editedAt = kNoon + 60'000;
  auto call = message(MessageContent("call", "", std::nullopt, Json{{"call", {{"video", true}, {"status", "ended"}, {"dur", 75}}}}), 4);
  std::vector<ChatMessagePtr> album;
  for (int i = 0; i < 3; ++i) album.push_back(message(MessageContent("photo", i ? "" : "С выезда", std::nullopt, media), 5 + i));
  // Two readers chose the same emoji and one of them is user 9, the reader's own id below, so the
  // pictures show a shared chip that includes the reader next to a chip of one.
  rich->reactions = {{7, {100, QStringLiteral("👍")}}, {9, {300, QStringLiteral("👍")}}, {5, {200, QStringLiteral("🔥")}}};

  for (ChatLayout layout : {ChatLayout::bubbles, ChatLayout::lines}) {
    BubbleHost host(460);
    // Despite its name this just builds the input; the callers add the bubble to the host. That
    // lets the reply and the album change their input first.
    const auto add = [&](ChatMessagePtr m, bool mine, bool tail) {
      BubbleInput in = input(m, mine);
      in.style.layout = layout;
      in.tail = tail;
      in.myId = 9;
      // Own messages carry no author name, while the other side's show one.
      in.authorName = mine ? std::optional<QString>() : std::optional<QString>(QStringLiteral("Борис"));
      in.reactions = m->reactions;
      in.onReact = [](const QString&) {};
      in.isMention = [](const QString& u) { return u == QLatin1String("alice"); };
      in.read = true;
      return in;
    };
    host.add(std::make_unique<FeedChip>(QStringLiteral("Сегодня"), nullptr, false));
    host.add(std::make_unique<MessageBubble>(add(quoted, true, true)));
    host.add(std::make_unique<MessageBubble>(add(rich, false, false)));
    BubbleInput reply = add(answer, false, true);
    reply.replyTo = quoted;
    reply.replyAuthor = QStringLiteral("Вы");
    host.add(std::make_unique<MessageBubble>(reply));
    BubbleInput pics = add(album.front(), true, false);
    pics.group = album;
    host.add(std::make_unique<MessageBubble>(pics));
    host.add(std::make_unique<MessageBubble>(add(call, true, true)));
    host.add(std::make_unique<FeedChip>(QStringLiteral("Борис сменил тему чата"), [] {}, true));
    shootLooks(host, QStringLiteral("bubbles_") + (layout == ChatLayout::lines ? "lines" : "bubbles"), 300);
  }
}

// A file or a voice note keeps to 300 px on its own; a caption under it gives the attachment the
// bubble's whole width.
TEST(Bubble, ACaptionGivesAFileOrAVoiceNoteTheBubblesWidth) {
  const auto content = [](const char* type, const char* mime, const char* caption) {
    Json ref{{"id", "0123456789abcdef0123456789abcdef"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
             {"size", 48213}, {"mime", mime}, {"name", "отчёт за квартал.pdf"}, {"dur", 14}};
    return MessageContent(type, caption, std::nullopt, Json{{"media", ref}});
  };
  struct Case {
    const char* type;
    const char* mime;
    const char* caption;
    double width;
  };
  // 300 is the width an attachment takes by itself, and 400 is the limit set by input(). The short
  // voice caption matters most: its text needs far less than 400, so the width must come from
  // there being a caption and not from its length.
  const Case cases[] = {
      {"file", "application/pdf", "", 300},
      {"file", "application/pdf", "Цифры за третий квартал, смотри вторую страницу", 400},
      {"voice", "audio/mp4", "", 300},
      {"voice", "audio/mp4", "Коротко о встрече", 400},
  };
  BubbleHost host(460);
  qint64 id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (*c.caption ? " with a caption" : ""));
    ++id;
    // The ids run from 41 to 44, so the rows alternate between the other side and the own one, and
    // the picture shows both versions.
    BubbleInput in = input(message(content(c.type, c.mime, c.caption), id), id % 2 == 0);
    in.tail = true;
    in.read = true;
    // This bubble exists to be measured; the host gets a second one from the same input, because
    // it takes ownership of its rows.
    MessageBubble bubble(in);
    bubble.height(460);
    EXPECT_NEAR(bubble.bubbleRect().width(), c.width, 1.0);
    host.add(std::make_unique<MessageBubble>(in));
  }
  shootLooks(host, QStringLiteral("bubbles_attachment_captions"), 200);
}

namespace {

// A bubble painted on the wallpaper colour (or `under`) at a device pixel ratio, moved down by dy.
QImage paintBubble(const FeedElement& b, int width, int height, double dpr, double dy,
                   std::optional<QColor> under = std::nullopt) {
  // The image is sized in device pixels but painted in logical ones: 420 × 100 at a ratio of 1.5
  // gives 630 × 150 pixels. A fractional dy then shifts the bubble between pixels, 0.25 × 1.5 =
  // 0.375, which is how the tests try different phases.
  QImage img(QSize(width, height) * dpr, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(under.value_or(Theme::current().colors().wallpaperFirst));
  QPainter p(&img);
  p.translate(0, dy);
  b.paint(p, FeedPaint{width, QRect(0, 0, width, height)});
  return img;
}

// Gives the largest difference in a single channel, alpha included, over the whole image. Both
// images must have the same size and 32 bits per pixel, since the rows are read as QRgb and the
// bounds come from the first.
int largestDifference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    const QRgb* x = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* z = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int i = 0; i < a.width(); ++i) {
      worst = std::max({worst, std::abs(qRed(x[i]) - qRed(z[i])), std::abs(qGreen(x[i]) - qGreen(z[i])),
                        std::abs(qBlue(x[i]) - qBlue(z[i])), std::abs(qAlpha(x[i]) - qAlpha(z[i]))});
    }
  }
  return worst;
}

BubbleInput stillInput(qint64 id, const QString& text, bool mine) {
  BubbleInput in = input(message(MessageContent::text(text), id), mine);
  in.tail = true;
  in.read = true;
  in.myId = 9;
  // With animations off, hidden spoilers do not move, so two paints of the same bubble can be
  // compared pixel by pixel.
  in.style.animations = false;
  in.reactions = {{7, {100, QStringLiteral("👍")}}, {5, {200, QStringLiteral("🔥")}}};
  in.onReact = [](const QString&) {};
  return in;
}

// Restores the shared picture budget.
struct BudgetScope {
  // Read when the object is created, so it has to be declared before the test first changes the
  // budget. The destructor then restores the value even when an assertion leaves the test early.
  qint64 old = FeedPicture::budget();
  ~BudgetScope() { FeedPicture::setBudget(old); }
};

}  // namespace

TEST(BubblePicture, DrawsWhatDirectDrawingDraws) {
  BudgetScope scope;
  Theme::current().apply(PelkTheme::light(), false);
  struct Case {
    double dpr, dy;
    bool mine;
  };
  const Case cases[] = {{1, 0, true}, {1, 3.5, false}, {2, 0, false}, {1.5, 7, true}, {1.5, 0.25, false}};
  for (const Case& c : cases) {
    MessageBubble b(stillInput(20, QStringLiteral("**Итоги:** готово, `make check` проходит, ||секрет|| 👍🔥🇷🇺\nвторая строка"),
                               c.mine));
    const int h = b.height(420) + 10;
    // With a budget of 0 nothing can be kept, which forces direct drawing and gives the image the
    // kept picture is compared with.
    FeedPicture::setBudget(0);
    const QImage direct = paintBubble(b, 420, h, c.dpr, c.dy);
    EXPECT_FALSE(b.picture().held());
    FeedPicture::setBudget(scope.old);
    const QImage first = paintBubble(b, 420, h, c.dpr, c.dy);
    const QImage again = paintBubble(b, 420, h, c.dpr, c.dy);
    EXPECT_TRUE(b.picture().held());
    // Two paints after the budget is back share one made picture: the first creates it and the
    // second reuses it.
    EXPECT_EQ(b.picture().made(), 1) << "drawn again from the kept image";
    // The faint shadow layers are blended together first: a few levels of rounding apart.
    EXPECT_LE(largestDifference(direct, first), 4) << c.dpr << " " << c.dy;
    EXPECT_EQ(first, again);

    // Prepared between frames for the place it is then painted at: nothing is drawn anew.
    MessageBubble ahead(stillInput(20, QStringLiteral("**Итоги:** готово, `make check` проходит, ||секрет|| 👍🔥🇷🇺\nвторая строка"),
                                   c.mine));
    ahead.height(420);
    // The position is given in device pixels, hence dy times the ratio. It must match the later
    // paint, including the fraction of a pixel, for the prepared picture to fit and the counter to
    // stay at 1.
    ahead.prepare(FeedPrepare{420, c.dpr, QPointF(0, c.dy * c.dpr), QRect()});
    EXPECT_EQ(ahead.picture().made(), 1);
    EXPECT_EQ(paintBubble(ahead, 420, h, c.dpr, c.dy), first);
    EXPECT_EQ(ahead.picture().made(), 1);
  }
}

// A tall bubble is kept in bands: ahead of a viewport below it the lowest bands come first, one
// a call once the time is up, and only those within a viewport's height of it; a paint makes
// only the bands it shows, and the bands together show what direct drawing shows.
TEST(BubblePicture, TallBubbleIsKeptInBands) {
  BudgetScope scope;
  Theme::current().apply(PelkTheme::light(), false);
  QString text;
  while (text.size() < 3000) text += QStringLiteral("**Итоги:** готово, `make check` проходит, ||секрет|| 👍🔥🇷🇺 и ещё. ");
  for (const double dpr : {1.0, 1.5}) {
    MessageBubble b(stillInput(40, text, false));
    const int h = b.height(420) + 10;
    // Bands are measured in device pixels, so the height is scaled before the comparison. With
    // fewer than four bands' worth of height the checks on near and distant bands would prove
    // little.
    ASSERT_GT(h * dpr, 4 * FeedPicture::kBand);
    FeedPicture::setBudget(0);
    const QImage direct = paintBubble(b, 420, h, dpr, 0);
    FeedPicture::setBudget(scope.old);

    const QRect below(0, h, 420, 300);
    // The deadline has already passed, yet each call still makes one band, so preparing moves
    // forward however little time there is: one band after the first call, two after the second.
    for (int made = 1; made <= 2; ++made) {
      b.prepare(FeedPrepare{420, dpr, QPointF(0, 0), below, QDeadlineTimer(0)});
      EXPECT_EQ(b.picture().bandsHeld(), made);
    }
    QImage strip(QSize(420, h) * dpr, QImage::Format_ARGB32_Premultiplied);
    strip.setDevicePixelRatio(dpr);
    {
      QPainter p(&strip);
      // The exposed area starts one pixel above the bubble's bottom edge, so painting needs the
      // lowest part alone. An unchanged counter shows that the two bands made ahead were the
      // lowest ones.
      b.paint(p, FeedPaint{420, QRect(0, int(b.bubbleRect().bottom()) - 1, 420, h)});
    }
    EXPECT_EQ(b.picture().made(), 2) << "the lowest bands were made ahead";
    // Without an expired deadline this call makes what lies within reach of the viewport at once,
    // and the count must still be below the total.
    b.prepare(FeedPrepare{420, dpr, QPointF(0, 0), below});
    const int near = b.picture().bandsHeld();

    const QImage banded = paintBubble(b, 420, h, dpr, 0);
    const int all = b.picture().bandsHeld();
    EXPECT_LT(near, all) << "bands a viewport away are left for later";
    EXPECT_GE(all, 4);
    // As many made as held: the full paint added the missing bands and did not repeat those
    // prepared before.
    EXPECT_EQ(b.picture().made(), all);
    EXPECT_LE(largestDifference(direct, banded), 4) << dpr;
    EXPECT_EQ(paintBubble(b, 420, h, dpr, 0), banded);
    EXPECT_EQ(b.picture().made(), all);
  }
}

// A kept picture holds the same pixels as the whole bubble drawn at once on transparency: one
// band of a short bubble, the bands of a tall one (the frame's long straight sides, the rounded
// ends cut by a band, the text and the reactions), at several ratios, phases and corners.
TEST(BubblePicture, PictureMatchesTheWholeDrawing) {
  BudgetScope scope;
  QString tall;
  while (tall.size() < 2500) tall += QStringLiteral("**Итоги:** готово, `make check` проходит, 👍🔥🇷🇺 и ещё. ");
  const QString shortText = QStringLiteral("Короткое 👍"), medium = tall.left(400);
  struct Case {
    // A reference, so that a case can later be recognised as the tall one by the address of its
    // text. The strings are declared before the table and outlive it.
    const QString& text;
    double dpr, dy;
    bool mine, tail, dark;
  };
  const Case cases[] = {{tall, 1, 0, false, true, false},        {tall, 1, 0.5, true, false, false},
                        {tall, 1.25, 0.3, false, false, false},  {tall, 1.5, 0, true, true, false},
                        {tall, 1.5, 7.75, false, true, true},    {tall, 2, 0.5, true, true, true},
                        {shortText, 1, 0, false, true, false},   {shortText, 2, 0.25, true, true, true},
                        {medium, 1, 0.5, true, false, false},    {medium, 1.5, 0.4, false, true, true}};
  for (const Case& c : cases) {
    Theme::current().apply(c.dark ? PelkTheme::dark() : PelkTheme::light(), false);
    BubbleInput in = stillInput(50, c.text, c.mine);
    in.tail = c.tail;
    MessageBubble b(in);
    const int h = b.height(420) + 10;
    FeedPicture::setBudget(0);
    // On a transparent ground both ways blend the same layers onto nothing, so the comparison can
    // ask for no difference at all. Over the wallpaper, as in the tests above, rounding allows a
    // few levels.
    const QImage whole = paintBubble(b, 420, h, c.dpr, c.dy, Qt::transparent);
    FeedPicture::setBudget(scope.old);
    const QImage kept = paintBubble(b, 420, h, c.dpr, c.dy, Qt::transparent);
    EXPECT_TRUE(b.picture().held());
    // Makes sure the tall cases really were split into bands; a picture kept in one piece would
    // match without testing the seams.
    if (&c.text == &tall) {
      EXPECT_GE(b.picture().bandsHeld(), 4);
    }
    EXPECT_EQ(largestDifference(whole, kept), 0) << c.text.size() << " " << c.dpr << " " << c.dy << " " << c.mine;
  }
  Theme::current().apply(PelkTheme::light(), false);
}

// A long text measured in steps between frames is not laid out again for its height: the
// picture made ahead after the last step stays.
TEST(BubblePicture, MeasuredBubbleKeepsItsPictureForItsHeight) {
  BudgetScope scope;
  Theme::current().apply(PelkTheme::light(), false);
  QString text;
  while (text.size() < 4000) text += QStringLiteral("Длинная строка для раскладки по шагам, 👍 и ещё. ");
  MessageBubble b(stillInput(60, text, true));
  // The deadline has passed at each call, so measuring takes the smallest step it can. More than
  // one step proves that the work was split, and the loop ends when measure() reports that it is
  // complete.
  int steps = 1;
  while (!b.measure(420, QDeadlineTimer(0))) ++steps;
  EXPECT_GT(steps, 1);
  b.prepare(FeedPrepare{420, 1, QPointF(0, 0), QRect()});
  ASSERT_TRUE(b.picture().held());
  const int h = b.height(420);
  EXPECT_TRUE(b.picture().held()) << "height() laid the bubble out again";
  // A second bubble laid out in one go gives the reference: measuring in steps must end at the
  // same height.
  MessageBubble once(stillInput(60, text, true));
  EXPECT_EQ(h, once.height(420));
}

// A file card placed in its slot reports its first height; when that is the height the layout
// assumed, the row is not laid out again and its kept picture stays.
TEST(BubblePicture, AFileCardOfTheAssumedHeightKeepsThePicture) {
  BudgetScope scope;
  Theme::current().apply(PelkTheme::light(), false);
  MediaRef ref;  // a placeholder: no id, no key
  ref.size = 48213;
  ref.mime = QStringLiteral("application/pdf");
  ref.name = QStringLiteral("отчёт.pdf");
  Json extra = Json::object();
  extra["media"] = ref.toJson();
  BubbleHost host(420);
  auto* b = static_cast<MessageBubble*>(
      host.add(std::make_unique<MessageBubble>(input(message(MessageContent(QStringLiteral("file"), {}, std::nullopt, extra), 61)))));
  host.fit();
  const int before = host.total();
  // Creates the kept picture before the card exists, so that a later layout of the row would be
  // noticed by its loss.
  paintBubble(*b, host.width(), host.total(), 1, 0);
  ASSERT_EQ(b->picture().made(), 1);
  host.show();
  QWidget* child = b->createChild(&host);
  ASSERT_TRUE(child);
  auto* card = child->findChild<FileAttachment*>();
  ASSERT_TRUE(card);
  // Counting the reports shows that the card did announce its height. Without it, the picture
  // could have survived just because nothing was reported.
  int reports = 0;
  QObject::connect(card, &FileAttachment::heightChanged, card, [&] { ++reports; });
  child->setGeometry(b->childRect(0));
  child->show();
  QApplication::processEvents();
  EXPECT_EQ(reports, 1);
  // The card's report reaches the row, and the row must find its height unchanged instead of
  // laying out again.
  EXPECT_EQ(host.total(), before);
  EXPECT_TRUE(b->picture().held()) << "laid out again for the same height";
  paintBubble(*b, host.width(), host.total(), 1, 0);
  EXPECT_EQ(b->picture().made(), 1);
}

TEST(BubblePicture, MadeAgainWhenWhatItShowsChanges) {
  Theme::current().apply(PelkTheme::light(), false);
  BubbleHost host(420);
  BubbleInput in = stillInput(21, QStringLiteral("Пароль ||секрет 42|| и длинный хвост текста для выделения"), false);
  auto* b = static_cast<MessageBubble*>(host.add(std::make_unique<MessageBubble>(in)));
  host.fit();
  const auto paint = [&] { return paintBubble(*b, host.width(), host.total(), 1, 0); };
  int made = 0;
  // Tells whether a picture was made since it was last asked, and remembers the new count. Each
  // call therefore uses up the change: after two paints the first answer is true and the second
  // false.
  const auto remade = [&] {
    const bool again = b->picture().made() > made;
    made = b->picture().made();
    return again;
  };
  paint();
  paint();
  EXPECT_TRUE(remade());
  EXPECT_FALSE(remade());

  // A tap reveals the spoiler: the picture shows the text.
  const QImage hidden = paint();
  // Takes the first letter of the hidden word and moves its rectangle from the text into the
  // bubble; the click then goes through the host like a real one.
  const QRectF spoiler = b->text()->rectsOf(b->text()->plainText().indexOf("секрет"), 1).first().translated(b->textRect().topLeft());
  QTest::mouseClick(&host, Qt::LeftButton, {}, host.at(b, spoiler.center()));
  ASSERT_FALSE(b->text()->hidden());
  const QImage shown = paint();
  EXPECT_TRUE(remade());
  EXPECT_NE(hidden, shown);

  // A selection is drawn directly and leaves no picture behind.
  b->text()->select(0, 6);
  paint();
  EXPECT_FALSE(b->picture().held());
  b->text()->clearSelection();
  paint();
  EXPECT_TRUE(remade());

  // A new input, a new width, a new theme.
  b->update(in);
  paint();
  EXPECT_TRUE(remade());
  host.resize(360, host.height());
  host.fit();
  paint();
  EXPECT_TRUE(remade());
  Theme::current().apply(PelkTheme::dark(), false);
  // Lays the row out under the new theme before it is painted, as the feed would do on its next
  // pass.
  b->height(host.width());
  paint();
  EXPECT_TRUE(remade());
  Theme::current().apply(PelkTheme::light(), false);

  // Dots moving over a hidden spoiler are drawn over the kept picture.
  in.style.animations = true;
  MessageBubble moving(in);
  moving.height(420);
  paintBubble(moving, 420, 200, 1, 0);
  paintBubble(moving, 420, 200, 1, 0);
  EXPECT_TRUE(moving.picture().held());
  EXPECT_EQ(moving.picture().made(), 1);
}

// The pictures share one budget and are dropped in the order they were last drawn, not in the
// order they were made. The five bubbles have the same text and width, so their pictures cost the
// same.
TEST(BubblePicture, SharedBudgetDropsTheLeastRecentlyDrawn) {
  BudgetScope scope;
  Theme::current().apply(PelkTheme::light(), false);
  std::vector<std::unique_ptr<MessageBubble>> bubbles;
  for (int i = 0; i < 5; ++i) {
    bubbles.push_back(std::make_unique<MessageBubble>(stillInput(30 + i, QStringLiteral("Одинаковая строка"), false)));
    bubbles.back()->height(420);
  }
  const auto draw = [&](int i) { paintBubble(*bubbles[size_t(i)], 420, 120, 1, 0); };
  // A budget of 0 empties whatever earlier tests left behind, so the count of used bytes starts
  // from nothing.
  FeedPicture::setBudget(0);
  FeedPicture::setBudget(scope.old);
  const qint64 before = FeedPicture::used();
  ASSERT_EQ(before, 0);
  draw(0);
  const qint64 one = FeedPicture::used() - before;
  ASSERT_GT(one, 0);
  // Room for four and a half pictures: the first four fit, and drawing the fifth pushes out bubble
  // 0.
  FeedPicture::setBudget(before + 4 * one + one / 2);
  for (int i = 1; i < 5; ++i) draw(i);
  EXPECT_FALSE(bubbles[0]->picture().held()) << "the least recently drawn went first";
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(bubbles[size_t(i)]->picture().held()) << i;
  // Drawing 1 again makes it the newest and leaves 2 as the oldest, so bringing 0 back must cost
  // bubble 2 its picture.
  draw(1);
  draw(0);
  EXPECT_FALSE(bubbles[2]->picture().held());
  EXPECT_TRUE(bubbles[1]->picture().held());
  EXPECT_LE(FeedPicture::used(), FeedPicture::budget());

  // Too big for a quarter of the budget: drawn directly, never kept.
  FeedPicture::setBudget(before + 2 * one);
  EXPECT_LE(FeedPicture::used(), FeedPicture::budget());
  bubbles[3]->picture().drop();
  const QImage img = paintBubble(*bubbles[3], 420, 120, 1, 0);
  EXPECT_FALSE(bubbles[3]->picture().held());
  // A bubble that is not kept must still be drawn; its centre differs from the wallpaper.
  EXPECT_NE(img.pixel(bubbles[3]->bubbleRect().center().toPoint()), Theme::current().colors().wallpaperFirst.rgba());

  // A dropped bubble gives its bytes back.
  const qint64 held = FeedPicture::used();
  bubbles.clear();
  EXPECT_LT(FeedPicture::used(), held);
}

namespace {

// A feed of bubbles 420 × 300 over texts, the oldest first, drawn once at its newest end.
struct BubbleFeed {
  BudgetScope scope;
  FeedElements old;
  ChatFeed feed;
  // The list points at the feed, so it is declared after it and destroyed first.
  AnchoredList list{&feed, 0};
  QImage frame{420, 300, QImage::Format_ARGB32_Premultiplied};

  explicit BubbleFeed(const QStringList& texts) {
    Theme::current().apply(PelkTheme::light(), false);
    // The factory has to be in place before rebuild() below, which makes the rows; otherwise they
    // would not hold bubbles and bubble() would find none.
    old = FeedElements::use(bubbleElements());
    ChatThread thread;
    thread.loaded = true;
    for (int i = 0; i < texts.size(); ++i) {
      // Senders change so that one message in three is the reader's own, and a minute lies between
      // neighbours. Ids start at 1, so seenUpTo, equal to the number of texts, marks the whole
      // thread as read.
      thread.messages.push_back(std::make_shared<ChatMessage>(i + 1, QString(), 1, i % 3 ? 2 : 1,
                                                              1'700'000'000'000 + qint64(i) * 60'000,
                                                              MessageContent::text(texts[i])));
    }
    FeedFacts facts;
    facts.myId = 1;
    facts.width = 420;
    facts.seenUpTo = texts.size();
    feed.rebuild(thread, facts);
    list.resize(420, 300);
    render();
  }
  ~BubbleFeed() { FeedElements::use(old); }
  void render() { list.render(&frame); }
  // Rows count from the newest end: with three texts, row 0 holds the last one.
  MessageBubble* bubble(int row) { return test::bubbleOfRow(feed, row); }
};

}  // namespace

// The feed's rows hand the look-ahead on to their bubbles and chips: the pictures of rows just
// beyond the viewport are made between frames, so scrolling to them draws nothing anew.
TEST(BubblePicture, FeedRowsArePreparedBeforeTheyShow) {
  QStringList texts;
  for (int i = 0; i < 60; ++i) texts << QStringLiteral("Строка номер %1 👍").arg(i);
  BubbleFeed f(texts);
  const std::vector<int> shown = f.list.visibleRows();
  // Row numbers grow towards older messages, so this is the first row above the visible part.
  const int next = shown.back() + 1;
  ASSERT_NE(f.bubble(next), nullptr);
  // The wait lets the event loop run without painting, so a picture that appears now was made by
  // the look-ahead.
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return f.bubble(next)->picture().held(); }));
  EXPECT_EQ(f.bubble(next)->picture().made(), 1);
  f.list.scrollBy(150);
  f.render();
  const std::vector<int> now = f.list.visibleRows();
  // Without this check the next one would also pass if the scroll had not brought the row into
  // view.
  ASSERT_NE(std::find(now.begin(), now.end(), next), now.end());
  EXPECT_EQ(f.bubble(next)->picture().made(), 1) << "drawn from the picture made ahead";
}

// A tall row in view has the parts about to show made between frames: scrolling on draws
// nothing anew.
TEST(BubblePicture, TallRowInViewIsPreparedAhead) {
  QString text;
  while (text.size() < 3000) text += QStringLiteral("Длинная строка, чтобы сообщение было высоким. ");
  BubbleFeed f({QStringLiteral("Строка"), QStringLiteral("Строка"), text});
  const MessageBubble* tall = f.bubble(0);
  ASSERT_NE(tall, nullptr);
  // More than four viewports high, so one frame shows a small part of the row and there are bands
  // left to prepare.
  ASSERT_GT(tall->bubbleRect().height(), 4 * 300);
  const int shown = tall->picture().bandsHeld();
  // No frame is rendered during the wait, so a growing count comes from the work between frames.
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return tall->picture().bandsHeld() > shown; }));
  const int made = tall->picture().made();
  // The scroll of 200 px stays within one viewport of 300, the part that must be ready by then; an
  // unchanged counter shows that the frame found its bands waiting.
  f.list.scrollBy(200);
  f.render();
  EXPECT_EQ(tall->picture().made(), made) << "drawn from the parts made ahead";
}
