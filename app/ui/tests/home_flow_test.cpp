// The home on two real clients against the test server: Alice's window with the workspace,
// Bob's session sending to her; actions go through the widgets and reach the server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QTemporaryDir>
#include <QContextMenuEvent>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include "providers/providers.h"
#include "app/root_window.h"
#include "app/workspace.h"
#include "chat/chat_feed.h"
#include "chat/chat_view.h"
#include "appearance/appearance.h"
#include "home/chat_list_pane.h"
#include "home/chat_rows.h"
#include "home/menu_drawer.h"
#include "profile/profile_qr.h"
#include "media/qr_scanner.h"
#include "pelk_v2/client_adapters.h"
#include "release_list.h"
#include "server_releases.h"
#include "update/update_model.h"
#include "settings/settings_hub.h"
#include "state/chat_folders_model.h"
#include "theme/theme.h"
#include "widgets/decoration_pictures.h"
#include "widgets/element_list.h"
#include "widgets/interface_surface.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"
#include "widgets/qr_scan.h"
#include "widgets/saved_messages.h"
#include "widgets/update_banner.h"
#include "home_fixture.h"
#include "png_bytes.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::spin;
using pelk::testing::waitUntil;

namespace {

class HomeFlow : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (HasFatalFailure()) return;
    pane()->refreshNow();
  }
  void beforeShot() override { pane()->refreshNow(); }

  ChatListPane* pane() const { return ws->pane(); }
  std::optional<ChatRowData> row(qint64 chat) {
    pane()->refreshNow();
    const ChatRowElement* r = pane()->row(chat);
    return r ? std::optional(r->data()) : std::nullopt;
  }
  bool rowShows(qint64 chat, const std::function<bool(const ChatRowData&)>& pred) {
    return waitUntil([&] {
      const auto r = row(chat);
      return r && pred(*r);
    });
  }
  int requests(const QByteArray& method, const QString& path) const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path() == path;
    return n;
  }
  // Opens the row's context menu and chooses an entry.
  void choose(qint64 chat, const QString& label) {
    ElementList* list = pane()->list();
    const int i = list->indexOf(QStringLiteral("chat.") + QString::number(chat));
    ASSERT_GE(i, 0);
    const QPoint at = list->rectOf(i).center();
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, list->mapToGlobal(at));
    QApplication::sendEvent(list, &e);
    PopupMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (menu = window.findChild<PopupMenu*>()) != nullptr; }));
    const QRect r = menu->rows()->rowRect(label);
    ASSERT_TRUE(r.isValid()) << label.toStdString();
    QTest::mouseClick(menu->rows(), Qt::LeftButton, {}, r.center());
  }
  // A direct chat with a made-up peer that only Alice's models know.
  static ChatDto madeUpChat(qint64 id, qint64 peerId, const QString& username, const QString& name,
                            std::optional<ProfileStyle> style = std::nullopt) {
    ChatDto chat;
    chat.id = id;
    chat.kind = QStringLiteral("direct");
    UserPublic peer;
    peer.id = peerId;
    peer.username = username;
    peer.displayName = name;
    peer.style = std::move(style);
    chat.peer = peer;
    return chat;
  }
  void shot(const QString& name) { HomeFixture::shot(QStringLiteral("home"), name); }
  void shots(const QString& name) { HomeFixture::shots(QStringLiteral("home"), name); }
};

// Bob's message tops Alice's list with its preview, time and count; his typing shows in her row.
TEST_F(HomeFlow, MessagesAndTypingReachTheOtherSidesRow) {
  const qint64 chat = openChatWithBob();
  runTask(b->chats->openThread(chat));
  runTask(b->chats->sendText(chat, QStringLiteral("привет, Алиса")));
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) {
    return r.text == QStringLiteral("привет, Алиса") && r.unread == 1 && !r.stamp.isEmpty();
  }));
  EXPECT_EQ(row(chat)->title, QStringLiteral("bob display"));
  EXPECT_EQ(pane()->list()->indexOf(QStringLiteral("chat.") + QString::number(chat)), 0);
  b->chats->sendTyping(chat);
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return r.text == QStringLiteral("печатает…"); }));
  EXPECT_EQ(row(chat)->second, ChatRowData::Second::typing);
}

