/*
 * Checks how message reactions are grouped into chips, how a row of chips is laid out, hit,
 * painted and animated, and what the quick reaction bar reports when clicked. Chips, grouped from
 * a map or built by hand, go into a row with set(), and layout() gives them a width before their
 * boxes are read or painted. The colour test moves a fake clock by hand, so its halfway states are
 * exact. It also switches the shared theme and has to put it back.
 */
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>

#include "chat/reactions.h"
#include "clock.h"
#include "theme/theme.h"

using namespace pelk;

// The map goes from user to time and reaction. By key the fire of user 5 would lead, but user 7's
// thumb at 100 is older than the fire at 200, so the thumb comes first. Its chip lists 7 and then
// 9, and is marked as own because 9 is the id passed in.
TEST(Reactions, GroupedByFirstUseOldestFirst) {
  const QMap<qint64, MessageReaction> map{{5, {200, "🔥"}}, {7, {100, "👍"}}, {9, {300, "👍"}}};
  const auto chips = groupReactions(map, 9);
  ASSERT_EQ(chips.size(), 2);
  EXPECT_EQ(chips[0], (ReactionChip{"👍", {7, 9}, true}));
  EXPECT_EQ(chips[1], (ReactionChip{"🔥", {5}, false}));

  ReactionsRow row;
  row.set(chips, [](qint64 id) { return QStringLiteral("user %1").arg(id); });
  row.layout(400);
  ASSERT_EQ(row.boxes().size(), 2);
  EXPECT_EQ(row.toolTipAt(row.boxes()[0].center()), "user 7, user 9");
  EXPECT_EQ(row.hitAt(row.boxes()[1].center()), QStringLiteral("🔥"));
  // A point outside the chips gives no value, which differs from an empty reaction.
  EXPECT_EQ(row.hitAt(QPointF(-5, -5)), std::nullopt);
}

// A peer may seal any text as a reaction: a chip draws only its first grapheme on one line,
// so a long one with line breaks and direction marks stays as wide as any other chip.
TEST(Reactions, LongReactionDrawsItsFirstGraphemeOnly) {
  struct Case {
    QString text;
    QString first;
  };
  const Case cases[] = {
      {QStringLiteral("\u2764\uFE0F"), QStringLiteral("\u2764\uFE0F")},
      {QStringLiteral("\u200F\n👍🏽 and a whole paragraph\nof text"), QStringLiteral("👍🏽")},
      {QStringLiteral("🇷🇺🇷🇺"), QStringLiteral("🇷🇺")},
      {QStringLiteral("👨‍👩‍👧‍👦x"), QStringLiteral("👨‍👩‍👧‍👦")},
      {QStringLiteral("\n\n"), QString()},
  };
  // A variation selector, a skin tone, a flag pair and a joined family each count as part of one
  // grapheme. Direction marks and line breaks in front are skipped, and a text of nothing but line
  // breaks gives an empty string.
  for (const Case& c : cases) EXPECT_EQ(firstGrapheme(c.text), c.first) << c.text.toStdString();

  const QString longOne = QStringLiteral("🔥") + QString(2000, QLatin1Char('w')) + QStringLiteral("\n\u202Etail");
  ReactionsRow plain, wide;
  plain.set({ReactionChip{"🔥", {1}, false}}, {});
  wide.set({ReactionChip{longOne, {1}, false}}, {});
  // Compares width and height together, so neither the 2000 letters nor the line break may enlarge
  // the chip.
  EXPECT_EQ(wide.layout(300), plain.layout(300));
  // Grouped by the full text: the long one is not the plain fire.
  const auto chips = groupReactions({{1, {1, "🔥"}}, {2, {2, longOne}}}, 0);
  EXPECT_EQ(chips.size(), 2);
}

TEST(Reactions, ChipsWrapWithinTheWidth) {
  QList<ReactionChip> chips;
  for (const QString& e : quickReactions()) chips.append(ReactionChip{e, {1, 2, 3}, false});
  ReactionsRow row;
  row.set(chips, {});
  // At this width all the chips fit on one line, which gives the height of a single line to
  // compare with.
  const QSizeF one = row.layout(10000);
  const QSizeF narrow = row.layout(120);
  EXPECT_LE(narrow.width(), 120);
  EXPECT_GT(narrow.height(), one.height() * 2);
  // Half a pixel of slack for the fractional edges of the boxes.
  for (const QRectF& b : row.boxes()) EXPECT_LE(b.right(), 120.5);
}

