/*
 * Exercises proxy choice, the keychain, connect limits, connection reuse and the host rules, with
 * local sockets standing in for servers. The connect tests run on a fake clock that moves only
 * when advanced, while the sockets work in real time; so each step first waits until the expected
 * timer is armed and then advances the clock. The pool test waits in real time instead.
 * Environment variables and the pool's idle limit belong to the whole process, so the tests that
 * change them put them back.
 */
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.h"
#include "platform/net_platform.h"
#include "platform/pool_idle.h"
#include "platform/secure_storage.h"
#include "platform/server_rules.h"
#include "run_task.h"
#include "test_ca.h"

namespace pelk {
namespace {

// Sets environment variables for one test and restores them.
class EnvGuard {
 public:
  void set(const char* name, const QByteArray& value) {
    // Whether the variable was set is kept beside its value, so that an empty variable is restored
    // as empty and an unset one is unset again. Only the name's pointer is stored: the name must
    // outlive the guard, as a string literal does.
    _saved.emplace_back(name, qgetenv(name), qEnvironmentVariableIsSet(name));
    qputenv(name, value);
  }
  ~EnvGuard() {
    // Going backwards lets the oldest saved value win when one variable was set twice.
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      if (std::get<2>(*it)) {
        qputenv(std::get<0>(*it), std::get<1>(*it));
      } else {
        qunsetenv(std::get<0>(*it));
      }
    }
  }

 private:
  std::vector<std::tuple<const char*, QByteArray, bool>> _saved;
};

TEST(ProxyRuleTest, LocalAndPrivateHostsGoDirect) {
  EnvGuard env;
  env.set("http_proxy", "http://proxy.test:3128");
  env.set("https_proxy", "proxy.test:8443");
  env.set("no_proxy", "skip.example,.inner.example");
  const std::pair<const char*, const char*> cases[] = {
      {"https://localhost/api", "DIRECT"},
      {"http://[::1]:8080/", "DIRECT"},
      {"https://printer.local/", "DIRECT"},
      {"http://127.0.0.1/", "DIRECT"},
      {"http://10.1.2.3/", "DIRECT"},
      {"http://192.168.0.9/", "DIRECT"},
      {"http://172.20.1.5/", "DIRECT"},
      {"http://172.32.0.1/", "PROXY proxy.test:3128"},
      {"http://172.15.0.1/", "PROXY proxy.test:3128"},
      {"https://chat.example/", "PROXY proxy.test:8443"},
      {"wss://chat.example/ws", "PROXY proxy.test:8443"},
      {"https://skip.example/", "DIRECT"},
      {"https://a.inner.example/", "DIRECT"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(proxyFor(QUrl(QString::fromLatin1(url))), want) << url;
}

TEST(ProxyRuleTest, NoProxyVariablesMeansDirect) {
  EnvGuard env;
  // Both spellings are emptied, since the machine that runs the test may have either one set.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) env.set(name, "");
  EXPECT_EQ(proxyFor(QUrl(QStringLiteral("https://chat.example/"))), "DIRECT");
}

TEST(SecureStorageTest, SystemKeychainRoundTrip) {
  auto storage = createSecureStorage();
  // A random key keeps the test away from real secrets and from another run on the same keyring.
  const QString key = QStringLiteral("pelk.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  try {
    // Only this first write may skip the test. Once it has succeeded the keyring does answer, and
    // a later failure counts as one.
    testing::runTask(storage->write(key, QStringLiteral("value")), 5000);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no system keyring answers here: " << e.what();
  }
  EXPECT_EQ(testing::runTask(storage->read(key), 5000), "value");
  testing::runTask(storage->remove(key), 5000);
  EXPECT_EQ(testing::runTask(storage->read(key), 5000), std::nullopt);
}

// A loopback port whose accept queue is full and never drained: the kernel drops every
// further connection attempt, so a connect to it never completes.
class StalledListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports. Any
  // failing step leaves _port at 0, so ok() tells whether the set-up worked.
  StalledListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(_listener, 0) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    _port = ntohs(addr.sin_port);
    // A backlog of 0 holds one connection; this one fills it.
    _filler = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes a loopback handshake without accept being called, so this blocking
    // connect returns and its connection stays in the queue.
    if (::connect(_filler, reinterpret_cast<sockaddr*>(&addr), len) != 0) _port = 0;
  }
  ~StalledListener() {
    if (_filler >= 0) ::close(_filler);
    if (_listener >= 0) ::close(_listener);
  }
  bool ok() const { return _port != 0; }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/api/ping").arg(_port)); }

 private:
  int _listener = -1;
  int _filler = -1;
  quint16 _port = 0;
};

constexpr qint64 kConnectLimitMs = 15'000;

class ConnectTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stalled.ok()); }
  StalledListener stalled;
  // Must be declared before scoped and start, which use it while they are constructed; scoped is
  // also destroyed before it.
  FakeClock clock;
  ScopedClock scoped{clock};
  const qint64 start = clock.nowMs();
};

