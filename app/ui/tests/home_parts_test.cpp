// The home's pure parts: avatar initials and colours, layout widths, banners, folder counts,
// swipe availability and the settings hub's filter.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/workspace.h"
#include "data/prefs.h"
#include "home/chat_list_pane.h"
#include "home/chat_rows.h"
#include "platform/pref_store.h"
#include "platform/secure_storage.h"
#include "settings/settings_hub.h"
#include "state/chat_folders_model.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/users_model.h"
#include "widgets/avatar.h"

using namespace pelk;

// Initials come from the first two words that have a letter or digit, in upper case: three words
// still give "ИП", and leading punctuation is skipped, so "_bob" gives "B". A name with nothing
// usable, such as a lone emoji with "!!", gives "?". The last row starts with a character outside
// the 16-bit range, which QString stores as two units, so taking a single QChar would cut it in
// half.
TEST(Avatar, Initials) {
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("Анна Петрова"), QStringLiteral("АП")},
      {QStringLiteral("  анна  "), QStringLiteral("А")},
      {QStringLiteral("Иван Петрович Сидоров"), QStringLiteral("ИП")},
      {QStringLiteral("_bob"), QStringLiteral("B")},
      {QStringLiteral("123 456"), QStringLiteral("14")},
      {QString(), QStringLiteral("?")},
      {QStringLiteral("   "), QStringLiteral("?")},
      {QStringLiteral("🙂 !!"), QStringLiteral("?")},
      {QStringLiteral("(Маша) ёж"), QStringLiteral("МЁ")},
      {QStringLiteral("𝐀lpha beta"), QStringLiteral("𝐀B")},
  };
  for (const auto& [name, initials] : cases) EXPECT_EQ(Avatar::initials(name), initials) << name.toStdString();
}

TEST(Avatar, PaletteByIdAndKind) {
  struct Case {
    AvatarKind kind;
    qint64 id;
    int index;
  };
  // The user rows fit the magnitude of the id modulo 7: 14 gives 0, and -1 gives 1 just as 1 does.
  // INT64_MIN has no positive qint64 counterpart, so its magnitude, 2^63, needs unsigned
  // arithmetic; 2^63 mod 7 is 1. Group 5 and placeholder 5 get different colours, so the kind
  // matters as well as the id.
  const Case cases[] = {{AvatarKind::user, 7, 0},   {AvatarKind::user, 14, 0},       {AvatarKind::user, -7, 0},
                        {AvatarKind::user, 1, 1},   {AvatarKind::user, -1, 1},       {AvatarKind::group, 5, 6},
                        {AvatarKind::placeholder, 5, 5}, {AvatarKind::user, INT64_MIN, 1}};
  for (const Case& c : cases) {
    AvatarSpec spec{c.kind, c.id, QStringLiteral("x")};
    EXPECT_EQ(AvatarPainter::paletteIndex(spec.paletteId()), c.index) << c.id;
  }
}

// Only users are looked up, whatever their id; a chat without a peer never shows a person's
// picture even when its chat id equals that person's id.
TEST(Avatar, OnlyUsersTakeTheUsersModelsPicture) {
  // Declared first so that it is destroyed last: the directory is deleted only after the client
  // and the preferences opened inside it are gone.
  QTemporaryDir dir;
  auto prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  PelkClient client(prefs, std::nullopt, std::make_shared<FakeSecureStorage>());
  UserPublic small, large;
  small.id = 5;
  small.username = QStringLiteral("five");
  small.avatar = QStringLiteral("pic-five");
  large.id = 2'000'005;
  large.username = QStringLiteral("big");
  large.avatar = QStringLiteral("pic-big");
  client.users().put(small);
  client.users().put(large);
  struct Case {
    AvatarSpec spec;
    std::optional<QString> picture;
  };
  // A picture set on the spec wins over the model's, while an empty one counts as unset and falls
  // back to the model. The placeholder and group rows reuse id 5, which the model does hold, so a
  // lookup that ignored the kind would return "pic-five" there.
  const Case cases[] = {
      {{AvatarKind::user, 5, "Five"}, QStringLiteral("pic-five")},
      {{AvatarKind::user, 2'000'005, "Big"}, QStringLiteral("pic-big")},
      {{AvatarKind::placeholder, 5, "Чат"}, std::nullopt},
      {{AvatarKind::group, 5, "Группа"}, std::nullopt},
      {{AvatarKind::user, 5, "Five", QString()}, QStringLiteral("pic-five")},
      {{AvatarKind::user, 5, "Five", QStringLiteral("own")}, QStringLiteral("own")},
  };
  for (const Case& c : cases) EXPECT_EQ(AvatarPainter::pictureOf(c.spec, &client.users()), c.picture) << c.spec.id;
}

