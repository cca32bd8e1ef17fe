// The chat list pane over 1,000 chats in a 1280 x 800 window on the offscreen platform:
// frame times of a scroll from end to end (target: under 8 ms per frame), and the time from a
// chat's new message to the row painted at the top, split into its phases (the model's change,
// the pane's refresh, the repaint). Frames are timed on the wall clock and by the interface
// thread's CPU time, which the load of other processes does not inflate.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "providers/providers.h"
#include "app/root_window.h"
#include "app/workspace.h"
#include "chats_fixture.h"
#include "home/chat_list_pane.h"
#include "pelk_v2/client_adapters.h"
#include "notify/notifier.h"
#include "state/chat_folders_model.h"
#include "widgets/element_list.h"

using namespace pelk;
using namespace pelk::test;

namespace {

double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Stats {
  double median = 0, p99 = 0, worst = 0;
  size_t over = 0;  // over 8 ms
};

Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t over = size_t(v.end() - std::upper_bound(v.begin(), v.end(), 8.0));
  return {v[v.size() / 2], v[std::min(v.size() - 1, size_t(0.99 * double(v.size())))], v.back(), over};
}

}  // namespace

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
  std::vector<double> frames, frameCpu;
  const int step = 96;
  const auto frame = [&](int y) {
    clock.start();
    const double cpu = threadMs();
    list->scrollTo(y);
    list->repaint();
    frames.push_back(double(clock.nsecsElapsed()) / 1e6);
    frameCpu.push_back(threadMs() - cpu);
  };
  for (int round = 0; round < 2; ++round) {
    for (int y = 0; y <= list->maxScroll(); y += step) frame(y);
    for (int y = list->maxScroll(); y >= 0; y -= step) frame(y);
  }
  const Stats f = stats(frames), fc = stats(frameCpu);
  std::printf("scroll over %d chats, %zu frames: median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms "
              "(target: p99 < 8 ms, worst < 12 ms)\n",
              count, frames.size(), f.median, f.p99, f.worst, f.over);
  std::printf("  interface thread CPU: median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms\n", fc.median, fc.p99,
              fc.worst, fc.over);

  // A message in the last chat moves it to the top: model change, pane refresh and repaint.
  std::vector<double> moves, moveCpu, phases[3];
  for (int i = 0; i < 20; ++i) {
    auto chat = *a.chats->byId(100000 + count - 1 - i);
    chat.lastMessage->id = 1000000 + i;
    chat.lastMessage->createdAt = now + 1000 + i;
    clock.start();
    const double cpu = threadMs();
    a.chats->onChat(chat);
    const double changed = threadMs();
    pane->refreshNow();
    const double refreshed = threadMs();
    list->repaint();
    const double painted = threadMs();
    moves.push_back(double(clock.nsecsElapsed()) / 1e6);
    moveCpu.push_back(painted - cpu);
    phases[0].push_back(changed - cpu);
    phases[1].push_back(refreshed - changed);
    phases[2].push_back(painted - refreshed);
    if (list->indexOf(QStringLiteral("chat.") + QString::number(chat.id)) != 0) {
      std::printf("the chat did not move to the top\n");
      return 1;
    }
  }
  const Stats m = stats(moves), mc = stats(moveCpu);
  std::printf("a chat moving to the top, shown: median %.3f ms, worst %.3f ms (target < 8 ms); rows laid out in all: %lld\n",
              m.median, m.worst, static_cast<long long>(list->measured()));
  const Stats model = stats(phases[0]), refresh = stats(phases[1]), repaint = stats(phases[2]);
  std::printf("  interface thread CPU: median %.3f ms, worst %.3f ms; its phases (median / worst): model %.3f / %.3f ms, "
              "pane refresh %.3f / %.3f ms, repaint %.3f / %.3f ms\n",
              mc.median, mc.worst, model.median, model.worst, refresh.median, refresh.worst, repaint.median, repaint.worst);
  window.setPage(new QWidget);
  a.close();
  return 0;
}
