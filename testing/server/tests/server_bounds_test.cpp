// A server that strangers reach over raw sockets: no one holds its connections, its request
// memory or its sign-in checks, and what one account keeps or opens stays within its bounds.
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include "clock.h"
#include "server_accounts.h"
#include "server_client.h"
#include "server_limits.h"
#include "server_transfers.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;

// One connection that sends what the test says and keeps what comes back.
class Raw {
 public:
  // From the given local address when there is one.
  explicit Raw(const TestServer& server, const QHostAddress& from = {}) : _server(server) {
    QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _answer += _socket.readAll(); });
    if (!from.isNull()) EXPECT_TRUE(_socket.bind(from));
    _socket.connectToHost(QHostAddress::LocalHost, server.port());
    EXPECT_TRUE(_socket.waitForConnected(5000));
  }
  void send(const QByteArray& bytes) {
    _socket.write(bytes);
    _socket.flush();
  }
  // The status of the answer once its head came, 0 before.
  int status() const {
    return _answer.startsWith("HTTP/1.1 ") && _answer.contains("\r\n\r\n") ? _answer.mid(9, 3).toInt() : 0;
  }
  bool closed() const { return _socket.state() == QAbstractSocket::UnconnectedState; }
  // Makes this connection a realtime channel signed on with the token.
  void signOn(const QString& token) {
    send(upgradeHead(_server));
    ASSERT_TRUE(waitUntil([&] { return status() == 101; })) << _answer.left(200).toStdString();
    send(wsFrame(kText, true, R"({"t":"auth","token":")" + token.toUtf8() + R"("})"));
    ASSERT_TRUE(waitUntil([&] { return _answer.contains(R"("t":"hello")"); }));
  }
  void close() { _socket.abort(); }
  const QByteArray& answer() const { return _answer; }

 private:
  const TestServer& _server;
  QTcpSocket _socket;
  QByteArray _answer;
};

QByteArray getEcho(const TestServer& server) { return "GET /api/echo HTTP/1.1\r\n" + hostLine(server) + "\r\n"; }

// The status of one plain request on a connection of its own.
int honestStatus(const TestServer& server) {
  Raw raw(server);
  raw.send(getEcho(server));
  waitUntil([&] { return raw.status() != 0 || raw.closed(); });
  return raw.status();
}


// A server with short time bounds, so that a test sees them pass.
class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    Limits& l = limits();
    l.headMs = 800;
    l.bodyWindowMs = 500;
    l.bodyFloorBytes = 4 * 1024;
    l.idleMs = 800;
    ASSERT_TRUE(server.start());
  }
  Limits& limits() { return server.area<Limits>(); }
  TestServer server;
};

// Silent connections and heads whose bodies never come fill every connection the server
// has; they go after the head's time (or the body's first window), and the server serves
// again within a second of that.
TEST_F(Bounds, SilentConnectionsAndPinnedHeadsGo) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() <= 2; }));
  limits().connections = server.openConnections() + 30;
  QElapsedTimer since;
  since.start();
  std::vector<std::unique_ptr<Raw>> strangers;
  for (int n = 0; n < 30; ++n) {
    strangers.push_back(std::make_unique<Raw>(server));
    if (n % 3 == 1) strangers.back()->send("P");
    // A head that announces the largest upload and sends nothing of it.
    if (n % 3 == 2) strangers.back()->send(uploadHead(server, alice.token, limits().uploadBytes));
  }
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() >= limits().connections; }));
  EXPECT_EQ(honestStatus(server), 503);
  // The announced bodies took nothing: only what came is counted.
  EXPECT_LT(server.buffered(), 64 * 1024);

  ASSERT_TRUE(waitUntil([&] { return honestStatus(server) == 200; }, 10000));
  EXPECT_LE(since.elapsed(), limits().headMs + 1000);
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(strangers.begin(), strangers.end(), [](const auto& raw) { return raw->closed(); });
  }));
  EXPECT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
}

