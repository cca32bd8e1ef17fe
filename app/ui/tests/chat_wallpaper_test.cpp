// A chat's own wallpaper in the real conversation page, with both sides on the test server.
#include <QApplication>

#include "appearance/appearance.h"
#include "appearance/wallpaper_view.h"
#include "chat_screen.h"
#include "chats_fixture.h"
#include "data/prefs.h"
#include "theme/theme.h"
#include "theme/animation.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

class ChatWallpaperTest : public TwoClients {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    TwoClients::SetUp();
  }
  void TearDown() override {
    sa.reset();
    sb.reset();
    TwoClients::TearDown();
    Motion::setReduced(false);
  }
  std::unique_ptr<Screen> sa, sb;
};

QRgb corner(QWidget* w) { return w->grab().toImage().pixel(4, 4); }

bool near(QRgb a, QColor b) {
  return std::abs(qRed(a) - b.red()) <= 4 && std::abs(qGreen(a) - b.green()) <= 4 && std::abs(qBlue(a) - b.blue()) <= 4;
}

}  // namespace

// A gives the chat a wallpaper of its own: A's page shows it at once and keeps it, B's page
// keeps the theme's, and messages still pass both ways over them.
TEST_F(ChatWallpaperTest, OwnWallpaperStaysOnTheSideThatSetIt) {
  openBoth();
  sa = std::make_unique<Screen>(*a, chat);
  sb = std::make_unique<Screen>(*b, chat);
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).loaded && b->chats->thread(chat).loaded; }));
  auto* wa = sa->page->findChild<ChatWallpaper*>();
  auto* wb = sb->page->findChild<ChatWallpaper*>();
  ASSERT_TRUE(wa && wb);
  Appearance* lookA = sa->providers.appearance();
  Appearance* lookB = sb->providers.appearance();
  ASSERT_TRUE(lookA && lookB);
  const Wallpaper theme = lookA->current(wa).wallpaper;
  EXPECT_EQ(wa->wallpaper(), theme);
  EXPECT_EQ(wb->wallpaper(), lookB->current(wb).wallpaper);

  const QColor own(0xC0, 0x30, 0x30);
  runTask(lookA->setChatWallpaper(chat, Wallpaper::gradient({own})));
  QApplication::processEvents();
  EXPECT_EQ(wa->wallpaper(), Wallpaper::gradient({own})) << "redrawn at once";
  EXPECT_TRUE(near(corner(wa), own));
  EXPECT_EQ(wb->wallpaper(), lookB->current(wb).wallpaper);
  EXPECT_FALSE(near(corner(wb), own));
  EXPECT_TRUE(a->prefs->appearance().value_or(QString()).contains(QStringLiteral("\"chats\"")));
  EXPECT_FALSE(b->prefs->appearance().value_or(QString()).contains(QStringLiteral("\"chats\"")));

  runTask(a->chats->sendText(chat, QStringLiteral("Как тебе фон?")));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }));
  QApplication::processEvents();
  sa->shot("own_wallpaper_a");
  sb->shot("own_wallpaper_b");

  // A's theme change leaves the chat's own wallpaper; clearing it gives the theme's back.
  Theme::current().apply(PelkTheme::dark(), false);
  QApplication::processEvents();
  EXPECT_EQ(wa->wallpaper(), Wallpaper::gradient({own}));
  EXPECT_EQ(wb->wallpaper(), lookB->current(wb).wallpaper);
  sa->shot("own_wallpaper_a");
  sb->shot("own_wallpaper_b");
  Theme::current().apply(PelkTheme::light(), false);
  runTask(lookA->setChatWallpaper(chat, std::nullopt));
  QApplication::processEvents();
  EXPECT_EQ(wa->wallpaper(), lookA->current(wa).wallpaper);
}

}  // namespace pelk::test