// The open chat counts nothing while the program is in front, and counts while it is not;
// back in front, what came meanwhile is on screen and read, and the sender sees it read.
TEST_F(HomeFlow, AVisibleChatCountsOnlyWhileInactive) {
  const qint64 chat = openChatWithBob();
  runTask(b->chats->openThread(chat));
  ws->controller().open(ChatPage{chat}, true);
  EXPECT_EQ(a->chats->visibleChatId(), chat);
  runTask(b->chats->sendText(chat, QStringLiteral("видно")));
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return r.text == QStringLiteral("видно"); }));
  // The open chat's page is the conversation, and Bob's message reaches its feed.
  auto* view = ws->findChild<ChatView*>();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->chatId(), chat);
  EXPECT_TRUE(waitUntil([&] {
    ChatFeed& feed = view->feed();
    for (int i = 0; i < feed.groupCount(); ++i) {
      const auto& m = feed.group(i).front();
      if (m->content && m->content->text() == QStringLiteral("видно")) return true;
    }
    return false;
  }));
  shots(QStringLiteral("chat_open"));
  EXPECT_EQ(row(chat)->unread, 0);
  EXPECT_TRUE(row(chat)->active);
  ws->setApplicationState(Qt::ApplicationInactive);
  EXPECT_FALSE(a->chats->visibleChatId().has_value());
  runTask(b->chats->sendText(chat, QStringLiteral("в фоне")));
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return r.text == QStringLiteral("в фоне") && r.unread == 1; }));
  ws->setApplicationState(Qt::ApplicationActive);
  EXPECT_EQ(a->chats->visibleChatId(), chat);
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return r.text == QStringLiteral("в фоне") && r.unread == 0; }));
  const qint64 background = b->chats->thread(chat).messages.back()->id;
  EXPECT_TRUE(waitUntil([&] { return b->chats->byId(chat)->peerLastReadId == background; }));
  shots(QStringLiteral("chat_read_on_return"));
}

// Pin, mute, read and delete from the row's menu and swipe reach the server and the row.
TEST_F(HomeFlow, RowActionsReachTheServer) {
  const qint64 chat = openChatWithBob();
  runTask(b->chats->openThread(chat));
  runTask(b->chats->sendText(chat, QStringLiteral("раз")));
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return r.unread == 1; }));

  // A leftward swipe pins (the default), a rightward one reads.
  ElementList* list = pane()->list();
  const int i = list->indexOf(QStringLiteral("chat.") + QString::number(chat));
  list->swipeStart(i);
  list->swipeMove(-0.3 * list->width());
  list->swipeEnd();
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return r.pinned; }));
  EXPECT_TRUE(waitUntil([&] { return list->shift() == 0; }));
  list->swipeStart(i);
  list->swipeMove(0.2 * list->width());  // short of the threshold: nothing happens
  list->swipeEnd();
  EXPECT_TRUE(waitUntil([&] { return list->shift() == 0; }));
  EXPECT_EQ(row(chat)->unread, 1);
  list->swipeStart(i);
  list->swipeMove(0.3 * list->width());
  list->swipeEnd();
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return r.unread == 0; }));
  EXPECT_TRUE(waitUntil([&] { return requests("POST", QStringLiteral("/api/chats/%1/read").arg(chat)) >= 1; }));
  EXPECT_TRUE(waitUntil([&] { return list->shift() == 0; }));
  // Without unread messages the rightward swipe is gone.
  EXPECT_FALSE(list->swipeSides(i).right);
  EXPECT_TRUE(list->swipeSides(i).left);

  // Mute without end from the menu, then unmute; the server keeps it far in the future.
  choose(chat, QStringLiteral("Без звука"));
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return r.muted; }));
  EXPECT_EQ(a->chats->byId(chat)->mutedUntil, testserver::Chats::kMutedForever);
  choose(chat, QStringLiteral("Включить звук"));
  ASSERT_TRUE(rowShows(chat, [](const ChatRowData& r) { return !r.muted; }));
  EXPECT_EQ(requests("POST", QStringLiteral("/api/chats/%1/mute").arg(chat)), 2);

  shots(QStringLiteral("wide"));

  // Delete the open chat from its row: the dialog, then the server, then the page beside the
  // list returns to the home.
  ws->controller().open(ChatPage{chat}, true);
  ASSERT_TRUE(waitUntil([&] { return ws->findChild<ChatView*>() != nullptr; }));
  choose(chat, QStringLiteral("Удалить чат"));
  QWidget* confirm = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (confirm = window.findChild<QWidget*>(QStringLiteral("dialog.yes"))) != nullptr; }));
  shot(QStringLiteral("delete_dialog"));
  QTest::mouseClick(static_cast<QAbstractButton*>(confirm), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !a->chats->byId(chat).has_value(); }));
  EXPECT_EQ(requests("DELETE", QStringLiteral("/api/chats/%1").arg(chat)), 1);
  EXPECT_TRUE(waitUntil([&] { return !ws->controller().openChatId().has_value(); }));
  ASSERT_TRUE(waitUntil([&] {
    pane()->refreshNow();
    return window.findChild<QWidget*>(QStringLiteral("home.emptyChats"))->isVisible();
  }));
  shot(QStringLiteral("empty_chats"));
}