// A kept-alive connection quiet for longer than the idle time is closed; one that goes on
// asking is served each time.
TEST_F(Bounds, AQuietKeptAliveConnectionIsClosed) {
  limits().idleMs = 1500;
  Raw busy(server), quiet(server);
  for (Raw* raw : {&busy, &quiet}) {
    raw->send(getEcho(server));
    ASSERT_TRUE(waitUntil([&] { return raw->status() == 200; }));
  }
  QElapsedTimer since;
  since.start();
  for (int n = 0; n < 5; ++n) {
    const qint64 at = (n + 1) * limits().idleMs / 5;
    waitUntil([&] { return since.elapsed() >= at; });
    busy.send(getEcho(server));
    ASSERT_TRUE(waitUntil([&] { return busy.answer().count("HTTP/1.1 200") == n + 2; }));
  }
  EXPECT_TRUE(waitUntil([&] { return quiet.closed(); }));
  EXPECT_FALSE(busy.closed());
}

// A length that is not one plain number given once is answered 400 before anything is
// counted; the connection's bytes are let go with it.
TEST_F(Bounds, MalformedLengthsAre400AndTakeNothing) {
  const std::vector<std::pair<const char*, QByteArray>> cases{
      {"negative", "Content-Length: -1048576\r\n"},
      {"signed", "Content-Length: +5\r\n"},
      {"not a number", "Content-Length: 5x\r\n"},
      {"empty", "Content-Length: \r\n"},
      {"a list", "Content-Length: 5, 5\r\n"},
      {"twice alike", "Content-Length: 5\r\nContent-Length: 5\r\n"},
      {"twice, the second negative", "Content-Length: 5\r\ncontent-length: -5\r\n"},
      {"past 64 bits", "Content-Length: 99999999999999999999\r\n"},
  };
  // Another request holds part of its body meanwhile.
  limits().bodyWindowMs = 60000;
  const Account alice = signUp(server, QStringLiteral("alice"));
  Raw pending(server);
  pending.send(uploadHead(server, alice.token, 1 << 20) + QByteArray(100 * 1024, 'u'));
  ASSERT_TRUE(waitUntil([&] { return server.buffered() >= 100 * 1024; }));
  const qint64 held = server.buffered();
  for (const auto& [what, header] : cases) {
    SCOPED_TRACE(what);
    Raw raw(server);
    raw.send("POST /api/auth/login HTTP/1.1\r\n" + hostLine(server) + header + "\r\nhello");
    ASSERT_TRUE(waitUntil([&] { return raw.closed(); }));
    EXPECT_EQ(raw.status(), 400);
    EXPECT_TRUE(raw.answer().contains("bad_request")) << raw.answer().toStdString();
    EXPECT_EQ(server.buffered(), held);
  }
  EXPECT_EQ(honestStatus(server), 200);
}

// The floor of a body's pace: an upload above it completes however long it takes, one
// below it is closed and what it held is let go.
TEST_F(Bounds, SlowUploadsAboveTheFloorComplete) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  constexpr qint64 kFile = 240 * 1024;
  QElapsedTimer took;
  took.start();
  Raw steady(server), trickle(server);
  steady.send(uploadHead(server, alice.token, kFile));
  trickle.send(uploadHead(server, alice.token, kFile));
  qint64 steadySent = 0;
  QTimer pace;
  // 8 KiB every 50 ms on one, 1 KiB every 250 ms on the other: a window of 500 ms sees
  // about 80 KiB and 2 KiB, the floor being 4 KiB.
  int tick = 0;
  QObject::connect(&pace, &QTimer::timeout, [&] {
    if (steadySent < kFile) {
      steady.send(QByteArray(8 * 1024, 's'));
      steadySent += 8 * 1024;
    }
    if (++tick % 5 == 0 && !trickle.closed()) trickle.send(QByteArray(1024, 't'));
  });
  pace.start(50);
  ASSERT_TRUE(waitUntil([&] { return trickle.closed(); }));
  EXPECT_EQ(trickle.status(), 0) << "the trickle was answered: " << trickle.answer().left(200).toStdString();
  ASSERT_TRUE(waitUntil([&] { return steady.status() != 0; }));
  EXPECT_EQ(steady.status(), 200) << steady.answer().left(300).toStdString();
  EXPECT_GT(took.elapsed(), 2 * limits().bodyWindowMs) << "the upload took less than two windows";
  pace.stop();
  EXPECT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
}

