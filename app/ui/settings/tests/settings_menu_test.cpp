// The settings menu and the pages of the older home shell on Alice's window, Bob beside her on
// the server: every page kind opens its real screen, the menu's rows open their pages, and the
// log-out question signs out.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/home_screens.h"
#include "appearance/appearance.h"
#include "appearance/chat_wallpaper_view.h"
#include "appearance/theme_editor.h"
#include "calls/calls_view.h"
#include "chat/chat_view.h"
#include "groups/group_info_view.h"
#include "groups/group_studio.h"
#include "groups/new_group_view.h"
#include "home/chat_folders_view.h"
#include "home/folder_edit_view.h"
#include "home/home_shell.h"
#include "profile/profile_qr.h"
#include "platform/desktop_settings.h"
#include "profile/profile_edit_view.h"
#include "profile/profile_style_view.h"
#include "profile/safety_number_view.h"
#include "profile/user_profile_view.h"
#include "settings/settings_menu.h"
#include "settings_fixture.h"
#include "state/client.h"
#include "state/groups_model.h"
#include "widgets/overlays.h"

namespace pelk::test {
namespace {

using testing::runTask;
using testing::waitUntil;

class OlderShell : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    if (HasFatalFailure()) return;
    desktop->accent = 0xFF3366CCu;
    providers.appearance()->setDesktopSettings(desktop);
    shell = new HomeShell([](const HomePage& page, bool wide, HomeController& home) {
      return makeHomeScreen(page, wide, home, SettingsFront::menu);
    });
    window.setPage(shell);
    ws = nullptr;
    QApplication::processEvents();
  }
  HomeController& home() { return shell->controller(); }
  // The screen the shell shows for its top page.
  QWidget* screen() const { return shell->detail(); }
  SettingsView* settings() const { return qobject_cast<SettingsView*>(screen()); }
  SettingsMenu* openMenu() {
    home().open(SettingsPage{}, true);
    SettingsMenu* menu = nullptr;
    EXPECT_TRUE(waitUntil([&] { return settings() && (menu = settings()->menu()) && menu->isVisible(); }));
    return menu;
  }
  // Shots of the shell at a width, day and night at 100 % and 150 %.
  void shellShots(const QString& name, QSize size) {
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        window.resize(size * scale);
        QApplication::processEvents();
        // A new layout makes the page again, and it fades in.
        EXPECT_TRUE(waitUntil([&] { return screen() && screen()->isVisible() && !screen()->graphicsEffect(); }));
        shot(QStringLiteral("settings"), name + (dark ? QStringLiteral("_night") : QStringLiteral("_day")) +
                                             (scale > 1 ? QStringLiteral("_150") : QStringLiteral("_100")));
      }
    }
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    window.resize(1280, 800);
    QApplication::processEvents();
  }

  std::shared_ptr<FakeDesktopSettings> desktop = std::make_shared<FakeDesktopSettings>();
  HomeShell* shell = nullptr;
};

