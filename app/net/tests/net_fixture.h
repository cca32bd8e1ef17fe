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

// The end of a task started with launch().
struct Outcome {
  bool done = false;
  std::exception_ptr error;

  // The error as E, or nothing when it ended otherwise.
  template <typename E>
  std::optional<E> errorAs() const {
    if (!error) return std::nullopt;
    try {
      std::rethrow_exception(error);
    } catch (const E& e) {
      return e;
    } catch (...) {
    }
    return std::nullopt;
  }
};

namespace detail {
template <typename T>
Detached runOutcome(QCoro::Task<T> task, std::shared_ptr<Outcome> out) {
  try {
    co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}
}  // namespace detail

// Starts a task on the event loop without waiting for it.
template <typename T>
std::shared_ptr<Outcome> launch(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome>();
  detail::runOutcome(std::move(task), out);
  return out;
}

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
