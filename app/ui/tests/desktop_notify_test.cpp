// The desktop shell (tray, tooltip, closing to the tray) on real widgets, and the walk from
// Bob's message to Alice's notification, its click and the chat it opens in her window.
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include "app/desktop_shell.h"
#include "home/chat_list_pane.h"
#include "home/chat_rows.h"
#include "chat/chat_view.h"
#include "home_fixture.h"
#include "platform/pref_store.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(400, 300);
    window.show();
    DesktopShell::init(&window, [this] { return prefs; }, true);
    shell = DesktopShell::instance();
    ASSERT_TRUE(shell);
    QObject::connect(shell, &DesktopShell::quitting, [this] { ++quits; });
  }
  QAction* menuItem(const char* name) const { return shell->tray()->contextMenu()->findChild<QAction*>(name); }

  QTemporaryDir dir;
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  QWidget window;
  DesktopShell* shell = nullptr;
  int quits = 0;
};

TEST_F(Shell, ClosingHidesInTheTrayUntilTheSettingIsOff) {
  EXPECT_FALSE(window.close());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(shell->trayShown());

  runTask(prefs->setCloseToTray(false));
  DesktopShell::show();
  ASSERT_TRUE(window.isVisible());
  EXPECT_TRUE(window.close());
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(shell->trayShown());
}

TEST_F(Shell, ShowRestoresAMinimisedWindow) {
  window.showMinimized();
  ASSERT_TRUE(window.isMinimized());
  DesktopShell::show();
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
  window.hide();
  DesktopShell::show();
  EXPECT_TRUE(window.isVisible());
}

TEST_F(Shell, TrayMenuAndTooltip) {
  const QList<QAction*> items = shell->tray()->contextMenu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), QStringLiteral("Открыть Pelk"));
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_FALSE(items[1]->isEnabled());
  EXPECT_EQ(items[2]->text(), QStringLiteral("Выйти из Pelk"));

  window.hide();
  menuItem("tray.show")->trigger();
  EXPECT_TRUE(window.isVisible());
  window.hide();
  emit shell->tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(window.isVisible());

  const std::vector<std::pair<int, QString>> tips{{-1, QStringLiteral("Pelk")},
                                                  {0, QStringLiteral("Pelk")},
                                                  {7, QStringLiteral("Pelk — непрочитанных: 7")}};
  for (const auto& [n, text] : tips) {
    DesktopShell::setUnread(n);
    EXPECT_EQ(shell->tray()->toolTip(), text) << n;
  }

  // A second start changes nothing; the quit entry ends the program in order.
  QWidget other;
  DesktopShell::init(&other, {}, true);
  EXPECT_EQ(DesktopShell::instance(), shell);
  EXPECT_EQ(qApp->findChildren<QSystemTrayIcon*>().size(), 1);
  menuItem("tray.quit")->trigger();
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(shell->trayShown());
}

// Alice's window is behind others when Bob writes: the notification names him, the title
// counts the message, and its click brings her window forward with the chat open.
class NotifyWalk : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (HasFatalFailure()) return;
    platform = dynamic_cast<FakeNotifyPlatform*>(&notifier->platform());
    ASSERT_TRUE(platform);
    runTask(notifier->start());
  }
  void leave() {
    ws->setApplicationState(Qt::ApplicationInactive);
    notifier->lifecycleChanged(Notifier::Lifecycle::inactive);
  }
  void comeBack() {
    ws->setApplicationState(Qt::ApplicationActive);
    notifier->lifecycleChanged(Notifier::Lifecycle::resumed);
  }

  FakeNotifyPlatform* platform = nullptr;
};

TEST_F(NotifyWalk, BobsMessageNotifiesAliceAndItsClickOpensTheChat) {
  const qint64 chat = openChatWithBob();
  leave();
  runTask(b->chats->sendText(chat, QStringLiteral("ты где?")));
  ASSERT_TRUE(waitUntil([&] { return platform->shown(chat) != nullptr; }));
  EXPECT_EQ(platform->shown(chat)->title, QStringLiteral("bob display"));
  EXPECT_EQ(platform->shown(chat)->body, QStringLiteral("ты где?"));
  ASSERT_TRUE(waitUntil([&] { return platform->title == QStringLiteral("Pelk (1)"); }));
  EXPECT_FALSE(ws->findChild<ChatView*>());

  ASSERT_TRUE(platform->tap(chat));
  ChatView* view = page<ChatView>();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->chatId(), chat);
  comeBack();
  // Back in front with the chat on screen: it is read, and nothing is left counted.
  ASSERT_TRUE(waitUntil([&] { return platform->title == QStringLiteral("Pelk"); }));
  EXPECT_EQ(notifier->unread(), 0);

  // A message of the open chat in front neither notifies nor counts.
  runTask(b->chats->sendText(chat, QStringLiteral("тут")));
  ASSERT_TRUE(waitUntil([&] {
    const auto& m = a->chats->thread(chat).messages;
    return !m.empty() && m.back()->content && m.back()->content->text() == QStringLiteral("тут");
  }));
  pelk::testing::spin(50);
  EXPECT_EQ(platform->toasts.size(), 1u);
  EXPECT_EQ(notifier->unread(), 0);
}

// Alice is on the chat list when Bob writes twice and deletes the second message for everyone:
// her chat's row and her window title count one at once, without the list being asked again.
TEST_F(NotifyWalk, DeletingAnUnreadMessageLowersTheRowAndTheTitleAtOnce) {
  const qint64 chat = openChatWithBob();
  runTask(b->chats->openThread(chat));
  runTask(b->chats->sendText(chat, QStringLiteral("первое")));
  runTask(b->chats->sendText(chat, QStringLiteral("второе")));
  auto rowUnread = [&] {
    ws->pane()->refreshNow();
    const ChatRowElement* row = ws->pane()->row(chat);
    return row ? row->data().unread : -1;
  };
  ASSERT_TRUE(waitUntil([&] { return rowUnread() == 2 && platform->title == QStringLiteral("Pelk (2)"); }));
  auto listLoads = [&] {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "GET" && r.path() == QStringLiteral("/api/chats");
    return n;
  };
  const int loads = listLoads();

  runTask(b->chats->deleteMessage(b->chats->thread(chat).messages.back()));
  ASSERT_TRUE(waitUntil([&] { return rowUnread() == 1 && platform->title == QStringLiteral("Pelk (1)"); }));
  EXPECT_EQ(notifier->unread(), 1);
  EXPECT_EQ(ws->pane()->row(chat)->data().text, QStringLiteral("Сообщение удалено"));
  EXPECT_EQ(listLoads(), loads);
}

}  // namespace