TEST(Workspace, WidthsAndLayout) {
  struct Case {
    double width;
    std::optional<double> stored;
    bool wide;
    double list;
  };
  // The wide layout starts at exactly 900. The list takes the stored width, or 330 without one,
  // held between 280 and the smaller of 480 and the window width less 471: at 900 that leaves 429,
  // and 951 is the first width where the full 480 fits.
  const Case cases[] = {
      {899.9, 480, false, 280}, {900, 480, true, 429},  {951, 480, true, 480},     {900, 200, true, 280},
      {1280, std::nullopt, true, 330}, {1280, 401, true, 401}, {951, 200, true, 280},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PelkWorkspace::wideFor(c.width), c.wide) << c.width;
    // The list width is compared for wide windows only.
    if (c.wide) {
      EXPECT_DOUBLE_EQ(PelkWorkspace::listWidthFor(std::nullopt, c.stored, c.width), c.list) << c.width;
    }
  }
  // A drag wins over the stored width but stays within the limits.
  EXPECT_DOUBLE_EQ(PelkWorkspace::listWidthFor(600, 330, 1280), 480);
  EXPECT_DOUBLE_EQ(PelkWorkspace::listWidthFor(100, 330, 1280), 280);
}

TEST(Workspace, TabOfEachPage) {
  const qint64 me = 12;
  // The optional tab keeps "no tab selected" apart from tab 0, which belongs to the state with no
  // page open. Settings match a tab only without a section, and a profile only when its id is the
  // user's own.
  const std::pair<std::optional<HomePage>, std::optional<int>> cases[] = {
      {std::nullopt, 0},
      {HomePage(CallsPage{}), 1},
      {HomePage(SettingsPage{}), 2},
      {HomePage(SettingsPage{SettingsSection::media}), std::nullopt},
      {HomePage(ProfilePage{me}), 3},
      {HomePage(ProfilePage{13}), std::nullopt},
      {HomePage(ChatPage{4}), std::nullopt},
      {HomePage(GroupInfoPage{4}), std::nullopt},
  };
  for (const auto& [page, tab] : cases) EXPECT_EQ(PelkWorkspace::tabIndex(page, me), tab);
}

TEST(ChatListPane, ClockBanner) {
  // The offset is in milliseconds, positive when the device clock runs ahead. Anything under a
  // full minute either way gives no banner.
  EXPECT_FALSE(clockBannerText(59999));
  EXPECT_FALSE(clockBannerText(-59999));
  EXPECT_EQ(clockBannerText(60000),
            QStringLiteral("Часы на этом устройстве спешат на 1 минуту — звонки не будут соединяться. Включите "
                           "«Устанавливать время автоматически»."));
  // 150000 ms is 2.5 minutes and is shown as 3, so halves round away from zero. The 1, 3 and 5
  // minute cases cover the three Russian plural forms.
  EXPECT_TRUE(clockBannerText(-150000)->startsWith(QStringLiteral("Часы на этом устройстве отстают на 3 минуты —")));
  EXPECT_TRUE(clockBannerText(300000)->contains(QStringLiteral("спешат на 5 минут —")));
}

