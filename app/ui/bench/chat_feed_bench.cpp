// The conversation feed over 10,000 mixed messages, offscreen: time to the first paint of a
// freshly opened feed (target under 100 ms; in a fresh process, then opened again), then the
// feed scrolled from the newest to the oldest row by wheel steps, one painted frame a step
// (target: every frame under 8 ms), the event loop running between frames as it does in the
// program. Frames are timed on the wall clock and by the interface thread's CPU time. The
// second argument picks the elements: "bubbles" (the program's, the default) or "plain".
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>

#include "bench_stats.h"
#include "chat/anchored_list.h"
#include "chat/chat_feed.h"
#include "chat/message_bubble.h"

using namespace pelk;
using pelk::test::threadMs;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
  if (argc > 2 && QByteArray(argv[2]) == "plain") FeedElements::use(FeedElements::plain());

  ChatThread thread;
  thread.loaded = true;
  thread.hasMore = false;
  const qint64 start = 1'700'000'000'000;
  const QString words = QStringLiteral("Привет, как дела? Сегодня обсудим план на неделю и посмотрим, что успели. ");
  for (int i = 0; i < count; ++i) {
    const qint64 sender = (i / 3) % 2 == 0 ? 1 : 2;
    const qint64 at = start + qint64(i) * 97'000;  // a new day every ~890 messages
    std::optional<MessageContent> content;
    if (i % 50 == 0) {
      content = MessageContent(QStringLiteral("system"), QStringLiteral("Группа переименована"));
    } else if (i % 7 == 0 && i > 0) {
      content = MessageContent::text(words.repeated(1 + i % 4), i);  // a reply to the one before
    } else {
      content = MessageContent::text(words.left(10 + (i * 37) % words.size()));
    }
    thread.messages.push_back(std::make_shared<ChatMessage>(i + 1, QString(), 1, sender, at, content));
  }

  FeedFacts facts;
  facts.myId = 1;
  facts.width = 420;
  facts.canSend = true;
  facts.seenUpTo = count;
  facts.onMenu = [](const ChatMessagePtr&, QPoint, bool) {};
  facts.onJump = [](const ChatMessagePtr&) {};

  QImage frame(420, 720, QImage::Format_ARGB32_Premultiplied);
  QElapsedTimer clock;
  // Opening the feed: the first time in a fresh process (fonts and glyphs loaded on the way),
  // then again with new rows, as when a chat opens in the running program.
  double firstPaint = 0, firstPaintCpu = 0, againPaint = 0, againPaintCpu = 0;
  for (int round = 0; round < 2; ++round) {
    clock.restart();
    const double cpu = threadMs();
    ChatFeed opened;
    opened.rebuild(thread, facts);
    AnchoredList shown(&opened, 0);
    shown.resize(420, 720);
    shown.render(&frame);
    (round == 0 ? firstPaint : againPaint) = clock.nsecsElapsed() / 1e6;
    (round == 0 ? firstPaintCpu : againPaintCpu) = threadMs() - cpu;
  }
  ChatFeed feed;
  feed.rebuild(thread, facts);
  AnchoredList list(&feed, 0);
  list.resize(420, 720);
  list.render(&frame);

  std::vector<double> frames, cpu, between;
  std::vector<std::pair<double, int>> slowest;
  for (int step = 0; step < 1000000 && list.distanceToOldest(1) > 0; ++step) {
    // The work between frames (the look-ahead) delays the next frame as much as a slow paint.
    clock.restart();
    QApplication::processEvents();
    between.push_back(clock.nsecsElapsed() / 1e6);
    clock.restart();
    const double started = threadMs();
    list.scrollBy(120);
    list.render(&frame);
    frames.push_back(clock.nsecsElapsed() / 1e6);
    cpu.push_back(threadMs() - started);
    slowest.emplace_back(frames.back(), step);
  }
  // The same way back over rows already measured: what is left is painting alone.
  std::vector<double> back;
  while (list.distanceToNewest(1) > 0) {
    QApplication::processEvents();
    clock.restart();
    list.scrollBy(-120);
    list.render(&frame);
    back.push_back(clock.nsecsElapsed() / 1e6);
  }
  std::sort(slowest.rbegin(), slowest.rend());
  std::printf("slowest frames (ms@step):");
  for (size_t i = 0; i < std::min<size_t>(8, slowest.size()); ++i) std::printf(" %.1f@%d", slowest[i].first, slowest[i].second);
  std::printf("\n");
  std::sort(back.begin(), back.end());
  if (!back.empty())
    std::printf("back over measured rows: %zu frames, median %.3f ms, p99 %.3f ms, worst %.3f ms\n", back.size(),
                back[back.size() / 2], back[std::min(back.size() - 1, size_t(0.99 * back.size()))], back.back());
  std::sort(frames.begin(), frames.end());
  auto pick = [&](double q) { return frames.empty() ? 0 : frames[std::min(frames.size() - 1, size_t(q * frames.size()))]; };
  std::printf("feed elements: %s\n", qPrintable(FeedElements::current().name));
  std::printf("messages: %d, rows: %d\n", count, feed.count());
  std::printf("first paint: %.2f ms, interface thread CPU %.2f ms (target < 100 ms)\n", firstPaint, firstPaintCpu);
  std::printf("first paint opened again (new rows, fonts loaded): %.2f ms, interface thread CPU %.2f ms\n", againPaint,
              againPaintCpu);
  const auto over = [](const std::vector<double>& sorted) { return size_t(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), 8.0)); };
  std::printf("scroll frames: %zu, median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms (target every frame < 8 ms)\n",
              frames.size(), pick(0.5), pick(0.99), frames.empty() ? 0 : frames.back(), over(frames));
  std::sort(cpu.begin(), cpu.end());
  if (!cpu.empty())
    std::printf("  interface thread CPU: median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms\n", cpu[cpu.size() / 2],
                cpu[std::min(cpu.size() - 1, size_t(0.99 * cpu.size()))], cpu.back(), over(cpu));
  std::sort(between.begin(), between.end());
  if (!between.empty())
    std::printf("  event loop between frames (look-ahead): median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms\n",
                between[between.size() / 2], between[std::min(between.size() - 1, size_t(0.99 * between.size()))],
                between.back(), over(between));
  return 0;
}
