// The chat list pane over 1,000 chats in a 1280 x 800 window on the offscreen platform:
// frame times of a scroll from end to end (target: under 8 ms per frame), and the time from a
// chat's new message to the row painted at the top.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "app/providers.h"
#include "app/root_window.h"
#include "app/workspace.h"
#include "chats_fixture.h"
#include "home/chat_list_pane.h"
#include "pelk_v2/client_adapters.h"
#include "pelk_v2/engines.h"
#include "state/chat_folders_model.h"
#include "widgets/element_list.h"

using namespace pelk;
using namespace pelk::test;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::max(10, atoi(argv[1])) : 1000;
  testserver::TestServer server;
  testserver::registerChatRoutes(server);
  if (!server.start()) return 1;
  Profile profile;
  ChatClient a(profile);
  auto folders = std::make_unique<ChatFoldersModel>(*a.client);
  a.client->setFolders(std::move(folders));
  pelk::testing::runTask(a.client->registerAccount(server.baseUrl().toString(), QStringLiteral("alice"),
                                                   QStringLiteral("Alice"), QStringLiteral("correct horse battery")));
  if (!pelk::testing::waitUntil([&] { return a.chats->loaded(); }, 30000)) return 1;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QStringList names = {QStringLiteral("Анна Петрова"), QStringLiteral("Борис"), QStringLiteral("Вера Смирнова"),
                             QStringLiteral("Григорий Ильич"), QStringLiteral("Дарья")};
  for (int i = 0; i < count; ++i) {
    ChatDto chat;
    chat.id = 100000 + i;
    chat.kind = QStringLiteral("direct");
    UserPublic peer;
    peer.id = 50000 + i;
    peer.username = QStringLiteral("user%1").arg(i);
    peer.displayName = names[i % names.size()] + QStringLiteral(" %1").arg(i);
    chat.peer = peer;
    chat.unread = i % 4 == 0 ? i % 17 : 0;
    MessageDto last;
    last.id = count - i;
    last.chatId = chat.id;
    last.senderId = peer.id;
    last.createdAt = now - qint64(i) * 60000;
    chat.lastMessage = last;
    a.chats->onChat(chat);
  }

  ClientAdapter session;
  session.attach(a.client.get());
  CallManager calls(quietCallDeps());
  Notifier notifier(a.client.get(), calls, NotifierDeps::quiet());
  Providers providers;
  providers.client = &session;
  providers.notifier = &notifier;
  providers.prefs = [&] { return a.prefs; };
  RootWindow window;
  window.setProviders(&providers);
  window.resize(1280, 800);
  window.show();
  auto* ws = new PelkWorkspace;
  window.setPage(ws);
  QApplication::processEvents();
  ChatListPane* pane = ws->pane();
  pane->refreshNow();
  ElementList* list = pane->list();
  if (list->count() != count) {
    std::printf("the list holds %d rows, not %d\n", list->count(), count);
    return 1;
  }

  QElapsedTimer clock;
  std::vector<double> frames;
  const int step = 96;
  for (int round = 0; round < 2; ++round) {
    for (int y = 0; y <= list->maxScroll(); y += step) {
      clock.start();
      list->scrollTo(y);
      list->repaint();
      frames.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    for (int y = list->maxScroll(); y >= 0; y -= step) {
      clock.start();
      list->scrollTo(y);
      list->repaint();
      frames.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
  }
  std::sort(frames.begin(), frames.end());
  std::printf("scroll over %d chats, %zu frames: median %.3f ms, p90 %.3f ms, worst %.3f ms (target < 8 ms)\n", count,
              frames.size(), frames[frames.size() / 2], frames[frames.size() * 9 / 10], frames.back());

  // A message in the last chat moves it to the top: model change, pane refresh and repaint.
  std::vector<double> moves;
  for (int i = 0; i < 20; ++i) {
    auto chat = *a.chats->byId(100000 + count - 1 - i);
    chat.lastMessage->id = 1000000 + i;
    chat.lastMessage->createdAt = now + 1000 + i;
    clock.start();
    a.chats->onChat(chat);
    pane->refreshNow();
    list->repaint();
    moves.push_back(double(clock.nsecsElapsed()) / 1e6);
    if (list->indexOf(QStringLiteral("chat.") + QString::number(chat.id)) != 0) {
      std::printf("the chat did not move to the top\n");
      return 1;
    }
  }
  std::sort(moves.begin(), moves.end());
  std::printf("a chat moving to the top, shown: median %.3f ms, worst %.3f ms; rows laid out in all: %lld\n",
              moves[moves.size() / 2], moves.back(), static_cast<long long>(list->measured()));
  window.setPage(new QWidget);
  a.close();
  return 0;
}
