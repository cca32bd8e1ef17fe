/*
 * Checks the home page stack, page values and list width arithmetic without opening a window. The
 * stack test is one running sequence whose signal count accumulates, so inserting a call shifts
 * the later expectations.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "home/home_shell.h"
#include "providers/home_controller.h"

using namespace pelk;

TEST(HomeController, OpenPopAndHome) {
  HomeController c;
  QSignalSpy spy(&c, &HomeController::changed);
  // On an empty stack neither call may signal a change.
  c.pop();
  c.home();
  EXPECT_EQ(spy.count(), 0);
  c.open(ChatPage{7});
  c.open(ChatPage{7});
  EXPECT_EQ(c.pages().size(), 1);
  EXPECT_EQ(spy.count(), 1);
  c.open(ChatPage{7}, true);  // cleared and added again
  EXPECT_EQ(c.pages().size(), 1);
  // Clearing and adding together signal once, not twice.
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(c.openChatId(), 7);
  c.open(ProfilePage{3});
  // Chat 7 is still on the stack, but only a chat on top counts as open.
  EXPECT_FALSE(c.openChatId());
  EXPECT_TRUE(c.canPop());
  c.pop();
  EXPECT_EQ(c.openChatId(), 7);
  c.home();
  EXPECT_FALSE(c.top());
  // Two signals so far, then one each for the profile, the pop and the return home.
  EXPECT_EQ(spy.count(), 5);
}

TEST(HomeController, PageEqualityAndHash) {
  EXPECT_EQ(HomePage(SettingsPage{}), HomePage(SettingsPage{}));
  EXPECT_NE(HomePage(SettingsPage{}), HomePage(SettingsPage{SettingsSection::appearance}));
  EXPECT_NE(HomePage(FolderEditPage{std::nullopt, 5}), HomePage(FolderEditPage{}));
  EXPECT_NE(HomePage(ChatPage{1}), HomePage(ProfilePage{1}));
  EXPECT_EQ(qHash(HomePage(ThemeEditorPage{"a", std::nullopt})), qHash(HomePage(ThemeEditorPage{"a", std::nullopt})));
  EXPECT_EQ(qHash(HomePage(ChatPage{42})), qHash(qint64(42)));
  EXPECT_EQ(qHash(HomePage(ProfilePage{5})), qHash(qint64(1000005)));
}

TEST(HomeShell, ListWidth) {
  EXPECT_EQ(HomeShell::listWidthFor(std::nullopt, 1000), 300);
  // The stored 700 is cut to 620, leaving 380 of the 1000 for the page.
  EXPECT_EQ(HomeShell::listWidthFor(700, 1000), 620);
  EXPECT_EQ(HomeShell::listWidthFor(std::nullopt, 500), 260);
  EXPECT_EQ(HomeShell::listWidthFor(100, 1000), 260);
  // 27 % of 1300 is 351; at 1000 that share would be 270, yet 300 is expected.
  EXPECT_EQ(HomeShell::listWidthFor(std::nullopt, 1300), 351);
}