// A touch held on a row opens its menu; lifting the finger then opens no chat.
TEST_F(HomeFlow, ATouchHeldOnARowOpensItsMenu) {
  const qint64 chat = openChatWithBob();
  pane()->refreshNow();
  ElementList* list = pane()->list();
  const int i = list->indexOf(QStringLiteral("chat.") + QString::number(chat));
  ASSERT_GE(i, 0);
  const QPoint at = list->rectOf(i).center();
  static QPointingDevice* touch = QTest::createTouchDevice();
  {
    ScopedClock scoped(clock);
    QTest::touchEvent(list, touch).press(0, at);
    clock.advance(ElementList::kLongPressMs - 1);
    spin(20);
    EXPECT_EQ(window.findChild<PopupMenu*>(), nullptr);
    clock.advance(1);
    PopupMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (menu = window.findChild<PopupMenu*>()) != nullptr; }));
    EXPECT_TRUE(menu->rows()->rowRect(QStringLiteral("Удалить чат")).isValid());
    QTest::touchEvent(list, touch).release(0, at);
    spin(20);
  }
  EXPECT_EQ(window.findChild<ChatView*>(), nullptr);

  // A quick tap opens the chat.
  window.findChild<PopupMenu*>()->close();
  ASSERT_TRUE(waitUntil([&] { return window.findChild<PopupMenu*>() == nullptr; }));
  QTest::touchEvent(list, touch).press(0, at);
  QTest::touchEvent(list, touch).release(0, at);
  EXPECT_TRUE(waitUntil([&] { return window.findChild<ChatView*>() != nullptr; }));
}

// "Мой QR-код": a dialog from the new-chat sheet, a page from the hub; the card's code reads back
// as the profile link, which is copied and saved as a picture.
TEST_F(HomeFlow, MyQrCodeCarriesTheProfileLink) {
  QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("home.newChat")), Qt::LeftButton);
  BottomSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = window.findChild<BottomSheet*>()) != nullptr; }));
  QTest::mouseClick(sheet->rows(), Qt::LeftButton, {}, sheet->rows()->rowRect(QStringLiteral("Мой QR-код")).center());
  ProfileQrView* view = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (view = window.findChild<ProfileQrView*>()) && view->isVisible(); }));
  EXPECT_TRUE(window.findChild<PelkDialog*>());
  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("qr.title"))->text(), QStringLiteral("Мой QR-код"));
  const QString link = profileLink(a->client->server(), QStringLiteral("alice"));
  EXPECT_TRUE(link.endsWith(QStringLiteral("/u/alice")));
  EXPECT_EQ(view->link(), link);
  ASSERT_TRUE(waitUntil([&] { return !view->cardPng().isEmpty(); }));
  const QList<QrCode> codes = decodeQrCodes(QImage::fromData(view->cardPng(), "PNG"));
  ASSERT_EQ(codes.size(), 1);
  EXPECT_EQ(codes[0].text, link);

  QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("qr.copy")), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), link);
  QTemporaryDir dir;
  QString asked;
  auto keep = ProfileQrView::chooseSavePath();
  ProfileQrView::chooseSavePath() = [&](QWidget*, const QString& name) {
    asked = name;
    return dir.filePath(name);
  };
  QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("qr.save")), Qt::LeftButton);
  EXPECT_EQ(asked, QStringLiteral("Pelk-alice.png"));
  const QImage saved(dir.filePath(asked));
  EXPECT_EQ(saved.size(), view->findChild<QWidget*>(QStringLiteral("qr.card"))->size() * 3);
  // A file that cannot be written is a failed save, not a failed picture.
  ProfileQrView::chooseSavePath() = [&](QWidget*, const QString& name) { return dir.filePath("missing/" + name); };
  QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("qr.save")), Qt::LeftButton);
  ProfileQrView::chooseSavePath() = keep;
  const QString shown = bars().join(QLatin1Char('\n'));
  EXPECT_TRUE(shown.contains(QStringLiteral("Не удалось сохранить: "))) << shown.toStdString();
  EXPECT_FALSE(shown.contains(QStringLiteral("Картинка не сохранилась"))) << shown.toStdString();
  // At 1280 × 800 the card, the hint and both buttons show without scrolling.
  EXPECT_EQ(window.size(), QSize(1280, 800));
  EXPECT_FALSE(view->findChild<QScrollArea*>()->verticalScrollBar()->isVisible());
  shots(QStringLiteral("my_qr"));
  QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("qr.leave")), Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return window.findChild<ProfileQrView*>() == nullptr; }));

  // From the hub it is a page of the home stack with a back arrow.
  ws->runTab(2);
  QPushButton* qr = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (qr = window.findChild<QPushButton*>(QStringLiteral("settings.qr"))) && qr->isVisible(); }));
  QTest::mouseClick(qr, Qt::LeftButton);
  EXPECT_EQ(ws->controller().top(), HomePage(ProfileQrPage{a->id()}));
  ASSERT_TRUE(waitUntil([&] { return (view = window.findChild<ProfileQrView*>()) && view->isVisible(); }));
  EXPECT_EQ(window.findChild<PelkDialog*>(), nullptr);
  EXPECT_EQ(view->findChild<QPushButton*>(QStringLiteral("qr.leave"))->toolTip(), QStringLiteral("Назад"));
  QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("qr.leave")), Qt::LeftButton);
  EXPECT_NE(ws->controller().top(), HomePage(ProfileQrPage{a->id()}));
}