// Taking or dropping a reaction moves the chip's colours over 200 ms; the others stay, and
// without motion the colours jump.
TEST(Reactions, OwnChipChangesColourOverTwoHundredMs) {
  FakeClock clock;
  // From here on time passes only through clock.advance(). The clock is declared first so that it
  // outlives this scope and the row.
  ScopedClock scoped(clock);
  // The two ends of the motion, in the colours of the current theme. The light theme has to be
  // back before they are compared again after the pictures.
  const ReactionsRow::Look other = ReactionsRow::lookOf(false), own = ReactionsRow::lookOf(true);
  ReactionsRow row;
  int repaints = 0;
  row.setRepaint([&] { ++repaints; });
  row.set({ReactionChip{"👍", {7}, false}, ReactionChip{"🔥", {5}, false}}, {}, true);
  // The first set() has no earlier look to start from, so nothing moves even though motion is
  // asked for.
  EXPECT_FALSE(row.moving());
  row.set({ReactionChip{"👍", {7, 9}, true}, ReactionChip{"🔥", {5}, false}}, {}, true);
  row.layout(400);
  EXPECT_TRUE(row.moving());
  EXPECT_EQ(row.shownLook(0), other);
  // Paints the row on a transparent image and reads one pixel 3 pixels inside the first chip's
  // left edge, at mid-height, where the fill is not covered by the reaction. With no background
  // the pixel shows the fill's own colour.
  const auto paintedFill = [&] {
    const QRectF box = row.boxes()[0];
    QImage img(400, 60, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    row.paint(p, QPointF());
    p.end();
    return img.pixelColor(int(box.left() + 3), int(box.center().y()));
  };
  clock.advance(100);
  EXPECT_GT(repaints, 0);
  const ReactionsRow::Look half = row.shownLook(0);
  EXPECT_NE(half.fill, other.fill);
  EXPECT_NE(half.fill, own.fill);
  EXPECT_NE(half.count, own.count);
  EXPECT_EQ(row.shownLook(1), other);
  // Read before the pictures are made: the loop below moves the same clock on by 300 ms in each of
  // its four passes, which carries this row past its end.
  const QColor mid = paintedFill();
  // The chips halfway, day and night at 100 % and 150 %.
  QDir().mkpath(QStringLiteral(PELK_UI_SHOTS_DIR));
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      ReactionsRow shown;
      shown.set({ReactionChip{"👍", {7}, false}, ReactionChip{"🔥", {5}, false}}, {}, true);
      // The second set() starts the motion, and the 100 ms after it bring the chip to the middle
      // of its 200 ms.
      shown.set({ReactionChip{"👍", {7, 9}, true}, ReactionChip{"🔥", {5}, false}}, {}, true);
      clock.advance(100);
      const QSizeF size = shown.layout(400);
      // 24 more pixels each way leave a margin of 12 around the row, which is painted at (12, 12).
      QImage img((size + QSizeF(24, 24)).toSize(), QImage::Format_ARGB32_Premultiplied);
      img.fill(Theme::current().colors().wallpaperFirst);
      QPainter p(&img);
      shown.paint(p, QPointF(12, 12));
      p.end();
      EXPECT_TRUE(img.save(QStringLiteral(PELK_UI_SHOTS_DIR "/reactions_chip_motion_%1_%2.png")
                               .arg(dark ? "night" : "day")
                               .arg(int(scale * 100))));
      // Lets this pass's motion run out before the next theme and scale are set.
      clock.advance(200);
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
  // The painted pixel went through premultiplied 8-bit storage, which rounds translucent colours,
  // so it is compared with some tolerance.
  EXPECT_LT(std::abs(mid.red() - half.fill.red()), 12);
  EXPECT_LT(std::abs(mid.blue() - half.fill.blue()), 12);
  clock.advance(150);
  EXPECT_FALSE(row.moving());
  EXPECT_EQ(row.shownLook(0), own);
  // Taking it back during the motion starts from where the colours are.
  row.set({ReactionChip{"👍", {7}, false}, ReactionChip{"🔥", {5}, false}}, {}, true);
  // 50 of 200 ms on the way back, so the colours are between both looks when the chip turns around
  // again.
  clock.advance(50);
  row.set({ReactionChip{"👍", {7, 9}, true}, ReactionChip{"🔥", {5}, false}}, {}, true);
  EXPECT_NE(row.shownLook(0).fill, own.fill);
  EXPECT_NE(row.shownLook(0).fill, other.fill);
  clock.advance(250);
  EXPECT_EQ(row.shownLook(0), own);
  // No motion: at once.
  row.set({ReactionChip{"👍", {7}, false}, ReactionChip{"🔥", {5}, false}}, {}, false);
  // Checked without moving the clock: with motion off the new look is there as soon as set()
  // returns.
  EXPECT_FALSE(row.moving());
  EXPECT_EQ(row.shownLook(0), other);
}

TEST(ReactionMenuBar, ResultsAndHeart) {
  EXPECT_EQ(quickReactions().size(), 7);
  // The heart carries the variation selector U+FE0F, and the result below has to keep it.
  EXPECT_EQ(quickReactions()[1], QString::fromUtf16(u"\u2764\uFE0F"));
  ReactionMenuBar bar(QStringLiteral("🔥"));
  // Gives the bar its full size so that the clicked targets lie inside it.
  bar.resize(bar.sizeHint());
  bar.show();
  QSignalSpy spy(&bar, &ReactionMenuBar::chosen);
  QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.targetRect(1).center());
  // The quick reactions are targets 0 to 6; target 7 is the extra one after them and reports "+"
  // in place of a reaction.
  QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.targetRect(7).center());
  ASSERT_EQ(spy.size(), 2);
  EXPECT_EQ(spy[0][0].toString(), QString::fromUtf16(u"react:\u2764\uFE0F"));
  EXPECT_EQ(spy[1][0].toString(), "react:+");
}