// Each byte that came counts at its cost, and one client address takes no more than its
// share where addresses tell clients apart; on loopback every client is one address, so
// the share is seen through the bound of the whole server.
TEST_F(Bounds, TheBudgetGrowsWithWhatCameAtItsCost) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  ASSERT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
  limits().bufferedBytes = 3 << 20;
  limits().bodyWindowMs = 60000;
  Raw first(server);
  first.send(uploadHead(server, alice.token, 1 << 20) + QByteArray(256 * 1024, 'a'));
  ASSERT_TRUE(waitUntil([&] { return server.buffered() >= 512 * 1024; }));
  EXPECT_LT(server.buffered(), 520 * 1024);
  // A second one whose bytes would pass what is left comes while the first stopped: the
  // first, now the slower, is refused as they come and what it held is let go; the second
  // goes on.
  Raw second(server);
  constexpr qint64 kSecond = (3 << 19) - 64 * 1024;
  second.send(uploadHead(server, alice.token, kSecond) + QByteArray(kSecond, 'b'));
  ASSERT_TRUE(waitUntil([&] { return first.status() != 0; }));
  EXPECT_EQ(first.status(), 503);
  EXPECT_TRUE(first.answer().contains("Сервер занят, повторите позже"));
  ASSERT_TRUE(waitUntil([&] { return second.status() != 0; }));
  EXPECT_EQ(second.status(), 200) << second.answer().left(200).toStdString();
  EXPECT_LE(server.bufferedPeak(), limits().bufferedBytes);
  EXPECT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
  // A client that goes mid-body leaves nothing counted.
  Raw gone(server);
  gone.send(uploadHead(server, alice.token, 1 << 20) + QByteArray(512 * 1024, 'g'));
  ASSERT_TRUE(waitUntil([&] { return server.buffered() >= 1 << 20; }));
  gone.close();
  EXPECT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
}

// A client at an address of its own takes no more than its share of the bound, while a
// client elsewhere goes on. (A connection to 127.0.0.1 from this machine's own outside
// address is seen from that address.)
TEST_F(Bounds, OneAddressTakesNoMoreThanItsShare) {
  QHostAddress outside;
  for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
    if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isLinkLocal()) outside = a;
  }
  if (outside.isNull()) GTEST_SKIP() << "no address but loopback";
  const Account alice = signUp(server, QStringLiteral("alice"));
  limits().bufferedBytes = 8 << 20;
  limits().bufferedPerAddress = 1 << 20;
  limits().bodyWindowMs = 60000;
  Raw near(server), far(server, outside);
  near.send(uploadHead(server, alice.token, 3 << 20) + QByteArray(3 << 20, 'n'));
  far.send(uploadHead(server, alice.token, 1 << 20) + QByteArray(1 << 20, 'f'));
  ASSERT_TRUE(waitUntil([&] { return near.status() && far.status(); }));
  EXPECT_EQ(far.status(), 503);
  EXPECT_EQ(near.status(), 200) << near.answer().left(200).toStdString();
  Raw small(server, outside);
  small.send(uploadHead(server, alice.token, 256 << 10) + QByteArray(256 << 10, 's'));
  ASSERT_TRUE(waitUntil([&] { return small.status() != 0; }));
  EXPECT_EQ(small.status(), 200);
}