// "Сканировать QR-код": a code that is no link is passed over; the profile link beside it opens
// that profile.
TEST_F(HomeFlow, AScannedProfileLinkOpensTheProfile) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("codes.png"));
  QImage codes(640, 320, QImage::Format_RGB32);
  codes.fill(Qt::white);
  {
    QPainter p(&codes);
    p.drawImage(QRect(20, 20, 280, 280), encodeQrCode(QStringLiteral("https://elsewhere.example/about")));
    p.drawImage(QRect(340, 20, 280, 280), encodeQrCode(profileLink(a->client->server(), QStringLiteral("alice"))));
  }
  ASSERT_TRUE(codes.save(file));
  QrScanPage::scannerFactory = [file] { return std::make_unique<PictureQrScanner>(file); };
  QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("home.newChat")), Qt::LeftButton);
  BottomSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = window.findChild<BottomSheet*>()) != nullptr; }));
  shots(QStringLiteral("new_chat_sheet"));
  QTest::mouseClick(sheet->rows(), Qt::LeftButton, {}, sheet->rows()->rowRect(QStringLiteral("Сканировать QR-код")).center());
  const bool opened = waitUntil([&] { return ws->controller().top() == HomePage(ProfilePage{a->id()}); });
  QrScanPage::scannerFactory = nullptr;
  EXPECT_TRUE(opened);
  EXPECT_TRUE(waitUntil([&] { return window.findChild<QrScanPage*>() == nullptr; }));
}

TEST_F(HomeFlow, AnEleventhPinIsRefused) {
  const qint64 chat = openChatWithBob();
  for (qint64 id = 9000; id < 9010; ++id) runTask(folders(*a).togglePin(id));
  pane()->refreshNow();
  runTask(chatAction(ws, *a->chats->byId(chat), SwipeAction::pin));
  EXPECT_FALSE(folders(*a).isPinned(chat));
  EXPECT_TRUE(bars().contains(QStringLiteral("Закрепить можно до 10 чатов — сначала открепите какой-нибудь")));
}

// "В папку": a checkbox puts the chat into a folder; "Новая папка" opens the editor.
TEST_F(HomeFlow, FolderDialog) {
  const qint64 chat = openChatWithBob();
  ChatFolder work;
  work.id = QStringLiteral("f1");
  work.name = QStringLiteral("Работа");
  runTask(folders(*a).saveFolder(work));
  pane()->refreshNow();
  choose(chat, QStringLiteral("В папку…"));
  QCheckBox* box = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (box = window.findChild<QCheckBox*>(QStringLiteral("home.folder.f1"))) != nullptr; }));
  shot(QStringLiteral("folder_dialog"));
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  ASSERT_TRUE(waitUntil([&] { return folders(*a).folder(QStringLiteral("f1"))->chats.contains(chat); }));
  // The other device sees the folder change through the sealed blob.
  runTask(folders(*b).load());
  QTest::mouseClick(window.findChild<QAbstractButton*>(QStringLiteral("home.newFolder")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return ws->controller().top() == HomePage(FolderEditPage{std::nullopt, chat}); }));
  // The folder tab shows, and selecting it filters the list.
  pane()->refreshNow();
  const auto& tabs = pane()->folderTabsStrip()->tabs();
  ASSERT_EQ(tabs.size(), 4u);
  EXPECT_EQ(tabs[3].label, QStringLiteral("Работа"));
  pane()->selectFolder(QStringLiteral("f1"));
  EXPECT_EQ(pane()->list()->count(), 1);
  pane()->selectFolder(QStringLiteral(":groups"));
  EXPECT_EQ(pane()->list()->count(), 0);
  EXPECT_TRUE(window.findChild<QWidget*>(QStringLiteral("home.emptyTab"))->isVisible());
  // A deleted folder's key highlights "Все" and lists everything.
  pane()->selectFolder(QStringLiteral("gone"));
  EXPECT_FALSE(pane()->folderTabsStrip()->highlighted().has_value());
  EXPECT_EQ(pane()->list()->count(), 1);
}

