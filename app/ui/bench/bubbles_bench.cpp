// The painted bubbles over 10,000 mixed messages, offscreen: layout time per element at three
// widths (median and 99th percentile), the same in the 3 ms steps the list lays rows out in
// between frames (each step within the frame), then frames of a 1280 × 800 feed scrolled from the newest
// to the oldest row by wheel steps, with one row vanishing on the way (target: every frame
// under 8 ms). Each frame is timed on the wall clock and by the interface thread's CPU time,
// which the load of other programs does not inflate. "direct" as the second argument draws
// every bubble afresh each frame (no kept pictures), for comparison; "paced" steps at 60 a
// second as a wheel does, the event loop running in between.
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdio>

#include "bench_stats.h"
#include "chat/anchored_list.h"
#include "chat/chat_feed.h"
#include "chat/feed_picture.h"
#include "chat/message_bubble.h"

using namespace pelk;
using namespace pelk::test;

namespace {

const QString kMedia = QStringLiteral(
    R"({"id":"0123456789abcdef0123456789abcdef","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","size":48213,"mime":"image/jpeg","w":1280,"h":960})");

// A paragraph with every kind of run; repeated for the long texts.
const QString kRich = QStringLiteral(
    "**Итоги недели** для @alice и @stranger: __черновик__ готов, ~~старый план~~ отменён, `make check` "
    "проходит. Ссылки: https://example.org/plan?week=12 и [таблица](https://example.org/t). "
    "Пароль от стенда ||секрет 42|| 👍🔥🇷🇺 👨‍👩‍👧‍👦 — обсудим завтра. ");

ChatThread makeThread(int count) {
  ChatThread thread;
  thread.loaded = true;
  thread.hasMore = false;
  const qint64 start = 1'700'000'000'000;
  const Json media = Json::parse(kMedia.toStdString());
  QString longText;
  while (longText.size() < 4000) longText += kRich;
  longText.truncate(4000);
  for (int i = 0; i < count; ++i) {
    const qint64 sender = (i / 3) % 2 == 0 ? 1 : 2;
    const qint64 at = start + qint64(i) * 97'000;
    std::optional<qint64> reply;
    if (i % 9 == 4) reply = i;  // the message before
    std::optional<MessageContent> content;
    switch (i % 20) {
      case 0: content = MessageContent::text(longText, reply); break;
      case 3:
      case 4:
      case 5: {
        // An album of three.
        Json extra = Json::object();
        extra["media"] = media;
        extra["album"] = QStringLiteral("00000000-0000-4000-8000-%1").arg(i / 20, 12, 10, QLatin1Char('0')).toStdString();
        content = MessageContent(QStringLiteral("photo"), i % 20 == 3 ? QStringLiteral("Фото с **выезда**") : QString(),
                                 std::nullopt, extra);
        break;
      }
      case 7: content = MessageContent(QStringLiteral("photo"), QStringLiteral("Одно фото"), reply, Json{{"media", media}}); break;
      case 9: content = MessageContent(QStringLiteral("file"), QString(), std::nullopt, Json{{"media", media}}); break;
      case 11:
        content = MessageContent(QStringLiteral("call"), QString(), std::nullopt,
                                 Json{{"call", {{"video", i % 40 == 11}, {"status", "ended"}, {"dur", 75}}}});
        break;
      case 13: content = MessageContent(QStringLiteral("system"), QStringLiteral("Группа переименована")); break;
      default: content = MessageContent::text(kRich.left(20 + (i * 37) % kRich.size()), reply); break;
    }
    auto m = std::make_shared<ChatMessage>(i + 1, QString(), 1, sender, at, content);
    if (i % 6 == 1) {
      m->reactions.insert(1, MessageReaction{at + 1, QStringLiteral("👍")});
      m->reactions.insert(2, MessageReaction{at + 2, QStringLiteral("\u2764\uFE0F")});
      m->reactions.insert(3, MessageReaction{at + 3, QStringLiteral("👍")});
    }
    thread.messages.push_back(std::move(m));
  }
  return thread;
}

FeedFacts makeFacts(int count, double width) {
  FeedFacts facts;
  facts.myId = 1;
  facts.isGroup = true;
  facts.width = width;
  facts.canSend = true;
  facts.seenUpTo = count;
  facts.isKnownUser = [](const QString& name) { return name == QLatin1String("alice"); };
  facts.onMenu = [](const ChatMessagePtr&, QPoint, bool) {};
  facts.onJump = [](const ChatMessagePtr&) {};
  facts.onReact = [](const ChatMessagePtr&, const QString&) {};
  facts.onCall = [](bool) {};
  facts.onMention = [](const QString&, QPoint) {};
  return facts;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
  const bool direct = argc > 2 && QByteArray(argv[2]) == "direct";
  const bool paced = argc > 2 && QByteArray(argv[2]) == "paced";
  if (direct) FeedPicture::setBudget(0);
  ChatThread thread = makeThread(count);

  std::printf("feed elements: %s, messages: %d\n", qPrintable(FeedElements::current().name), count);
  for (const int width : {360, 720, 1280}) {
    ChatFeed feed;
    feed.rebuild(thread, makeFacts(count, width));
    std::vector<double> times;
    times.reserve(size_t(feed.count()));
    QElapsedTimer clock;
    for (int i = 0; i < feed.count(); ++i) {
      clock.restart();
      feed.element(i)->height(width);
      times.push_back(clock.nsecsElapsed() / 1e6);
    }
    const FrameStats s = frameStats(times);
    std::printf("layout at %4d px: %d rows, median %.3f ms, p99 %.3f ms, worst %.3f ms per element\n", width,
                feed.count(), s.median, s.p99, s.worst);
  }
  for (const int width : {360, 720, 1280}) {
    // As the list lays rows out between frames: steps of 3 ms, then the height.
    ChatFeed feed;
    feed.rebuild(thread, makeFacts(count, width));
    std::vector<double> steps, cpu;
    steps.reserve(size_t(feed.count()));
    QElapsedTimer clock;
    const auto step = [&](const auto& work) {
      clock.restart();
      const double c = threadMs();
      work();
      steps.push_back(clock.nsecsElapsed() / 1e6);
      cpu.push_back(threadMs() - c);
    };
    for (int i = 0; i < feed.count(); ++i) {
      FeedElement* el = feed.element(i);
      for (bool done = false; !done;) step([&] { done = el->measure(width, QDeadlineTimer(3, Qt::PreciseTimer)); });
      step([&] { el->height(width); });
    }
    const FrameStats s = frameStats(steps), c = frameStats(cpu);
    std::printf("layout steps at %4d px: %zu, median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms\n", width,
                steps.size(), s.median, s.p99, s.worst, s.over);
    std::printf("  interface thread CPU: median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms\n", c.median, c.p99,
                c.worst, c.over);
  }

  ChatFeed feed;
  FeedFacts facts = makeFacts(count, 1280);
  feed.rebuild(thread, facts);
  AnchoredList list(&feed, 0);
  list.resize(1280, 800);
  QImage frame(1280, 800, QImage::Format_ARGB32_Premultiplied);
  list.render(&frame);

  std::vector<double> scroll, vanish, scrollCpu, vanishCpu, between;
  QElapsedTimer clock;
  bool vanished = false;
  for (int step = 0; step < 1000000 && list.distanceToOldest(1) > 0; ++step) {
    if (!vanished && step == 200) {
      // A row in view leaves: its frames are counted while its 700 ms play out.
      vanished = true;
      const std::vector<int> rows = list.visibleRows();
      const int row = rows[rows.size() / 2];
      for (const ChatMessagePtr& m : feed.group(feed.groupCount() - 1 - row)) m->vanishing = true;
      feed.rebuild(thread, facts);
      list.reload();
      QElapsedTimer played;
      played.start();
      while (played.elapsed() < 900) {
        QApplication::processEvents();
        clock.restart();
        const double cpu = threadMs();
        list.render(&frame);
        vanish.push_back(clock.nsecsElapsed() / 1e6);
        vanishCpu.push_back(threadMs() - cpu);
      }
    }
    clock.restart();
    const double cpu = threadMs();
    list.scrollBy(120);
    list.render(&frame);
    scroll.push_back(clock.nsecsElapsed() / 1e6);
    scrollCpu.push_back(threadMs() - cpu);
    if (paced && scroll.back() < 16.7) {
      QEventLoop idle;
      QTimer::singleShot(int(16.7 - scroll.back()), &idle, &QEventLoop::quit);
      idle.exec();
    } else {
      // The work between frames (the look-ahead) delays the next frame as much as a slow paint.
      clock.restart();
      QApplication::processEvents();
      between.push_back(clock.nsecsElapsed() / 1e6);
    }
  }
  const FrameStats s = frameStats(scroll), v = frameStats(vanish), sc = frameStats(scrollCpu),
                   vc = frameStats(vanishCpu), b = frameStats(between);
  std::printf("pictures: %s%s\n", direct ? "none (every bubble drawn afresh)" : "kept per still bubble",
              paced ? ", 60 steps a second" : ", steps back to back");
  std::printf("scroll frames at 1280 x 800: %zu, median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms (target every frame < 8 ms)\n",
              scroll.size(), s.median, s.p99, s.worst, s.over);
  std::printf("  interface thread CPU: median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms\n", sc.median, sc.p99, sc.worst, sc.over);
  if (!between.empty())
    std::printf("  event loop between frames (look-ahead): median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms\n", b.median,
                b.p99, b.worst, b.over);
  std::printf("frames while a row vanishes: %zu, median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms (target < 8 ms)\n",
              vanish.size(), v.median, v.p99, v.worst, v.over);
  std::printf("  interface thread CPU: median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu over 8 ms\n", vc.median, vc.p99, vc.worst, vc.over);
  return 0;
}