// Every connection is counted out however it leaves, a realtime channel too: more channels
// than the server's connections, opened and closed one after another in each way a channel
// ends, leave it serving.
TEST_F(Bounds, ChannelsOpenedAndClosedLeaveNoConnectionCounted) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() <= 1; }));
  const int before = server.openConnections();
  limits().connections = before + 4;
  const std::vector<std::pair<const char*, std::function<void(Raw&)>>> ends{
      {"closed by the client once open", [&](Raw& raw) {
         raw.send(upgradeHead(server));
         ASSERT_TRUE(waitUntil([&] { return raw.status() == 101; }));
         raw.close();
       }},
      {"closed by the server: no such session", [&](Raw& raw) {
         raw.send(upgradeHead(server));
         ASSERT_TRUE(waitUntil([&] { return raw.status() == 101; }));
         raw.send(wsFrame(kText, true, R"({"t":"auth","token":"nobody"})"));
         ASSERT_TRUE(waitUntil([&] { return raw.closed(); }));
       }},
      {"a handshake the channel refuses", [&](Raw& raw) {
         raw.send("GET /ws HTTP/1.1\r\n" + hostLine(server) + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
         ASSERT_TRUE(waitUntil([&] { return raw.closed(); }));
       }},
      {"signed on, then closed by the client", [&](Raw& raw) {
         raw.signOn(alice.token);
         raw.close();
       }},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [how, end] : ends) {
      SCOPED_TRACE(how);
      Raw raw(server);
      end(raw);
      ASSERT_TRUE(waitUntil([&] { return server.openConnections() <= before; }))
          << server.openConnections() << " still counted";
    }
  }
  // The program's own channel, as it opens and closes it.
  for (int n = 0; n < 6; ++n) {
    Channel channel(server, alice.token);
    channel.close();
  }
  EXPECT_TRUE(waitUntil([&] { return server.openConnections() <= before; }));
  EXPECT_EQ(honestStatus(server), 200);
}

// Only a GET of "/ws" with Connection: Upgrade and Upgrade: websocket becomes a channel;
// anything else on the realtime path is answered 400, never left without an answer.
TEST_F(Bounds, TheRealtimePathAnswersAnythingButAnUpgrade400) {
  const std::vector<std::tuple<const char*, QByteArray, int>> cases{
      {"Upgrade without Connection", upgradeHead(server, "Upgrade: websocket\r\n"), 400},
      {"Connection without Upgrade", upgradeHead(server, "Connection: Upgrade\r\n"), 400},
      {"neither", upgradeHead(server, ""), 400},
      {"another protocol", upgradeHead(server, "Connection: Upgrade\r\nUpgrade: h2c\r\n"), 400},
      {"a POST", upgradeHead(server, "Connection: Upgrade\r\nUpgrade: websocket\r\n", "POST /ws HTTP/1.1"), 400},
      {"an upgrade elsewhere", upgradeHead(server, "Connection: Upgrade\r\nUpgrade: websocket\r\n", "GET /api/echo HTTP/1.1"),
       400},
      {"the upgrade", upgradeHead(server), 101},
      {"the upgrade among other tokens", upgradeHead(server, "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"), 101},
  };
  for (const auto& [what, head, status] : cases) {
    SCOPED_TRACE(what);
    Raw raw(server);
    raw.send(head);
    ASSERT_TRUE(waitUntil([&] { return raw.status() != 0; })) << "no answer";
    EXPECT_EQ(raw.status(), status) << raw.answer().left(300).toStdString();
    if (status == 400) {
      EXPECT_TRUE(raw.answer().contains("bad_request"));
    }
  }
  EXPECT_EQ(honestStatus(server), 200);
}