// ab then abc within 300 ms asks the server once, for abc; a person without a chat opens
// their profile, oneself is never listed.
TEST_F(HomeFlow, SearchAsksTheServerOnceAfterThePause) {
  test::Profile pc;
  auto carol = signUp(pc, QStringLiteral("abcarol"));
  {
    ScopedClock scoped(clock);
    QLineEdit* field = pane()->searchEdit();
    const int before = requests("GET", QStringLiteral("/api/users/search"));
    QTest::keyClicks(field, QStringLiteral("ab"));
    clock.advance(200);
    QTest::keyClicks(field, QStringLiteral("c"));
    EXPECT_TRUE(pane()->searching());
    clock.advance(299);
    EXPECT_EQ(requests("GET", QStringLiteral("/api/users/search")), before);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return !pane()->searching(); }));
    EXPECT_EQ(requests("GET", QStringLiteral("/api/users/search")), before + 1);
    EXPECT_EQ(server.requests().back().query.queryItemValue(QStringLiteral("q")), QStringLiteral("abc"));
  }
  ElementList* results = pane()->results();
  const int found = results->indexOf(QStringLiteral("found.user.") + QString::number(carol->id()));
  ASSERT_GE(found, 0);
  shot(QStringLiteral("search"));
  QTest::mouseClick(results, Qt::LeftButton, {}, results->rectOf(found).center());
  EXPECT_EQ(ws->controller().top(), HomePage(ProfilePage{carol->id()}));
  EXPECT_TRUE(pane()->searchEdit()->text().isEmpty());

  // One letter: no server search, the hint in the people section.
  QTest::keyClicks(pane()->searchEdit(), QStringLiteral("@a"));
  pane()->refreshNow();
  EXPECT_GE(results->indexOf(QStringLiteral("note.Введите хотя бы две буквы @имени")), 0);
  // Own name: not among the people found.
  pane()->searchEdit()->clear();
  QTest::keyClicks(pane()->searchEdit(), QStringLiteral("alice"));
  ASSERT_TRUE(waitUntil([&] { return !pane()->searching(); }, 5000));
  pane()->refreshNow();
  EXPECT_LT(results->indexOf(QStringLiteral("found.user.") + QString::number(a->id())), 0);
  EXPECT_GE(results->indexOf(QStringLiteral("note.Никого не нашлось")), 0);
  carol->close();
}

// The first open creates the chat once; the second opens it without a request.
TEST_F(HomeFlow, SavedMessagesAreCreatedOnce) {
  const int before = requests("POST", QStringLiteral("/api/chats/direct"));
  runTask(openSavedMessages(ws));
  const auto first = ws->controller().openChatId();
  ASSERT_TRUE(first);
  EXPECT_EQ(requests("POST", QStringLiteral("/api/chats/direct")), before + 1);
  EXPECT_TRUE(isSavedMessages(a->chats->byId(*first), a->id()));
  ws->controller().home();
  runTask(openSavedMessages(ws));
  EXPECT_EQ(ws->controller().openChatId(), first);
  EXPECT_EQ(requests("POST", QStringLiteral("/api/chats/direct")), before + 1);
  // The saved chat: no mute swipe, no tick, titled "Избранное".
  ws->controller().home();
  ASSERT_TRUE(rowShows(*first, [](const ChatRowData& r) { return r.saved && r.title == QStringLiteral("Избранное"); }));
}

// Before the profile is known both openers fail with their own texts and stay put.
TEST_F(HomeFlow, SavedMessagesBeforeTheProfile) {
  a->client->setMe(std::nullopt);
  runTask(openSavedMessages(ws));
  EXPECT_TRUE(bars().contains(QStringLiteral("Не удалось открыть Избранное. Попробуйте ещё раз.")));
  runTask(openSavedMessagesWith(a->chats, &ws->controller(), ws));
  EXPECT_TRUE(bars().contains(QStringLiteral("Избранное пока не открылось — попробуйте ещё раз")));
  EXPECT_FALSE(ws->controller().top().has_value());
}

