// Sealing one message for 100 devices through the engine: the first send opens 100 sessions
// from bundles, later sends only run the ratchets. The server is the in-memory one of the tests.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "e2e_fake_server.h"
#include "run_task.h"

using namespace pelk;
using namespace pelk::test;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  E2eFakeServer server;
  TestAccount me{1};
  TestDevice sender(server, me, 1);
  testing::runTask(sender.engine->start());
  // 100 recipient devices: 50 users with two devices each.
  std::vector<std::unique_ptr<TestAccount>> accounts;
  std::vector<std::unique_ptr<TestDevice>> devices;
  std::vector<qint64> members{1};
  for (int u = 0; u < 50; ++u) {
    accounts.push_back(std::make_unique<TestAccount>(TestAccount{100 + u}));
    members.push_back(100 + u);
    for (int d = 0; d < 2; ++d) {
      devices.push_back(std::make_unique<TestDevice>(server, *accounts.back(), 1000 + u * 2 + d));
      testing::runTask(devices.back()->engine->start());
    }
  }
  server.chats[9] = members;
  const QByteArray content(200, 'x');

  QElapsedTimer t;
  t.start();
  testing::runTask(sender.engine->send(9, uuidV4(), {}, content));
  const double firstMs = t.nsecsElapsed() / 1e6;

  const int rounds = 50;
  t.restart();
  for (int i = 0; i < rounds; ++i) testing::runTask(sender.engine->send(9, uuidV4(), {}, content));
  const double laterMs = t.nsecsElapsed() / 1e6 / rounds;

  std::printf("first message for 100 devices (100 handshakes): %.2f ms\n", firstMs);
  std::printf("later messages for 100 devices: %.2f ms each (%d messages)\n", laterMs, rounds);
  return 0;
}