// Upgrade lines on a request that is no realtime upgrade leave it an ordinary request: its
// body cap and the memory bound hold, for it and for the next request on its connection.
TEST_F(Bounds, UpgradeLinesLeaveEveryBoundInForce) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  limits().bodyBytes = 64 * 1024;
  limits().bufferedBytes = 1 << 20;
  limits().bodyWindowMs = 60000;
  const QByteArray vault = "PUT /api/vault HTTP/1.1\r\n" + hostLine(server) + "Authorization: Bearer " + alice.token.toUtf8() +
                           "\r\nContent-Type: application/json\r\n";
  const std::vector<std::pair<const char*, QByteArray>> lines{
      {"Upgrade", "Upgrade: websocket\r\n"},
      {"Connection and Upgrade", "Connection: Upgrade\r\nUpgrade: websocket\r\n"},
  };
  for (const auto& [what, line] : lines) {
    SCOPED_TRACE(what);
    // Past the route's cap.
    Raw large(server);
    large.send(vault + line + "Content-Length: 1048576\r\n\r\n" + QByteArray(1 << 20, 'v'));
    ASSERT_TRUE(waitUntil([&] { return large.status() != 0; }));
    EXPECT_EQ(large.status(), 413);
    // Past the memory the server gives request bytes.
    Raw heavy(server);
    heavy.send(uploadHead(server, alice.token, 1 << 20, line) + QByteArray(1 << 20, 'h'));
    ASSERT_TRUE(waitUntil([&] { return heavy.status() != 0; }));
    EXPECT_EQ(heavy.status(), 503);
    EXPECT_LE(server.bufferedPeak(), limits().bufferedBytes);
    EXPECT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
  }
  // The next request on a connection whose request had an Upgrade line.
  Raw kept(server);
  kept.send("GET /api/echo HTTP/1.1\r\n" + hostLine(server) + "Upgrade: websocket\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return kept.status() != 0; }));
  EXPECT_EQ(kept.status(), 200);
  kept.send(vault + "Content-Length: 1048576\r\n\r\n" + QByteArray(1 << 20, 'v'));
  ASSERT_TRUE(waitUntil([&] { return kept.answer().contains("HTTP/1.1 413"); })) << kept.answer().toStdString();
  Raw keptHeavy(server);
  keptHeavy.send("GET /api/echo HTTP/1.1\r\n" + hostLine(server) + "Upgrade: websocket\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return keptHeavy.status() == 200; }));
  keptHeavy.send(uploadHead(server, alice.token, 1 << 20) + QByteArray(1 << 20, 'h'));
  ASSERT_TRUE(waitUntil([&] { return keptHeavy.answer().contains("HTTP/1.1 503"); }));
  EXPECT_LE(server.bufferedPeak(), limits().bufferedBytes);
  EXPECT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
}

// Uploads that came fast and then crawl just above the floor hold most of the memory; a
// later upload is let in and one already under way is not cut: the crawling ones, the
// slowest, are refused instead.
TEST_F(Bounds, CrawlingUploadsKeepNoLaterUploadOut) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  ASSERT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
  limits().bufferedBytes = 4 << 20;
  constexpr qint64 kFast = 384 * 1024, kUpload = 1 << 20;
  std::vector<std::unique_ptr<Raw>> crawlers;
  for (int n = 0; n < 4; ++n) {
    crawlers.push_back(std::make_unique<Raw>(server));
    crawlers.back()->send(uploadHead(server, alice.token, 2 << 20) + QByteArray(kFast, 'c'));
  }
  ASSERT_TRUE(waitUntil([&] { return server.buffered() >= 4 * kFast * Limits::kByteCost; }));
  // Then 2 KiB every 100 ms each: two and a half times the floor.
  QTimer crawl;
  QObject::connect(&crawl, &QTimer::timeout, [&] {
    for (auto& raw : crawlers)
      if (!raw->closed()) raw->send(QByteArray(2048, 'c'));
  });
  crawl.start(100);
  // Long after their fast start (the pace spans two windows).
  QElapsedTimer since;
  since.start();
  waitUntil([&] { return since.elapsed() >= 4 * limits().bodyWindowMs; });
  EXPECT_TRUE(std::none_of(crawlers.begin(), crawlers.end(), [](const auto& raw) { return raw->closed(); }))
      << "a crawler above the floor was closed while nothing needed its memory";

  // An upload under way at an honest pace while the crawlers go on.
  Raw steady(server);
  steady.send(uploadHead(server, alice.token, kUpload));
  qint64 sent = 0;
  QTimer pace;
  QObject::connect(&pace, &QTimer::timeout, [&] {
    if (sent >= kUpload) return;
    steady.send(QByteArray(32 * 1024, 's'));
    sent += 32 * 1024;
  });
  pace.start(20);
  ASSERT_TRUE(waitUntil([&] { return steady.status() != 0; }));
  EXPECT_EQ(steady.status(), 200) << steady.answer().left(300).toStdString();
  // A later one, all at once.
  Raw later(server);
  later.send(uploadHead(server, alice.token, kUpload) + QByteArray(kUpload, 'l'));
  ASSERT_TRUE(waitUntil([&] { return later.status() != 0; }));
  EXPECT_EQ(later.status(), 200) << later.answer().left(300).toStdString();
  EXPECT_LE(server.bufferedPeak(), limits().bufferedBytes);
  const auto refused = std::count_if(crawlers.begin(), crawlers.end(), [](const auto& raw) { return raw->status() == 503; });
  EXPECT_GE(refused, 2);
  crawl.stop();
  pace.stop();
}