// The wide layout follows the width and the stored list width; the splitter stores whole
// pixels and a double click resets it; settings hide the list.
TEST_F(HomeFlow, WideAndNarrowLayout) {
  Appearance* look = providers.appearance();
  ASSERT_TRUE(look);
  look->setListWidth(480);
  ws->setLayoutWidth(900);
  EXPECT_TRUE(ws->wide());
  EXPECT_EQ(pane()->width(), 429);
  ws->setLayoutWidth(std::nullopt);
  EXPECT_EQ(pane()->width(), 480);
  ws->setLayoutWidth(899.9);
  EXPECT_FALSE(ws->wide());
  EXPECT_FALSE(ws->rail()->isVisible());
  EXPECT_TRUE(ws->bottomTabs()->isVisible());
  ws->setLayoutWidth(std::nullopt);

  look->setListWidth(std::nullopt);
  ListSplitter* split = ws->splitter();
  const QPoint mid(2, split->height() / 2);
  const int x0 = split->mapToParent(mid).x();
  // Moves to x0 + dx in the workspace, wherever the strip stands now.
  auto dragTo = [&](int dx) {
    const QPointF local = split->mapFromParent(QPointF(x0 + dx, mid.y()));
    QMouseEvent move(QEvent::MouseMove, local, split->mapToGlobal(local), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(split, &move);
  };
  QTest::mousePress(split, Qt::LeftButton, {}, mid);
  dragTo(400);
  EXPECT_EQ(pane()->width(), 480);
  dragTo(51);
  EXPECT_EQ(pane()->width(), 381);
  QTest::mouseRelease(split, Qt::LeftButton, {}, split->mapFromParent(QPoint(x0 + 51, mid.y())));
  EXPECT_EQ(look->listWidth(), 381);
  QTest::mouseDClick(split, Qt::LeftButton, {}, mid);
  EXPECT_FALSE(look->listWidth().has_value());
  EXPECT_EQ(pane()->width(), 330);

  ws->runTab(2);
  EXPECT_FALSE(pane()->isVisible());
  EXPECT_FALSE(split->isVisible());
  EXPECT_TRUE(ws->rail()->isVisible());
  auto* hub = window.findChild<PelkSettingsPage*>();
  ASSERT_TRUE(hub);
  shots(QStringLiteral("hub"));
  // Every card lies whole inside the cards' area, right column included.
  for (QWidget* card : hub->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^settings\\.card\\.")))) {
    if (card->isVisible()) {
      EXPECT_LE(card->geometry().right(), card->parentWidget()->rect().right()) << card->objectName().toStdString();
    }
  }
  hub->search()->setText(QStringLiteral("ЗВУК"));
  EXPECT_EQ(hub->cardTitles(), (QStringList{QStringLiteral("Уведомления и звуки"), QStringLiteral("Звонки")}));
  EXPECT_FALSE(hub->foldersRowShown());
  hub->search()->clear();

  // Narrow: the hub is a tab page, a chat is not (its page has a back arrow); the tabs can be turned off.
  window.resize(600, 800);
  QApplication::processEvents();
  EXPECT_FALSE(ws->wide());
  EXPECT_TRUE(ws->bottomTabs()->isVisible());
  ws->controller().open(ChatPage{42}, true);
  EXPECT_FALSE(ws->bottomTabs()->isVisible());
  QWidget* back = nullptr;
  EXPECT_TRUE(waitUntil([&] {
    back = window.findChild<QWidget*>(QStringLiteral("chat.back"));
    return back && back->isVisible();
  }));
  ws->controller().home();
  EXPECT_TRUE(pane()->isVisible());
  shot(QStringLiteral("narrow_tabs"));
  look->setBottomTabs(false);
  EXPECT_FALSE(ws->bottomTabs()->isVisible());
}

// The list's update strip: the server announces a version, the signed list offers it, the
// strip shows it with its notes and action, only without a search; a download that fails shows
// its error; hiding it holds for that version while the boxed form still wants it.
TEST_F(HomeFlow, UpdateBannerForAnAnnouncedVersion) {
  auto* banner = pane()->findChild<UpdateBanner*>();
  ASSERT_TRUE(banner);
  EXPECT_FALSE(banner->isVisible());
  const pelk::testing::ReleaseList list{.version = QStringLiteral("2.1.0"),
                                        .title = QStringLiteral("Быстрее и тише"),
                                        .notes = QStringLiteral("Исправления\n- Быстрее\nзагрузка\n\n- Новые темы"),
                                        .package = "package",
                                        .file = QStringLiteral("pelk-2.1.0.zip"),
                                        .size = 62914560};
  for (auto& [name, bytes] : list.files(releaseKey)) server.area<testserver::ReleasesArea>().files[name] = bytes;
  testserver::announceRelease(server, QStringLiteral("2.1.0"));
  ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }));
  const auto label = [&](const char* name) { return banner->findChild<QLabel*>(QLatin1String(name))->text(); };
  EXPECT_EQ(label("update.title"), QStringLiteral("Вышла версия 2.1.0"));
  EXPECT_EQ(label("update.status"), QStringLiteral("Быстрее и тише"));
  auto* action = banner->findChild<QPushButton*>(QStringLiteral("update.action"));
  ASSERT_TRUE(action);
  EXPECT_EQ(action->text(), QStringLiteral("Обновить"));
  EXPECT_TRUE(banner->findChild<QPushButton*>(QStringLiteral("update.dismiss"))->isVisible());
  shots(QStringLiteral("update_banner"));

  QTest::keyClicks(pane()->searchEdit(), QStringLiteral("bo"));
  ASSERT_TRUE(waitUntil([&] { return !banner->isVisible(); }));
  pane()->searchEdit()->clear();
  ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }));

  // The notes: a paragraph, then the bullets with their continuation lines.
  QTest::mouseClick(banner->findChild<QPushButton*>(QStringLiteral("update.notes")), Qt::LeftButton);
  QWidget* notes = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (notes = window.findChild<QWidget*>(QStringLiteral("update.notesDialog"))) != nullptr; }));
  QStringList items;
  for (QLabel* l : notes->findChildren<QLabel*>(QStringLiteral("update.noteItem"))) items << l->text();
  EXPECT_EQ(items, (QStringList{QStringLiteral("Исправления"), QStringLiteral("Быстрее загрузка"), QStringLiteral("Новые темы")}));
  shots(QStringLiteral("update_notes"));
  QTest::mouseClick(notes->findChild<QPushButton*>(QStringLiteral("dialog.close")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !window.findChild<QWidget*>(QStringLiteral("update.notesDialog")); }));

  // The package is smaller than the list says: the strip shows why, in the error colour.
  QTest::mouseClick(banner->findChild<QPushButton*>(QStringLiteral("update.action")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return updates->stage() == UpdateStage::failed; }));
  ASSERT_TRUE(waitUntil([&] {
    return label("update.status") ==
           QStringLiteral("Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё раз");
  }));
  ASSERT_TRUE(waitUntil([&] {
    auto* b = banner->findChild<QPushButton*>(QStringLiteral("update.action"));
    return b && b->text() == QStringLiteral("Повторить");
  }));
  shots(QStringLiteral("update_banner_failed"));

  // Hidden until the next version; the sign-in screen's form still wants it.
  runTask(updates->check(true));
  ASSERT_EQ(updates->stage(), UpdateStage::available);
  ASSERT_TRUE(waitUntil([&] { return banner->findChild<QPushButton*>(QStringLiteral("update.dismiss"))->isVisible(); }));
  QTest::mouseClick(banner->findChild<QPushButton*>(QStringLiteral("update.dismiss")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !banner->isVisible(); }));
  UpdateBanner boxed(true);
  boxed.setModel(updates.get());
  EXPECT_TRUE(boxed.wanted());
}