TEST_F(ConnectTimeoutTest, ARequestWhoseConnectNeverCompletesFailsAfter15Seconds) {
  auto client = createHttpClient(std::nullopt);
  HttpStream stream(client->manager()->get(client->request(stalled.url())));
  // The limit given here, 60 s, is well beyond 15 s, so the failure below can come only from the
  // connect limit.
  auto head = testing::launch(stream.head(60'000));
  // The connect limit is armed once the socket starts connecting.
  ASSERT_TRUE(testing::waitUntil([&] { return clock.nextDue() == start + kConnectLimitMs; }));
  // One millisecond short of the limit the request must still be waiting; the last one ends it.
  clock.advance(kConnectLimitMs - 1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(head->done);
  clock.advance(1);
  ASSERT_TRUE(testing::waitUntil([&] { return head->done; }));
  EXPECT_TRUE(head->failedWith<TimeoutError>());
  EXPECT_EQ(head->errorText(), "Время соединения истекло");
}

TEST_F(ConnectTimeoutTest, AnUploadRetriesAConnectThatTimesOutThenFails) {
  std::vector<qint64> attempts;
  auto upload = testing::launch(uploadBytes(
      stalled.url(), QByteArray(100, 'x'), {}, nullptr, [&](int) { attempts.push_back(clock.nowMs() - start); },
      nullptr, std::nullopt));
  // Each attempt waits 15 s for its connection, then 1 s and 2 s pass before the next ones.
  const qint64 attemptAt[] = {0, 16'000, 33'000};
  // The second attempt starts at 15 + 1 = 16 s and the third at 16 + 15 + 2 = 33 s. The count
  // shows that an attempt has begun, the due time that its limit is armed; advancing on the count
  // alone could move the clock before there is a timer to fire.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testing::waitUntil([&] {
      return int(attempts.size()) == i + 1 && clock.nextDue() == start + attemptAt[i] + kConnectLimitMs;
    })) << "attempt " << i + 1;
    clock.advance(kConnectLimitMs);
    if (i < 2) {
      // The next timer due must now be the pause: 1 s after the first attempt, 2 s after the
      // second. The third is the last, so no pause follows it.
      ASSERT_TRUE(testing::waitUntil([&] { return clock.nextDue() == clock.nowMs() + (i + 1) * 1000; }));
      clock.advance((i + 1) * 1000);
    }
  }
  ASSERT_TRUE(testing::waitUntil([&] { return upload->done; }));
  EXPECT_EQ(attempts, (std::vector<qint64>{0, 16'000, 33'000}));
  const auto failure = upload->errorAs<UploadFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), UploadFailure::Kind::timeout);
  EXPECT_EQ(failure->message(), "Время соединения истекло");
}

