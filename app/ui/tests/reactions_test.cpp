#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "chat/reactions.h"
#include "theme/theme.h"

using namespace pelk;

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
  for (const Case& c : cases) EXPECT_EQ(firstGrapheme(c.text), c.first) << c.text.toStdString();

  const QString longOne = QStringLiteral("🔥") + QString(2000, QLatin1Char('w')) + QStringLiteral("\n\u202Etail");
  ReactionsRow plain, wide;
  plain.set({ReactionChip{"🔥", {1}, false}}, {});
  wide.set({ReactionChip{longOne, {1}, false}}, {});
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
  const QSizeF one = row.layout(10000);
  const QSizeF narrow = row.layout(120);
  EXPECT_LE(narrow.width(), 120);
  EXPECT_GT(narrow.height(), one.height() * 2);
  for (const QRectF& b : row.boxes()) EXPECT_LE(b.right(), 120.5);
}

TEST(ReactionMenuBar, ResultsAndHeart) {
  EXPECT_EQ(quickReactions().size(), 7);
  EXPECT_EQ(quickReactions()[1], QString::fromUtf16(u"\u2764\uFE0F"));
  ReactionMenuBar bar(QStringLiteral("🔥"));
  bar.resize(bar.sizeHint());
  bar.show();
  QSignalSpy spy(&bar, &ReactionMenuBar::chosen);
  QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.targetRect(1).center());
  QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.targetRect(7).center());
  ASSERT_EQ(spy.size(), 2);
  EXPECT_EQ(spy[0][0].toString(), QString::fromUtf16(u"react:\u2764\uFE0F"));
  EXPECT_EQ(spy[1][0].toString(), "react:+");
}