TEST_F(HomeFlow, DrawerShowsTheProfileAndSwitchesTheNight) {
  QTest::mouseClick(window.findChild<QAbstractButton*>(QStringLiteral("home.menu")), Qt::LeftButton);
  MenuDrawer* drawer = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (drawer = window.findChild<MenuDrawer*>()) != nullptr; }));
  EXPECT_EQ(drawer->nameText(), QStringLiteral("alice display"));
  EXPECT_EQ(drawer->userText(), QStringLiteral("@alice"));
  EXPECT_TRUE(drawer->avatarShown());
  shot(QStringLiteral("drawer"));
  // The switch writes dark, then light, never the system mode.
  QTest::mouseClick(window.findChild<QCheckBox*>(QStringLiteral("drawer.night")), Qt::LeftButton);
  EXPECT_EQ(a->client->themeMode(), ThemeMode::dark);
  // The root wears the chosen theme (this window has no root: the test puts it on).
  Theme::current().apply(PelkTheme::dark(), false);
  EXPECT_TRUE(drawer->nightOn());
  QTest::mouseClick(window.findChild<QCheckBox*>(QStringLiteral("drawer.night")), Qt::LeftButton);
  EXPECT_EQ(a->client->themeMode(), ThemeMode::light);
  // An entry closes the drawer, then opens its page as the root page.
  QTest::mouseClick(window.findChild<QAbstractButton*>(QStringLiteral("drawer.folders")), Qt::LeftButton);
  EXPECT_EQ(ws->controller().top(), HomePage(FoldersPage{}));
  EXPECT_TRUE(waitUntil([&] { return window.findChild<MenuDrawer*>() == nullptr; }));
}

}  // namespace

