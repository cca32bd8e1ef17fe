/*
 * Checks emoji lookup and drawing against the system catalogue, then how emoji go in and out of
 * text through targets. The line edit, the text edit and the composer's controller each sit behind
 * a target that can insert an emoji or delete backwards, and the panel writes to such a target
 * when its grid is clicked. The panel also stores what was picked in the shared preferences, where
 * a later panel finds it. The last widget test opens the reaction picker as an overlay and waits
 * for its coroutine to end.
 */
#include <QLineEdit>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>
#include <algorithm>

#include "chat/rich_message_controller.h"
#include "data/prefs.h"
#include "chat/composer_emoji.h"
#include "emoji/emoji_panel.h"
#include "platform/pref_store.h"
#include "run_task.h"
#include "widgets/overlays.h"

using namespace pelk;

TEST(Emoji, CatalogFromTheSystemData) {
  const EmojiCatalog& c = EmojiCatalog::system();
  ASSERT_GT(c.size(), 1000);
  EXPECT_EQ(c.categories().first().key, "smileys");
  // The red heart keeps its variation selector, which shapes to a zero-width glyph.
  const QString heart = QString::fromUtf16(u"\u2764\uFE0F");
  EXPECT_TRUE(emojiDrawsAsOneGlyph(heart));
  const auto hearts = c.search(QStringLiteral("сердце"), 5000);
  EXPECT_TRUE(std::any_of(hearts.begin(), hearts.end(), [&](const EmojiEntry& e) { return e.text == heart; }));
  EXPECT_TRUE(c.find(heart));
  const EmojiEntry* hand = c.find(QStringLiteral("👍"));
  ASSERT_TRUE(hand);
  EXPECT_FALSE(emojiDrawsAsOneGlyph(QStringLiteral("ab")));
}

// Backspace takes whole graphemes: a flag, a family, a keycap, a toned hand.
TEST(Emoji, BackspaceRemovesWholeGraphemes) {
  // In UTF-16 units these are 4, 11, 3 and 4 long, so a delete by unit or by code point would
  // leave part of the emoji behind the letter.
  const QString cases[] = {QStringLiteral("🇷🇺"), QStringLiteral("👨‍👩‍👧‍👦"), QStringLiteral("1️⃣"), QStringLiteral("👋🏿")};
  for (const QString& e : cases) {
    QLineEdit line;
    line.setText(QStringLiteral("a") + e);
    LineEditEmojiTarget lt(&line);
    lt.deleteBack();
    EXPECT_EQ(line.text(), "a") << e.toStdString();
    QTextEdit edit;
    edit.setPlainText(QStringLiteral("b") + e);
    // setPlainText leaves the cursor at the start, where a backspace has nothing to take;
    // QLineEdit::setText already puts it at the end.
    edit.moveCursor(QTextCursor::End);
    TextEditEmojiTarget tt(&edit);
    tt.deleteBack();
    EXPECT_EQ(edit.toPlainText(), "b") << e.toStdString();
  }
}

TEST(Emoji, PanelInsertsAndKeepsRecents) {
  QTemporaryDir dir;
  auto prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("p.json")));
  QLineEdit line;
  LineEditEmojiTarget target(&line);
  EmojiPanel panel(EmojiPanel::Config{}, prefs, &target);
  panel.resize(360, 280);
  panel.show();
  panel.showCategory("recent");
  EXPECT_TRUE(panel.shown().isEmpty());
  panel.setQuery(QStringLiteral("сердце"));
  ASSERT_FALSE(panel.shown().isEmpty());
  // Copied before the click, so the later checks don't depend on what the panel shows afterwards.
  const QString first = panel.shown().first();
  int changed = 0;
  QObject::connect(&panel, &EmojiPanel::changed, [&] { ++changed; });
  QTest::mouseClick(reinterpret_cast<QWidget*>(panel.grid()), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(line.text(), first);
  panel.backspaceButton()->click();
  EXPECT_EQ(line.text(), "");
  // One signal for the insertion and one for the backspace.
  EXPECT_EQ(changed, 2);
  pelk::testing::spin(20);
  // Built on the same preferences, so the recents must come from there and not from the first
  // panel's own state. It gets no target because nothing is inserted.
  EmojiPanel again(EmojiPanel::Config{}, prefs, nullptr);
  EXPECT_EQ(again.recents(), QStringList{first});
}

TEST(Emoji, DismissedPickerGivesNothing) {
  QWidget window;
  auto* host = new OverlayHost(&window);
  window.resize(600, 700);
  host->setGeometry(window.rect());
  window.show();
  // The outer optional says whether the picker has ended, the inner one what it gave: a dismissal
  // is a set outer value holding an empty inner one.
  std::optional<std::optional<QString>> result;
  spawn([&]() -> QCoro::Task<void> {
    auto t = pickReactionEmoji(&window, nullptr);
    result = co_await t;
  }(), "test");
  ASSERT_EQ(host->count(), 1);
  QTest::mouseClick(host->findChild<QWidget*>("emojiSheet"), Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, std::nullopt);
}

// The composer's controller as the panel's target: an emoji replaces the selection, backspace
// takes the selection or the whole grapheme before the caret.
TEST(Emoji, ComposerControllerTarget) {
  RichMessageController c;
  ControllerEmojiTarget target(&c);
  // The selection 1 to 3 covers "b ", so the insertion leaves "a", the hand and "cd". The hand is
  // 4 units long, which puts the caret at 5, and one deleteBack brings it back to 1.
  c.setValue(TextValue{QStringLiteral("ab cd"), 1, 3});
  target.insertEmoji(QStringLiteral("👋🏿"));
  EXPECT_EQ(c.text(), QStringLiteral("a👋🏿cd"));
  EXPECT_EQ(c.value().extent, 1 + QStringLiteral("👋🏿").size());
  target.deleteBack();
  EXPECT_EQ(c.text(), "acd");
  EXPECT_EQ(c.value().extent, 1);
  c.setValue(TextValue{QStringLiteral("xy"), 0, 2});
  target.deleteBack();
  EXPECT_EQ(c.text(), "");
  c.setValue(TextValue{QStringLiteral("z"), -1, -1});  // no selection: at the end
  target.insertEmoji(QStringLiteral("🇷🇺"));
  EXPECT_EQ(c.text(), QStringLiteral("z🇷🇺"));
}
