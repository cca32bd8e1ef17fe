// The chat list pane over 1,000 chats in a 1280 x 800 window on the offscreen platform:
// frame times of a scroll from end to end (target: under 8 ms per frame), and the time from a
// chat's new message to the row painted at the top, split into its phases (the model's change,
// the pane's refresh, the repaint). Frames are timed on the wall clock and by the interface
// thread's CPU time, which the load of other processes does not inflate.
#include <QElapsedTimer>
#include <cstdio>

#include "chat_list_window.h"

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
  if (!signInAlice(a, server)) return 1;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QStringList names = {QStringLiteral("Анна Петрова"), QStringLiteral("Борис"), QStringLiteral("Вера Смирнова"),
                             QStringLiteral("Григорий Ильич"), QStringLiteral("Дарья")};
  for (int i = 0; i < count; ++i) {
    UserPublic peer;
    peer.id = 50000 + i;
    peer.username = QStringLiteral("user%1").arg(i);
    peer.displayName = names[i % names.size()] + QStringLiteral(" %1").arg(i);
    ChatDto chat = directChat(i, peer, count - i, now);
    chat.unread = i % 4 == 0 ? i % 17 : 0;
    a.chats->onChat(chat);
  }

  auto window = std::make_unique<ChatListWindow>(a);
  ChatListPane* pane = window->pane();
  ElementList* list = window->list();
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
  const FrameStats f = frameStats(frames), fc = frameStats(frameCpu);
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
  const FrameStats m = frameStats(moves), mc = frameStats(moveCpu);
  std::printf("a chat moving to the top, shown: median %.3f ms, worst %.3f ms (target < 8 ms); rows laid out in all: %lld\n",
              m.median, m.worst, static_cast<long long>(list->measured()));
  const FrameStats model = frameStats(phases[0]), refresh = frameStats(phases[1]), repaint = frameStats(phases[2]);
  std::printf("  interface thread CPU: median %.3f ms, worst %.3f ms; its phases (median / worst): model %.3f / %.3f ms, "
              "pane refresh %.3f / %.3f ms, repaint %.3f / %.3f ms\n",
              mc.median, mc.worst, model.median, model.worst, refresh.median, refresh.worst, repaint.median, repaint.worst);
  window.reset();
  a.close();
  return 0;
}