namespace {

// Three animated avatars play at once; a fourth visible one starts once one of them scrolls
// out of the list.
TEST_F(HomeFlow, AFourthAnimatedAvatarPlaysOnceOneScrollsOut) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  for (int i = 0; i < 20; ++i) {
    ChatDto chat = madeUpChat(700000 + i, 800000 + i, QStringLiteral("anim%1").arg(i), QStringLiteral("Аним %1").arg(i));
    UserPublic& peer = *chat.peer;
    if (i < 4) peer.avatarAnim = QStringLiteral("anim-%1").arg(i);
    MessageDto last;
    last.id = 100 - i;
    last.chatId = chat.id;
    last.senderId = peer.id;
    last.createdAt = now - i * 1000;
    chat.lastMessage = last;
    a->chats->onChat(chat);
  }
  pane()->refreshNow();
  pane()->syncMotionNow();
  AvatarMotion& motion = AvatarMotion::instance();
  auto owner = [](int i) { return QStringLiteral("home.row.%1").arg(700000 + i); };
  EXPECT_EQ(motion.taken(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(motion.holds(owner(i))) << i;
  EXPECT_FALSE(motion.holds(owner(3)));
  ElementList* list = pane()->list();
  ASSERT_EQ(list->indexOf(owner(0).replace(QStringLiteral("home.row."), QStringLiteral("chat."))), 0);
  // Row 0's avatar keeps exactly half its height: it still plays.
  const QRectF box = ChatRowElement::avatarBox(list->rectOf(0), false);
  list->scrollTo(int(box.top() + box.height() / 2));
  pane()->syncMotionNow();
  EXPECT_TRUE(motion.holds(owner(0)));
  list->scrollTo(int(box.top() + box.height() / 2) + 1);
  ASSERT_TRUE(waitUntil([&] { return motion.holds(owner(3)); }));
  EXPECT_FALSE(motion.holds(owner(0)));
  EXPECT_EQ(motion.taken(), 3);
  // With the preference off nothing plays.
  runTask(a->prefs->setAutoplayCircles(false));
  pane()->syncMotionNow();
  EXPECT_EQ(motion.taken(), 0);
}

}  // namespace

namespace {

// The chat list's rows and the search's results draw the peer's own layers around the avatar,
// still, as every face is drawn.
TEST_F(HomeFlow, ListAndSearchRowsDrawThePeersLayers) {
  const QString file = runTask(a->media->uploadPublic(test::pngOf(QColor(0, 200, 0), 60)));
  ProfileStyle style;
  ProfileLayer layer;
  layer.file = file;
  layer.x = 0.5;
  layer.y = -0.5;
  layer.scale = 0.4;
  style.layers = {layer};
  a->chats->onChat(madeUpChat(710000, 810000, QStringLiteral("layered"), QStringLiteral("Слои"), style));
  pane()->refreshNow();
  ASSERT_TRUE(waitUntil([&] {
    const auto* entry = DecorationPictures::instance().get(a->client.get(), a->media.get(), file);
    return entry && entry->done;
  }));
  ASSERT_FALSE(DecorationPictures::instance().get(a->client.get(), a->media.get(), file)->failed);

  // The colour at the layer's centre, half a side right of and above the avatar's centre.
  const auto layerColour = [](ElementList* list, QRectF box) {
    const QImage shot = list->grab().toImage();
    const double k = double(shot.width()) / list->width();
    const QPointF at = box.center() + QPointF(0.5 * box.width(), -0.5 * box.width());
    return shot.pixelColor((at * k).toPoint());
  };
  ElementList* list = pane()->list();
  const int row = list->indexOf(QStringLiteral("chat.710000"));
  ASSERT_GE(row, 0);
  EXPECT_TRUE(waitUntil([&] {
    return layerColour(list, ChatRowElement::avatarBox(list->rectOf(row), false)) == QColor(0, 200, 0);
  })) << layerColour(list, ChatRowElement::avatarBox(list->rectOf(row), false)).name().toStdString();

  QTest::keyClicks(pane()->searchEdit(), QStringLiteral("layered"));
  ElementList* results = pane()->results();
  int found = -1;
  ASSERT_TRUE(waitUntil([&] { return (found = results->indexOf(QStringLiteral("found.chat.710000"))) >= 0; }));
  const auto resultBox = [&] {
    const QRect r = results->rectOf(found);
    const double side = Theme::current().pxf(46);
    return QRectF(r.left() + Theme::current().pxf(16), r.top() + (r.height() - side) / 2, side, side);
  };
  EXPECT_TRUE(waitUntil([&] { return layerColour(results, resultBox()) == QColor(0, 200, 0); }))
      << layerColour(results, resultBox()).name().toStdString();
  shots(QStringLiteral("layers_in_search"));
}

// A crown reaching above its row is drawn over the row above: from the row's kept picture,
// in place while the row is hovered, and again when only the row above is repainted (its
// hover came or went).
TEST_F(HomeFlow, ACrownReachesOverTheRowAbove) {
  ProfileStyle crown;
  crown.frame = QStringLiteral("crown");
  crown.colors = {0xFFB300};
  for (int i = 0; i < 3; ++i)
    a->chats->onChat(madeUpChat(720000 + i, 820000 + i, QStringLiteral("crowned%1").arg(i), QStringLiteral("Корона %1").arg(i), crown));
  pane()->refreshNow();
  ElementList* list = pane()->list();
  int row = -1;
  for (int i = 0; i < 3; ++i) row = std::max(row, list->indexOf(QStringLiteral("chat.%1").arg(720000 + i)));
  ASSERT_GE(row, 1);
  const QRect r = list->rectOf(row);
  const QRectF box = ChatRowElement::avatarBox(r, false);
  const double reach = AvatarPainter::reach(crown, box.width()).top();
  ASSERT_GT(reach, box.top() - r.top());
  // Pixels of the crown above the row's top edge, over the row above.
  const auto above = [&](const QImage& shot) {
    const double k = double(shot.width()) / list->width();
    const QColor panel = InterfaceColors::panel();
    int n = 0;
    for (int y = int((box.top() - reach) * k); y < int(r.top() * k); ++y)
      for (int x = int(box.left() * k); x < int(box.right() * k); ++x) {
        const QColor c = shot.pixelColor(x, y);
        n += std::abs(c.red() - panel.red()) + std::abs(c.green() - panel.green()) + std::abs(c.blue() - panel.blue()) > 90;
      }
    return n;
  };
  QImage shot = list->grab().toImage();
  const int kept = above(shot);
  EXPECT_GT(kept, 0);
  // Only the row above drawn again, as its hover asks.
  list->render(&shot, QPoint(), QRegion(list->rectOf(row - 1)));
  EXPECT_EQ(above(shot), kept);
  // The row itself hovered: drawn in place, the same crown.
  QTest::mouseMove(list, r.center());
  QApplication::processEvents();
  EXPECT_NEAR(above(list->grab().toImage()), kept, kept / 4 + 2);
  shots(QStringLiteral("crowns_over_rows"));
}

}  // namespace
