#pragma once
#include <QTcpServer>
#include <gtest/gtest.h>

#include "clock.h"
#include "run_task.h"
#include "server_media.h"
#include "test_server.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace pelk::testing {

using Outcome = Launched;

// A test server on loopback and a virtual clock for every timer of the code under test.
class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Waits for a pending timer on the virtual clock and gives its delay.
  qint64 nextDelay() {
    EXPECT_TRUE(waitUntil([&] { return clock.pending() > 0; }, 5000));
    return clock.nextDue() - clock.nowMs();
  }

  // A loopback URL where nothing listens.
  static QUrl refusedUrl(const QString& scheme = QStringLiteral("http")) {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port));
  }

  FakeClock clock;
  ScopedClock scoped{clock};
  testserver::TestServer server;
};

}  // namespace pelk::testing
