// Median time from sendText on one client to the message sitting in the other client's
// thread, through the test server on the loopback interface, over 1,000 messages.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "chats_fixture.h"

using namespace pelk;
using namespace pelk::test;

// Registers two clients with a test server, opens their direct chat on both sides and sends
// messages one at a time, each only after the previous one has arrived. Setup stays outside the
// timing. The receiver's changed signal stamps the arrival, and start and arrival are read from
// one clock, so their difference needs no correction.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
  testserver::TestServer server;
  if (!server.start()) return 1;
  const QString url = server.baseUrl().toString();
  Profile pa, pb;
  ChatClient a(pa), b(pb);
  pelk::testing::runTask(a.client->registerAccount(url, QStringLiteral("alice"), QStringLiteral("Alice"),
                                             QStringLiteral("correct horse battery")));
  pelk::testing::runTask(b.client->registerAccount(url, QStringLiteral("bob"), QStringLiteral("Bob"),
                                             QStringLiteral("correct horse battery")));
  if (!pelk::testing::waitUntil([&] { return a.client->e2e().ready() && b.client->e2e().ready(); }, 30000)) return 1;
  auto bob = pelk::testing::runTask(a.client->users().get(b.id()));
  const qint64 chat = pelk::testing::runTask(a.chats->openDirect(*bob));
  pelk::testing::waitUntil([&] { return b.chats->byId(chat).has_value(); });
  pelk::testing::runTask(a.chats->openThread(chat));
  pelk::testing::runTask(b.chats->openThread(chat));

  QElapsedTimer clock;
  clock.start();
  size_t target = 0;
  qint64 arrived = -1;
  QObject::connect(b.chats, &ChatsModel::changed, [&] {
    // Stamped inside the signal, as the message may arrive before sendText has finished. The
    // negative check keeps the first stamp when changed fires again.
    if (arrived < 0 && b.chats->thread(chat).messages.size() >= target) arrived = clock.nsecsElapsed();
  });
  std::vector<double> ms;
  ms.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Both values must be set before sending, or an early arrival would be missed.
    target = b.chats->thread(chat).messages.size() + 1;
    arrived = -1;
    const qint64 start = clock.nsecsElapsed();
    pelk::testing::runTask(a.chats->sendText(chat, QStringLiteral("сообщение %1").arg(i)));
    if (!pelk::testing::waitUntil([&] { return arrived >= 0; }, 10000)) {
      std::printf("message %d never arrived\n", i);
      return 1;
    }
    ms.push_back(double(arrived - start) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  // With 1,000 sorted times the median is index 500 and p90 index 900; a single message gives
  // index 0 for both.
  std::printf("sendText to the peer's thread over %d messages: median %.3f ms, p90 %.3f ms, max %.3f ms\n", count,
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  return 0;
}