// Each page value of the home opens its own screen in the older shell, the same one the
// workspace opens; the settings page without a section is the settings menu.
TEST_F(OlderShell, EveryPageOpensItsRealScreen) {
  const qint64 chat = openChatWithBob();
  auto& groups = a->withGroups();
  const qint64 group = runTask(groups.create(QStringLiteral("Дача"), {*runTask(a->client->users().get(b->id()))}));
  ASSERT_TRUE(waitUntil([&] { return a->chats->byId(group).has_value(); }));
  ASSERT_TRUE(shell->wide());
  using Check = std::function<bool(QWidget*)>;
  const auto is = [](auto* typed) { return [](QWidget* w) { return qobject_cast<decltype(typed)>(w) != nullptr; }; };
  struct Case {
    const char* name;
    HomePage page;
    Check check;
  };
  const Case cases[] = {
      {"chat", ChatPage{chat}, is((ChatView*)nullptr)},
      {"calls", CallsPage{}, is((CallsView*)nullptr)},
      {"profile", ProfilePage{b->id()}, is((UserProfileView*)nullptr)},
      {"settings menu", SettingsPage{},
       [](QWidget* w) {
         auto* v = qobject_cast<SettingsView*>(w);
         return v && !v->section() && v->findChild<SettingsMenu*>();
       }},
      {"settings profile", SettingsPage{SettingsSection::profile},
       [](QWidget* w) {
         auto* v = qobject_cast<SettingsView*>(w);
         return v && v->section() == SettingsSection::profile && v->findChild<ProfileEditView*>();
       }},
      {"settings media", SettingsPage{SettingsSection::media},
       [](QWidget* w) {
         auto* v = qobject_cast<SettingsView*>(w);
         return v && v->section() == SettingsSection::media;
       }},
      {"group info", GroupInfoPage{group}, is((GroupInfoView*)nullptr)},
      {"group studio", GroupStudioPage{group}, is((GroupStudio*)nullptr)},
      {"new group", NewGroupPage{}, is((NewGroupView*)nullptr)},
      {"safety number", SafetyNumberPage{b->id()}, is((SafetyNumberView*)nullptr)},
      {"theme editor", ThemeEditorPage{}, is((ThemeEditorView*)nullptr)},
      {"chat wallpaper", ChatWallpaperPage{chat, std::nullopt}, is((ChatWallpaperView*)nullptr)},
      {"folders", FoldersPage{}, is((ChatFoldersView*)nullptr)},
      {"folder edit", FolderEditPage{}, is((FolderEditView*)nullptr)},
      {"profile style", ProfileStylePage{}, is((ProfileStyleView*)nullptr)},
      {"profile qr", ProfileQrPage{a->id()}, is((ProfileQrView*)nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home().open(c.page, true);
    ASSERT_TRUE(waitUntil([&] { return screen() && screen()->isVisible(); }));
    EXPECT_TRUE(c.check(screen()));
  }
  EXPECT_EQ(std::variant_size_v<HomePage>, std::size(cases) - 2);  // two more settings sections
}

// The desktop's accent is read when the shell starts and again on every return to the front.
TEST_F(OlderShell, TheDesktopAccentIsReadAtStartAndOnReturn) {
  Appearance& look = *providers.appearance();
  ASSERT_TRUE(waitUntil([&] { return look.systemAccent() == QColor::fromRgba(0xFF3366CCu); }));
  desktop->accent = 0xFFCC6633u;
  shell->setApplicationState(Qt::ApplicationInactive);
  QApplication::processEvents();
  EXPECT_EQ(look.systemAccent(), QColor::fromRgba(0xFF3366CCu));
  shell->setApplicationState(Qt::ApplicationActive);
  EXPECT_TRUE(waitUntil([&] { return look.systemAccent() == QColor::fromRgba(0xFFCC6633u); }));
}

// The menu: the profile card, four blocks in two columns from 740 px, each row opening its page
// with the way back to the menu, the QR card, and leaving after the question.
TEST_F(OlderShell, TheSettingsMenuOpensEveryPageAndSignsOut) {
  SettingsMenu* menu = openMenu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("settings.username"))->text(), QStringLiteral("@alice"));
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("settings.name"))->text(), QStringLiteral("alice display"));
  shellShots(QStringLiteral("menu_wide"), {1280, 800});
  shellShots(QStringLiteral("menu_narrow"), {700, 900});

  // The blocks' columns by the width they have (another layout made the page again).
  menu = openMenu();
  ASSERT_TRUE(menu);
  QWidget* area = menu->findChild<QWidget*>(QStringLiteral("settings.blocks"));
  ASSERT_TRUE(area);
  area->resize(739, area->height());
  ASSERT_EQ(menu->columns().size(), 1u);
  EXPECT_EQ(menu->columns()[0], (QStringList{"Аккаунт", "Внешний вид", "Общение", "Приложение"}));
  area->resize(740, area->height());
  ASSERT_EQ(menu->columns().size(), 2u);
  EXPECT_EQ(menu->columns()[0], (QStringList{"Аккаунт", "Общение"}));
  EXPECT_EQ(menu->columns()[1], (QStringList{"Внешний вид", "Приложение"}));
  window.resize(1280, 800);
  QApplication::processEvents();

  struct Row {
    const char* block;
    const char* title;
    HomePage page;
  };
  const Row rows[] = {
      {"Аккаунт", "Профиль", SettingsPage{SettingsSection::profile}},
      {"Аккаунт", "Аккаунты", SettingsPage{SettingsSection::accounts}},
      {"Аккаунт", "Безопасность", SettingsPage{SettingsSection::security}},
      {"Внешний вид", "Оформление", SettingsPage{SettingsSection::appearance}},
      {"Внешний вид", "Папки чатов", FoldersPage{}},
      {"Общение", "Уведомления и звуки", SettingsPage{SettingsSection::notifications}},
      {"Общение", "Звонки", SettingsPage{SettingsSection::calls}},
      {"Общение", "Медиа", SettingsPage{SettingsSection::media}},
      {"Приложение", "Свой сервер", SettingsPage{SettingsSection::host}},
      {"Приложение", "О приложении", SettingsPage{SettingsSection::about}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.title);
    menu = openMenu();
    auto* block = menu->findChild<SettingsBlock*>(QStringLiteral("settings.block.") + QString::fromUtf8(r.block));
    ASSERT_TRUE(block);
    auto* row = block->findChild<SettingsMenuRow*>(QStringLiteral("settings.row.") + QString::fromUtf8(r.title));
    ASSERT_TRUE(row);
    click(row);
    ASSERT_TRUE(waitUntil([&] { return home().top() == r.page; }));
    ASSERT_TRUE(waitUntil([&] { return screen() && screen()->isVisible(); }));
    if (std::holds_alternative<FoldersPage>(r.page)) {
      EXPECT_TRUE(qobject_cast<ChatFoldersView*>(screen()));
    } else {
      ASSERT_TRUE(settings());
      EXPECT_EQ(settings()->section(), std::get<SettingsPage>(r.page).section);
      // The profile is its editor alone, without the settings' bar.
      const bool profile = r.page == HomePage{SettingsPage{SettingsSection::profile}};
      EXPECT_TRUE(waitUntil([&] { return settings()->body() && settings()->body()->isVisible(); }));
      EXPECT_EQ(qobject_cast<ProfileEditView*>(settings()->body()) != nullptr, profile);
    }
    // Back to the menu.
    home().pop();
    ASSERT_TRUE(waitUntil([&] { return home().top() == HomePage{SettingsPage{}}; }));
  }
  menu = openMenu();
  click(window.findChild<QWidget*>(QStringLiteral("settings.editProfile")));
  ASSERT_TRUE(waitUntil([&] { return home().top() == HomePage{SettingsPage{SettingsSection::profile}}; }));
  home().pop();
  menu = openMenu();

  // The QR button opens the own profile's card in a dialog.
  click(window.findChild<QWidget*>(QStringLiteral("settings.qr")));
  ProfileQrView* qr = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (qr = window.findChild<ProfileQrView*>()) && qr->isVisible(); }));
  for (auto* d : window.findChildren<PelkDialog*>()) d->close();
  ASSERT_TRUE(waitUntil([&] {
    for (auto* v : window.findChildren<ProfileQrView*>())
      if (v->isVisible()) return false;
    return true;
  }));

  // Leaving: "Отмена" keeps the account, "Выйти" signs it out here and on the server.
  const auto question = [&]() -> QString {
    for (auto* title : window.findChildren<QLabel*>(QStringLiteral("dialog.title")))
      if (title->isVisible()) return title->text();
    return {};
  };
  click(window.findChild<QWidget*>(QStringLiteral("settings.logout")));
  ASSERT_TRUE(waitUntil([&] { return question() == QStringLiteral("Выйти из Pelk?"); }));
  answer(false);
  ASSERT_TRUE(waitUntil([&] { return question().isEmpty() && !window.findChild<QWidget*>(QStringLiteral("dialog.yes")); }));
  EXPECT_EQ(a->client->status(), AuthStatus::loggedIn);
  click(window.findChild<QWidget*>(QStringLiteral("settings.logout")));
  ASSERT_TRUE(waitUntil([&] { return question() == QStringLiteral("Выйти из Pelk?"); }));
  shot(QStringLiteral("settings"), QStringLiteral("menu_logout"));
  answer(true);
  EXPECT_TRUE(waitUntil([&] { return a->client->status() != AuthStatus::loggedIn; }, 20000));
}

}  // namespace
}  // namespace pelk::test