TEST(ChatListPane, FolderCountsUnreadUnmutedChats) {
  // The time is passed in, so mute expiry can be tested at the exact millisecond.
  const qint64 now = 1'700'000'000'000;
  auto chat = [](qint64 id, qint64 unread, qint64 mutedUntil) {
    ChatDto c;
    c.id = id;
    c.kind = QStringLiteral("direct");
    c.unread = unread;
    // 0 means not muted, -1 muted without end, and any other value is the time the mute ends.
    c.mutedUntil = mutedUntil;
    return c;
  };
  // Chat 6 is unread but in neither folder, so it must not add to any count.
  const std::vector<ChatDto> chats = {chat(1, 5, 0),         chat(2, 1, -1),  chat(3, 2, now + 1000),
                                      chat(4, 3, now),       chat(5, 0, 0),   chat(6, 9, 0)};
  ChatFolder work;
  work.id = QStringLiteral("w");
  work.name = QStringLiteral("Работа");
  work.chats = {1, 2, 3, 4, 5};
  ChatFolder quiet;
  quiet.id = QStringLiteral("q");
  quiet.name = QStringLiteral("Тихо");
  quiet.chats = {2, 3};
  const auto tabs = folderTabs({work, quiet}, chats, now);
  // An assertion that stops the test, because the lines below index into the tabs. Three built-in
  // tabs come first, then the folders in the order given.
  ASSERT_EQ(tabs.size(), 5u);
  EXPECT_EQ(tabs[0].label, QStringLiteral("Все"));
  EXPECT_EQ(tabs[1].key, QStringLiteral(":unread"));
  EXPECT_EQ(tabs[2].key, QStringLiteral(":groups"));
  // The built-in tabs carry no count even though unread chats exist.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tabs[size_t(i)].count, 0);
  // 1 and 4 (its mute ended now); 2 is muted without end, 3 until later, 5 is read.
  EXPECT_EQ(tabs[3].count, 2);
  EXPECT_EQ(tabs[4].count, 0);
}

TEST(ChatRows, SwipeAvailability) {
  using S = SwipeAction;
  struct Case {
    S left, right;
    bool saved;
    qint64 unread;
    S wantLeft, wantRight;
  };
  // Each side is resolved on its own, so one action may sit on both. Read is dropped when nothing
  // is unread, and mute is dropped for the saved chat.
  const Case cases[] = {
      {S::pin, S::read, false, 0, S::pin, S::none},   {S::pin, S::read, false, 3, S::pin, S::read},
      {S::read, S::read, false, 0, S::none, S::none}, {S::mute, S::mute, true, 2, S::none, S::none},
      {S::mute, S::pin, false, 0, S::mute, S::pin},   {S::none, S::none, false, 5, S::none, S::none},
  };
  for (const Case& c : cases) {
    const SwipeChoice got = swipeChoice(c.left, c.right, c.saved, c.unread);
    EXPECT_EQ(got.left, c.wantLeft);
    EXPECT_EQ(got.right, c.wantRight);
  }
}

TEST(ChatRows, DraftOnOneLineWithSpoilersHidden) {
  const QString line = draftLine(QStringLiteral("первая  строка\n\nвторая ||тайна|| **жирно**  "));
  EXPECT_FALSE(line.contains(QStringLiteral("тайна")));
  EXPECT_FALSE(line.contains(QLatin1Char('\n')));
  // This also fails if removing the spoiler leaves the spaces on both sides of it standing
  // together.
  EXPECT_FALSE(line.contains(QStringLiteral("  ")));
  EXPECT_TRUE(line.startsWith(QStringLiteral("первая строка вторая")));
  EXPECT_TRUE(line.endsWith(QStringLiteral("жирно")));
}

TEST(SettingsHub, SectionFilter) {
  auto titles = [](const QString& q) {
    QStringList out;
    for (const auto& s : filterSections(q)) out << s.title;
    return out;
  };
  EXPECT_EQ(titles(QString()).size(), 9);
  // Matching ignores case and looks beyond the title, since "Звонки" does not itself contain
  // "звук". The comparison also fixes the order of the results.
  EXPECT_EQ(titles(QStringLiteral("ЗВУК")), (QStringList{QStringLiteral("Уведомления и звуки"), QStringLiteral("Звонки")}));
  EXPECT_EQ(titles(QStringLiteral("профиль")), QStringList{QStringLiteral("Профиль")});
  // The query is matched as one phrase, which may run from the title into the section's other
  // text.
  EXPECT_EQ(titles(QStringLiteral("профиль имя")), QStringList{QStringLiteral("Профиль")});
  EXPECT_TRUE(titles(QStringLiteral("нет такого")).isEmpty());
  // The query is not trimmed.
  EXPECT_EQ(titles(QStringLiteral("звонки")), QStringList{QStringLiteral("Звонки")});
  EXPECT_TRUE(titles(QStringLiteral("  звонки")).isEmpty());
  // The second column appears at exactly 680.
  EXPECT_EQ(cardsPerRow(679), 1);
  EXPECT_EQ(cardsPerRow(680), 2);
}