// What a realtime channel holds of a message not yet whole counts in the memory bound and
// must grow at the body's floor: a frame that stops coming and a fragmented message that
// never ends (pings between its frames keep nothing alive) close their channel, as does a
// frame with no room in memory. A message in fragments that keeps coming arrives.
TEST_F(Bounds, AChannelsUnfinishedMessageIsBoundInMemoryAndTime) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  ASSERT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
  Raw partial(server), fragments(server), honest(server);
  for (Raw* raw : {&partial, &fragments, &honest}) raw->signOn(alice.token);

  // 20 KiB of a frame of 200 KiB; a first frame of 20 KiB of text (held as UTF-16).
  partial.send(wsFrame(kText, true, QByteArray(20 * 1024, 'p'), 200 * 1024));
  ASSERT_TRUE(waitUntil([&] { return server.buffered() >= 20 * 1024 * Limits::kByteCost; })) << server.buffered();
  fragments.send(wsFrame(kText, false, QByteArray(20 * 1024, 'f')));
  ASSERT_TRUE(waitUntil([&] { return server.buffered() >= 3 * 20 * 1024 * Limits::kByteCost; })) << server.buffered();
  QTimer pings;
  QObject::connect(&pings, &QTimer::timeout, [&] {
    if (!fragments.closed()) fragments.send(wsFrame(kPing, true, "p"));
  });
  pings.start(100);
  // The honest one: three fragments of a ping, 50 ms apart.
  const QByteArray ping = R"({"t":"ping","pad":")" + QByteArray(90 * 1024, 'x') + R"("})";
  for (int n = 0; n < 3; ++n) {
    honest.send(wsFrame(n == 0 ? kText : 0, n == 2, ping.mid(n * ping.size() / 3, n == 2 ? -1 : ping.size() / 3)));
    QElapsedTimer gap;
    gap.start();
    waitUntil([&] { return gap.elapsed() >= 50; });
  }
  EXPECT_TRUE(waitUntil([&] { return honest.answer().contains(R"("t":"pong")"); }));
  EXPECT_TRUE(waitUntil([&] { return partial.closed() && fragments.closed(); }));
  pings.stop();
  EXPECT_FALSE(honest.closed());
  EXPECT_TRUE(waitUntil([&] { return server.buffered() == 0; })) << server.buffered();

  // A frame whose bytes find no room closes its channel at once.
  limits().bufferedBytes = 256 * 1024;
  Raw large(server);
  large.signOn(alice.token);
  large.send(wsFrame(kText, true, QByteArray(200 * 1024, 'l'), 500 * 1024));
  EXPECT_TRUE(waitUntil([&] { return large.closed(); }));
  EXPECT_TRUE(waitUntil([&] { return server.buffered() == 0; }));
  EXPECT_FALSE(honest.closed());
}

// Guesses of a key are not looked at while their wait runs: the right key then is answered
// 429 with the time left, and signs in once the wait is over.
class SignIns : public ::testing::Test {
 protected:
  void SetUp() override {
    server.area<Limits>() = Limits::forService();
    ASSERT_TRUE(server.start());
  }
  Answer login(const QString& name, const QByteArray& key) {
    return call(server, "POST", QStringLiteral("/api/auth/login"), {},
                Json{{"username", ss(name)}, {"authKey", b64(key)}, {"device", Json::object()}});
  }
  FakeClock clock;
  ScopedClock scoped{clock};
  TestServer server;
};