// Answers every GET on a kept-alive connection and counts the connections made to it and
// the ones the client closed.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    _server.listen(QHostAddress::LocalHost);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        ++connections;
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { ++closed; });
        // One buffer per connection, since a request may arrive in pieces over several readyRead
        // signals.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
          *buffer += socket->readAll();
          // A GET without a body ends at the blank line. Each complete request is answered and cut
          // off, and an unfinished one stays for the next signal. Content-Length tells the client
          // where the answer ends, so the connection can stay open.
          for (int end; (end = int(buffer->indexOf("\r\n\r\n"))) >= 0;) {
            buffer->remove(0, end + 4);
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
        });
      }
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_server.serverPort())); }
  int connections = 0;
  int closed = 0;

 private:
  QTcpServer _server;
};

// A pooled connection is reused while it is in use now and then, and closed by the client
// once it has been unused for the idle limit. The limit (shortened here, as the cache counts
// real time) is taken by a connection when it is made.
TEST(ConnectionPoolTest, AnIdleConnectionIsClosedAndNotReused) {
  KeepAliveServer server;
  // The body is read to its end, so that the connection is free for the next request.
  auto get = [&](HttpClient& client) {
    HttpStream stream(client.manager()->get(client.request(server.url())));
    testing::runTask(stream.head(10'000), 10'000);
    return testing::runTask(stream.readAll(10'000, 1 << 20), 10'000);
  };
  auto kept = createHttpClient(std::nullopt);
  EXPECT_EQ(get(*kept), "ok");
  EXPECT_EQ(get(*kept), "ok");
  EXPECT_EQ(server.connections, 1);

  setPoolIdleSeconds(1);
  // This client does not share the pool of kept, so its first request opens connection 2 although
  // the first one is still open.
  auto brief = createHttpClient(std::nullopt);
  EXPECT_EQ(get(*brief), "ok");
  EXPECT_EQ(server.connections, 2);
  // The one closed connection must be that of brief: kept is used again below without a new
  // connection being counted.
  EXPECT_TRUE(testing::waitUntil([&] { return server.closed == 1; }, 20'000));
  EXPECT_EQ(get(*brief), "ok");
  EXPECT_EQ(server.connections, 3);
  // The first connection keeps its 30 s.
  EXPECT_EQ(get(*kept), "ok");
  EXPECT_EQ(server.connections, 3);
  setPoolIdleSeconds(30);
}

// The development CA vouches only for this computer (and a development build's own server).
TEST(DevCaTest, VouchesOnlyForLoopbackHosts) {
  const QByteArray pem = testing::TestCa().rootPem();
  const QSslCertificate ca(pem);
  auto client = createHttpClient(pem);
  auto trusted = [&](const char* url) {
    // Nothing is sent; the TLS configuration put on the request already shows whether the CA is
    // among its authorities.
    return client->request(QUrl(QString::fromLatin1(url))).sslConfiguration().caCertificates().contains(ca);
  };
  for (const char* url : {"https://127.0.0.1:8443/api/me", "https://localhost/api", "https://[::1]:1/"}) {
    EXPECT_TRUE(trusted(url)) << url;
  }
  for (const char* url : {"https://pelk.example/api/me", "https://127.0.0.1.pelk.example/", "https://10.0.0.1/"}) {
    EXPECT_FALSE(trusted(url)) << url;
  }
}

// Plain http and ws reach only this computer.
TEST(ServerRulesTest, PlainTextOnlyToLoopback) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", false}, {"http://localhost", false},      {"ws://127.0.0.5/ws", false},
      {"http://[::1]:9", false},        {"https://pelk.example", false},  {"wss://pelk.example/ws", false},
      {"http://pelk.example", true},    {"ws://pelk.example/ws", true},   {"http://10.0.0.1", true},
      {"http://192.168.1.2:8080", true}, {"http://127.0.0.1.pelk.example", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainTextRefusal(QUrl(QString::fromLatin1(c.url))).has_value(), c.refused) << c.url;
  }
}

}  // namespace
}  // namespace pelk