TEST_F(SignIns, NoKeyIsCheckedWhileTheWaitRuns) {
  signUp(server, QStringLiteral("sam"));
  for (int n = 0; n < 6; ++n) EXPECT_EQ(login(QStringLiteral("sam"), "guess").status, 403) << n;
  const Answer waiting = login(QStringLiteral("sam"), "auth-sam");
  EXPECT_EQ(waiting.status, 429) << waiting.raw.toStdString();
  EXPECT_EQ(waiting.body["details"]["retryAfterMs"], 1000);
  EXPECT_EQ(waiting.body["message"], "Слишком много попыток, повторите через 1 с");
  clock.advance(400);
  EXPECT_EQ(login(QStringLiteral("sam"), "guess").body["details"]["retryAfterMs"], 600);
  clock.advance(600);
  EXPECT_EQ(login(QStringLiteral("sam"), "auth-sam").status, 200);

  // The next wrong one waits twice as long; a flood of tries meanwhile changes nothing.
  EXPECT_EQ(login(QStringLiteral("sam"), "guess").status, 403);
  for (int n = 0; n < 50; ++n) ASSERT_EQ(login(QStringLiteral("sam"), "guess").status, 429);
  clock.advance(2000);
  EXPECT_EQ(login(QStringLiteral("sam"), "auth-sam").status, 200);
  // A name that is no account's has no key to guess.
  for (int n = 0; n < 10; ++n) EXPECT_EQ(login(QStringLiteral("nobody"), "guess").status, 403);
}

// Every spelling that finds the account shares its wait.
TEST_F(SignIns, NameVariantsShareTheAccountsWait) {
  const Account sam = signUp(server, QStringLiteral("sam"));
  const std::vector<QString> variants{QStringLiteral("SAM"), QStringLiteral("ſam"), QStringLiteral("Sam"),
                                      QStringLiteral("ſAM"), QStringLiteral("sAm"), QStringLiteral("ſam")};
  for (const QString& name : variants) EXPECT_EQ(login(name, "guess").status, 403) << name.toStdString();
  for (const QString& name : {QStringLiteral("sam"), QStringLiteral("ſam")})
    EXPECT_EQ(login(name, "auth-sam").status, 429) << name.toStdString();
  clock.advance(1000);
  const Answer in = login(QStringLiteral("ſam"), "auth-sam");
  ASSERT_EQ(in.status, 200) << in.raw.toStdString();
  EXPECT_EQ(in.body["me"]["user"]["id"], sam.id);
}

// Ended entries leave the table as it is used, so a failure costs what it costs at any
// size (see pelk_server_limits_bench for the times).
TEST(ServerBackoff, EndedEntriesLeaveAsTheTableIsUsed) {
  Backoff backoff(5, 1000, Limits::kMinute, 60 * Limits::kMinute);
  qint64 now = 0;
  for (int n = 0; n < 100000; ++n) backoff.fail(QStringLiteral("user%1@10.0.0.1").arg(n), now + n / 100);
  EXPECT_EQ(backoff.size(), 100000);
  // The entries of the first 500 ms end an hour later; the next failure drops them.
  now = 60 * Limits::kMinute + 500;
  backoff.fail(QStringLiteral("late@10.0.0.1"), now);
  EXPECT_EQ(backoff.size(), 100000 - 50100 + 1);
  now = 62 * Limits::kMinute;
  for (int n = 0; n < 6; ++n) backoff.fail(QStringLiteral("later@10.0.0.1"), now);
  EXPECT_EQ(backoff.size(), 2);
  EXPECT_EQ(backoff.waitMs(QStringLiteral("later@10.0.0.1"), now), 1000);
  EXPECT_EQ(backoff.waitMs(QStringLiteral("later@10.0.0.2"), now), 0);

  Rate rate(2, 1000);
  for (int n = 0; n < 1000; ++n) rate.take(QString::number(n), 0);
  EXPECT_TRUE(rate.take(QStringLiteral("a"), 999));
  EXPECT_TRUE(rate.take(QStringLiteral("a"), 999));
  EXPECT_FALSE(rate.take(QStringLiteral("a"), 999));
  EXPECT_TRUE(rate.take(QStringLiteral("a"), 1999));
}

// What an account announces and reports stays within its bounds; past them the request is
// refused with the reason, and other accounts go on.
TEST(ServerKept, ReplicasAndReportsStayWithinTheirBounds) {
  TestServer server;
  Limits& limits = server.area<Limits>();
  limits.replicasPerAccount = 5;
  limits.reportsPerAccount = 3;
  limits.reportBytes = 200;
  ASSERT_TRUE(server.start());
  const Account phone = signUp(server, QStringLiteral("alice"));
  const Account laptop = signIn(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  const auto copies = replicaCopies;
  const auto announce = [&](const Account& as, bool reset, const Json& list) {
    return announceReplicas(server, as, reset, storedUploads(server, as, list));
  };
  EXPECT_EQ(announce(phone, true, copies(0, 3)).status, 200);
  EXPECT_EQ(announce(laptop, true, copies(3, 2)).status, 200);
  // The same copies again replace themselves.
  EXPECT_EQ(announce(laptop, false, copies(3, 2)).status, 200);
  const Answer over = announce(laptop, false, copies(5, 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body["message"], "Копий не больше 5 на пользователя");
  EXPECT_EQ(transfers(server).copies.size(), 5u);
  // A reset makes room; a hash longer than a digest is not kept.
  EXPECT_EQ(announce(phone, true, copies(10, 1)).status, 200);
  Json odd = copies(20, 1);
  odd[0]["hash"] = std::string(65, 'a');
  EXPECT_EQ(announce(phone, false, odd).status, 200);
  EXPECT_EQ(transfers(server).copies.size(), 3u);
  EXPECT_EQ(announce(bob, true, copies(0, 5)).status, 200);

  const auto report = [&](const Account& as, const std::string& text) {
    return call(server, "POST", QStringLiteral("/api/devices/no-session"), as.token, Json{{"note", text}});
  };
  for (int n = 0; n < 3; ++n) EXPECT_EQ(report(phone, "missing").status, 200);
  const Answer tooMany = report(laptop, "missing");
  EXPECT_EQ(tooMany.status, 429);
  EXPECT_EQ(tooMany.body["message"], "Отчётов не больше 3 от пользователя");
  const Answer tooLarge = report(bob, std::string(300, 'x'));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body["message"], "Отчёт не больше 200 байт");
  EXPECT_EQ(report(bob, "missing").status, 200);
  EXPECT_EQ(server.area<Accounts>().noSessionReports.size(), 4u);
}

// One account's realtime channels stay within their bound: a device's new channel takes
// the place of its old one, and past the account's bound a new one is closed; another
// account's channel goes on. A channel that does not sign on in time goes.
TEST(ServerChannels, OneAccountsChannelsStayWithinTheBound) {
  TestServer server;
  Limits& limits = server.area<Limits>() = Limits::forService();
  limits.channelsPerAccount = 3;
  limits.headMs = 1000;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  Channel alices(server, alice.token);
  signUp(server, QStringLiteral("eve"));
  std::vector<Account> eves;
  for (int n = 0; n < 4; ++n) eves.push_back(signIn(server, QStringLiteral("eve")));
  std::vector<std::unique_ptr<Channel>> channels;
  for (int n = 0; n < 3; ++n) channels.push_back(std::make_unique<Channel>(server, eves[n].token));
  EXPECT_EQ(server.authedChannelCount(), 4);
  // The same device again: its old channel is closed for the new one.
  auto again = std::make_unique<Channel>(server, eves[0].token);
  EXPECT_TRUE(waitUntil([&] { return !channels[0]->open(); }));
  EXPECT_TRUE(again->open());
  // A fourth device is one too many.
  Channel fourth(server, {});
  fourth.send(Json{{"t", "auth"}, {"token", ss(eves[3].token)}});
  ASSERT_TRUE(waitUntil([&] { return !fourth.open(); }));
  EXPECT_EQ(fourth.socket().closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
  EXPECT_EQ(server.authedChannelCount(), 4);

  // A channel that never signs on is closed after the head's time; signed-on ones stay,
  // and Alice's still answers and gets what is sent to her.
  Channel silent(server, {});
  EXPECT_TRUE(waitUntil([&] { return !silent.open(); }));
  EXPECT_TRUE(alices.open());
  EXPECT_TRUE(again->open());
  alices.send(Json{{"t", "ping"}});
  EXPECT_TRUE(alices.next("pong"));
  server.sendFrame(Json{{"t", "note"}}, alice.id);
  EXPECT_TRUE(alices.next("note"));
}

}  // namespace
}  // namespace pelk::testserver
