/*
 * Exercises the LAN link from both ends: LanServer hands out an offer with addresses, port,
 * fingerprint and token, and a peer dials it over TLS and proves itself with a hello frame.
 * RawPeer stands in for the dialling side when a test needs exact bytes, and lanConnect when it
 * needs the real client. Once a hello is accepted, both ends hold a TransferChannel, and an Inbox
 * records what arrives on it. Tests about time limits install a FakeClock before starting the work
 * they measure, so that limits pass only when the test advances it.
 */
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QtEndian>
#include <gtest/gtest.h>

#include "memory_transfer.h"
#include "p2p/lan_link.h"
#include "p2p/transfer_protocol.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;
using testing::waitUntil;

QStringList loopback() { return {QStringLiteral("127.0.0.1")}; }
// These tests dial loopback, which no peer may have a device dial.
const LanAddressRule anyAddress = [](const QHostAddress&) { return true; };

// The address function supplies the addresses the offer lists. An empty list makes start give
// null, so a test that wants a server must supply at least one.
std::shared_ptr<LanServer> startServer(LanServer::AddressFn addresses = loopback) {
  auto server = runTask(LanServer::start(std::move(addresses)));
  EXPECT_TRUE(server);
  return server;
}

// Header of one type byte and a four-byte big-endian length, then the payload: frame(1, "abc")
// gives 01 00 00 00 03 61 62 63. A non-negative announced replaces the real size, so a header can
// promise bytes that are not sent.
QByteArray frame(quint8 type, const QByteArray& payload, qint64 announced = -1) {
  QByteArray out(5, '\0');
  out[0] = char(type);
  qToBigEndian<quint32>(quint32(announced < 0 ? payload.size() : announced), out.data() + 1);
  return out + payload;
}

// The hello is a text frame (type 0) whose JSON carries the token in base64. Another kind keeps
// the token right and changes only "t".
QByteArray helloFrame(const QByteArray& token, const char* kind = "hello") {
  return frame(0, QStringLiteral(R"({"t":"%1","token":"%2"})")
                      .arg(QLatin1String(kind), QString::fromLatin1(token.toBase64()))
                      .toUtf8());
}

// A TLS peer that writes and reads raw bytes, trusting any certificate.
struct RawPeer {
  std::unique_ptr<QSslSocket> socket = std::make_unique<QSslSocket>();
  // from: the loopback address the connection comes from.
  explicit RawPeer(int port, const QString& from = QStringLiteral("127.0.0.1")) {
    // Binding before connecting fixes the source address, which the server uses to count waiting
    // connections per host.
    socket->bind(QHostAddress(from));
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(port));
    // Returning only once TLS is up means that later sends go over an established session.
    EXPECT_TRUE(waitUntil([&] { return socket->isEncrypted(); }));
  }
  void send(const QByteArray& bytes) {
    socket->write(bytes);
    // Pushes the bytes out now, so that separate sends do not simply pile up in the socket's
    // buffer.
    socket->flush();
  }
  bool closedByPeer() {
    return waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; });
  }
};

// Collects what a channel delivers.
struct Inbox {
  std::vector<ChannelMessage> messages;
  bool ended = false;
  // Both callbacks hold this, so an inbox must stay where it was built while the channel can still
  // deliver.
  explicit Inbox(TransferChannel& channel) {
    channel.messages().listen([this](ChannelMessage m) { messages.push_back(std::move(m)); },
                              [this] { ended = true; });
  }
};

std::shared_ptr<TransferChannel> acceptedAfterHello(LanServer& server, RawPeer& peer) {
  peer.send(helloFrame(server.offer().t));
  return runTask(server.accepted());
}

TEST(LanLink, OfferJsonRoundTripAndBadOffers) {
  LanOffer offer{{"192.0.2.2", "fd00::1"}, 40000, QByteArray(32, '\x01'), QByteArray(32, '\x02')};
  const Json j = offer.toJson();
  // Comparing the dumped text also pins the key order and the base64 form, where 32 bytes become
  // 44 characters.
  EXPECT_EQ(j.dump(),
            R"({"a":["192.0.2.2","fd00::1"],"p":40000,"fp":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
            R"("t":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="})");
  const auto back = LanOffer::fromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->a, offer.a);
  EXPECT_EQ(back->p, 40000);
  EXPECT_EQ(back->fp, offer.fp);
  EXPECT_EQ(back->t, offer.t);
  // A fractional port is cut to its whole part, 80.7 to 80, and an empty address list still
  // parses.
  EXPECT_EQ(LanOffer::fromJson(Json::parse(R"({"a":[],"p":80.7,"fp":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","t":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="})"))->p, 80);

  // Changes one key of a valid offer, so a refusal can come only from that key. A discarded value
  // means the key is removed.
  const auto with = [&](const char* key, Json value) {
    Json copy = j;
    if (value.is_discarded()) {
      copy.erase(key);
    } else {
      copy[key] = value;
    }
    return LanOffer::fromJson(copy);
  };
  const Json missing(Json::value_t::discarded);
  EXPECT_FALSE(LanOffer::fromJson(Json::array()));
  EXPECT_FALSE(with("a", missing));
  EXPECT_FALSE(with("a", Json::array({1})));
  // Ports 0 and 65536 lie just outside the valid range, as 31 and 33 bytes lie either side of the
  // required 32 below.
  EXPECT_FALSE(with("p", 0));
  EXPECT_FALSE(with("p", 65536));
  EXPECT_FALSE(with("p", "80"));
  EXPECT_FALSE(with("fp", QByteArray(31, 'x').toBase64().toStdString()));
  EXPECT_FALSE(with("t", QByteArray(33, 'x').toBase64().toStdString()));
  EXPECT_FALSE(with("t", "not base64!"));
  EXPECT_FALSE(with("fp", missing));
}

TEST(LanLink, TextFrameBytesOnTheWire) {
  auto server = startServer();
  RawPeer peer(server->offer().p);
  auto channel = acceptedAfterHello(*server, peer);
  ASSERT_TRUE(channel);
  runTask(channel->sendText(QStringLiteral(R"({"t":"end"})")));
  // 16 bytes are the 5-byte header plus the 11 characters of {"t":"end"}, hence 0b as the length.
  ASSERT_TRUE(waitUntil([&] { return peer.socket->bytesAvailable() >= 16; }));
  EXPECT_EQ(peer.socket->readAll().toHex(' '), "00 00 00 00 0b 7b 22 74 22 3a 22 65 6e 64 22 7d");
}

TEST(LanLink, FramesSplitOrMergedDecodeAlike) {
  auto server = startServer();
  RawPeer peer(server->offer().p);
  auto channel = acceptedAfterHello(*server, peer);
  ASSERT_TRUE(channel);
  Inbox inbox(*channel);
  // Exactly the largest payload allowed, so the limit itself must be accepted.
  const QByteArray big(kLanMaxFrame, '\x5a');
  // The first two frames take 14 and 8 bytes, so the 25 single-byte writes stop three bytes into
  // the empty frame's header. Its last two length bytes arrive with the bulk write, which tests a
  // header split across reads.
  const QByteArray wire = frame(0, "{\"t\":\"h\"}") + frame(1, "abc") + frame(1, {}) + frame(0, "ё") + frame(1, big);
  // The first three frames byte by byte, the rest in one write.
  for (qsizetype i = 0; i < 25; ++i) {
    peer.send(wire.mid(i, 1));
    // Runs the event loop between bytes, giving the server a chance to see each one alone.
    testing::spin(1);
  }
  peer.send(wire.mid(25));
  // Five messages, because an empty payload still counts as one.
  ASSERT_TRUE(waitUntil([&] { return inbox.messages.size() == 5; }));
  EXPECT_TRUE(inbox.messages[0].isText);
  EXPECT_EQ(inbox.messages[0].text, "{\"t\":\"h\"}");
  EXPECT_EQ(inbox.messages[1].bytes, "abc");
  EXPECT_TRUE(inbox.messages[2].bytes.isEmpty());
  EXPECT_EQ(inbox.messages[3].text, QStringLiteral("ё"));
  EXPECT_EQ(inbox.messages[4].bytes, big);
  EXPECT_FALSE(inbox.ended);
}

struct BadFrame {
  const char* name;
  QByteArray bytes;
};

TEST(LanLink, BadFramesEndTheConnection) {
  // The too-long row announces one byte over the limit and sends no body, so the header alone must
  // end the connection. In the last row c3 opens a two-byte UTF-8 sequence that 28 cannot
  // continue.
  const BadFrame rows[] = {
      {"too long", frame(1, {}, kLanMaxFrame + 1)},
      {"type 2", frame(2, "x")},
      {"text not utf-8", frame(0, "\xc3\x28")},
  };
  for (const auto& row : rows) {
    auto server = startServer();
    RawPeer peer(server->offer().p);
    auto channel = acceptedAfterHello(*server, peer);
    ASSERT_TRUE(channel);
    Inbox inbox(*channel);
    // A good frame goes ahead in the same write: it must still be delivered, and nothing after it.
    peer.send(frame(1, "ok") + row.bytes);
    EXPECT_TRUE(waitUntil([&] { return inbox.ended; })) << row.name;
    EXPECT_EQ(inbox.messages.size(), 1u) << row.name;
    EXPECT_TRUE(peer.closedByPeer()) << row.name;
  }
}

TEST(LanLink, WrongHellosCloseAndTheServerKeepsWaiting) {
  auto server = startServer();
  const QByteArray token = server->offer().t;
  QByteArray wrong = token;
  // One flipped bit keeps the token at 32 bytes, so this row tests the comparison and not the
  // length check.
  wrong[0] = char(wrong[0] ^ 1);
  // In the first row mid(5) strips the header, so the correct hello JSON travels as a bytes frame.
  const BadFrame rows[] = {
      {"hello as bytes", frame(1, helloFrame(token).mid(5))},
      {"other kind", helloFrame(token, "hi")},
      {"wrong token", helloFrame(wrong)},
      {"short token", helloFrame(token.left(31))},
      {"not json", frame(0, "hello")},
      // Before the hello nothing large is taken: closed at the header.
      {"large first frame", frame(0, {}, 1025)},
  };
  // All rows use one server, and each peer is closed before the next dials. The good peer
  // afterwards shows that no failed hello used up the server.
  for (const auto& row : rows) {
    RawPeer peer(server->offer().p);
    peer.send(row.bytes);
    EXPECT_TRUE(peer.closedByPeer()) << row.name;
  }
  RawPeer good(server->offer().p);
  auto channel = acceptedAfterHello(*server, good);
  EXPECT_TRUE(channel);
}

TEST(LanLink, FirstVerifiedHelloWins) {
  auto server = startServer();
  RawPeer first(server->offer().p, QStringLiteral("127.0.0.2"));
  RawPeer second(server->offer().p, QStringLiteral("127.0.0.3"));
  // Both connections must be waiting before the first hello, so that the second is a real rival
  // already holding a slot.
  ASSERT_TRUE(waitUntil([&] { return server->waiting() == 2; }));
  first.send(helloFrame(server->offer().t));
  auto channel = runTask(server->accepted());
  ASSERT_TRUE(channel);
  Inbox inbox(*channel);
  // The token is right, yet it comes too late: the server has its peer. The first channel must
  // keep working after this.
  second.send(helloFrame(server->offer().t));
  EXPECT_TRUE(second.closedByPeer());
  first.send(frame(0, "{}"));
  EXPECT_TRUE(waitUntil([&] { return inbox.messages.size() == 1; }));
}

// Silent connections, from one host or from many, never keep the real peer out: each source
// holds at most two hello slots, and a full server makes room by closing the oldest silent one.
TEST(LanLink, SilentConnectionsNeverKeepTheRealPeerOut) {
  struct Case {
    const char* name;
    bool manySources;
    // The count at which waiting() levels off.
    int waitingAfter;
  };
  const Case cases[] = {
      {"nine from one host", false, LanServer::kMaxWaitingPerSource},
      {"nine from nine hosts", true, LanServer::kMaxWaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer();
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 9; ++i) {
      const QString from = c.manySources ? QStringLiteral("127.0.0.%1").arg(10 + i) : QStringLiteral("127.0.0.9");
      silent.push_back(std::make_unique<RawPeer>(server->offer().p, from));
      // Waiting after each dial makes the order of age certain. With a cap of two the count runs
      // 1, 2, 2, and so on, since each newcomer beyond the cap replaces an older one.
      ASSERT_TRUE(waitUntil([&] { return server->waiting() == std::min(i + 1, c.waitingAfter); }));
    }
    // The oldest were pushed out; the newest still wait.
    EXPECT_TRUE(silent.front()->closedByPeer());
    EXPECT_EQ(silent.back()->socket->state(), QAbstractSocket::ConnectedState);
    auto client = runTask(lanConnect(server->offer(), anyAddress));
    ASSERT_TRUE(client);
    EXPECT_TRUE(runTask(server->accepted()));
  }
}

// A peer's offer names what this device dials: only private, link-local and unique-local IP
// literals, once each, at most eight.
TEST(LanLink, OnlyLanLiteralsOfAnOfferAreDialled) {
  const QStringList offered = {
      QStringLiteral("192.168.1.20"), QStringLiteral("127.0.0.1"),     QStringLiteral("localhost"),
      QStringLiteral("8.8.8.8"),      QStringLiteral("10.1.2.3"),      QStringLiteral("printer.lan"),
      QStringLiteral("172.16.0.1"),   QStringLiteral("172.32.0.1"),    QStringLiteral("169.254.7.7"),
      QStringLiteral("::1"),          QStringLiteral("2001:db8::1"),   QStringLiteral("fd12::5"),
      QStringLiteral("fe80::1"),      QStringLiteral("::ffff:10.9.9.9"), QStringLiteral("192.168.1.20"),
      QStringLiteral("0.0.0.0"),      QStringLiteral("224.0.0.1"),     QStringLiteral("10.0.0.8"),
      QStringLiteral("10.0.0.9"),     QStringLiteral("10.0.0.10")};
  EXPECT_EQ(lanDialList(offered),
            (QStringList{QStringLiteral("192.168.1.20"), QStringLiteral("10.1.2.3"), QStringLiteral("172.16.0.1"),
                         QStringLiteral("169.254.7.7"), QStringLiteral("fd12::5"), QStringLiteral("fe80::1"),
                         QStringLiteral("10.9.9.9"), QStringLiteral("10.0.0.8")}));
  EXPECT_TRUE(lanDialList({QStringLiteral("127.0.0.1"), QStringLiteral("203.0.113.5")}).isEmpty());
}

// An offer of 3,000 addresses that take the connection and never answer: a few dials at a time,
// the next when one fails, eight in all, and the attempt ends after its 5 s.
TEST(LanLink, AHugeOfferIsDialledAFewAtATime) {
  QTcpServer silent;
  // Listening on every IPv4 address lets one server take dials to all the 127.0.x.y addresses
  // below.
  ASSERT_TRUE(silent.listen(QHostAddress::AnyIPv4, 0));
  // The server owns these sockets, and the list only grows, so its size is the total number of
  // dials so far.
  std::vector<QTcpSocket*> taken;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = silent.nextPendingConnection()) taken.push_back(s);
  });
  FakeClock clock;
  ScopedClock scoped(clock);
  LanOffer offer{{}, silent.serverPort(), QByteArray(32, '\1'), QByteArray(32, '\2')};
  for (int i = 0; i < 3000; ++i) offer.a << QStringLiteral("127.0.%1.%2").arg(i / 250).arg(1 + i % 250);
  auto connected = testing::launch(lanConnect(offer, anyAddress));
  const auto dropAll = [&] {
    for (QTcpSocket* s : taken) s->abort();
  };
  ASSERT_TRUE(waitUntil([&] { return int(taken.size()) == kLanParallelDials; }));
  // Leaves real time for a surplus dial to show up before the count is checked again.
  testing::spin(200);
  EXPECT_EQ(int(taken.size()), kLanParallelDials);
  dropAll();
  ASSERT_TRUE(waitUntil([&] { return int(taken.size()) == 2 * kLanParallelDials; }));
  dropAll();
  ASSERT_TRUE(waitUntil([&] { return int(taken.size()) == kLanMaxAddresses; }));
  testing::spin(200);
  EXPECT_EQ(int(taken.size()), kLanMaxAddresses);
  // The last dials are left open, so only the time limit can now end the attempt.
  EXPECT_FALSE(connected->done);
  clock.advance(kLanConnectMs);
  EXPECT_TRUE(waitUntil([&] { return connected->done; }));
  EXPECT_FALSE(connected->error);
}

// On virtual time the 5 s limit never fires, so these end by themselves.
TEST(LanLink, WrongFingerprintGivesNullWithoutWaiting) {
  auto server = startServer();
  FakeClock clock;
  ScopedClock scoped(clock);
  LanOffer offer = server->offer();
  // Address, port and token stay right; one changed bit in the fingerprint must be enough to
  // refuse the server.
  offer.fp[5] = char(offer.fp[5] ^ 0x40);
  EXPECT_FALSE(runTask(lanConnect(offer, anyAddress)));
  offer.a.clear();
  EXPECT_FALSE(runTask(lanConnect(offer, anyAddress)));
}

TEST(LanLink, ReachableAddressIsUsedWithoutWaitingForTheOther) {
  auto server = startServer();
  FakeClock clock;
  ScopedClock scoped(clock);
  LanOffer offer = server->offer();
  offer.a = QStringList{QStringLiteral("203.0.113.1"), QStringLiteral("::1"), QStringLiteral("127.0.0.1")};
  auto client = runTask(lanConnect(offer, anyAddress));
  ASSERT_TRUE(client);
  auto accepted = runTask(server->accepted());
  ASSERT_TRUE(accepted);
  Inbox inbox(*accepted);
  runTask(client->sendBytes("abc"));
  ASSERT_TRUE(waitUntil([&] { return inbox.messages.size() == 1; }));
  EXPECT_EQ(inbox.messages[0].bytes, "abc");
  client->close();
  EXPECT_TRUE(waitUntil([&] { return inbox.ended; }));
}

TEST(LanLink, SilentPeerEndsAfterFiveSeconds) {
  // Takes the TCP connection and never answers the TLS handshake.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  FakeClock clock;
  ScopedClock scoped(clock);
  // Unset until the attempt ends, which tells "still running" apart from "ended with no channel".
  std::optional<bool> gotChannel;
  // The coroutine reads its capture through the lambda object, so the lambda is kept in a named
  // variable that outlives the run. The offer is taken by value for the same reason.
  auto attempt = [&gotChannel](LanOffer offer) -> QCoro::Task<void> {
    auto connecting = lanConnect(std::move(offer), anyAddress);
    gotChannel = bool(co_await connecting);
  };
  auto connected = testing::launch(attempt(LanOffer{
      {QStringLiteral("127.0.0.1")}, silent.serverPort(), QByteArray(32, '\1'), QByteArray(32, '\2')}));
  ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
  // Stops 1 ms short of the limit, and the spin lets a limit that fires too early show itself.
  clock.advance(kLanConnectMs - 1);
  testing::spin(20);
  EXPECT_FALSE(connected->done);
  clock.advance(1);
  EXPECT_TRUE(waitUntil([&] { return connected->done; }));
  EXPECT_FALSE(connected->error);
  EXPECT_EQ(gotChannel, false);
}

// The fixed seed gives the same bytes on each run. n must be a multiple of 4, since only whole
// 32-bit words are filled.
QByteArray randomPayload(qsizetype n) {
  QByteArray out(n, Qt::Uninitialized);
  QRandomGenerator gen(42);
  gen.fillRange(reinterpret_cast<quint32*>(out.data()), n / 4);
  return out;
}

// A whole transfer over the machine's own addresses (the non-loopback ones when it has any).
TEST(LanLink, FileMovesOverTheLink) {
  const QStringList addresses = lanAddresses().isEmpty() ? loopback() : lanAddresses();
  auto server = startServer([addresses] { return addresses; });
  for (const QString& a : server->offer().a) {
    const QHostAddress ip(a);
    // Loopback may be offered only when it is the fallback for a machine with no other address.
    EXPECT_FALSE(ip.isLoopback() && addresses != loopback());
    EXPECT_FALSE(ip.isLinkLocal());
  }
  // 20 MiB of random bytes that barely compress, then 3 MiB of one repeated byte that compresses
  // well.
  const QByteArray data = randomPayload(20 << 20) + QByteArray(3 << 20, 'z');
  auto client = runTask(lanConnect(server->offer(), anyAddress));
  ASSERT_TRUE(client);
  auto accepted = runTask(server->accepted());
  ASSERT_TRUE(accepted);
  auto sink = std::make_shared<testing::MemorySink>();
  FileSender sender(accepted, std::make_shared<testing::MemorySource>(data), TransferProtocol::lan, {}, true);
  FileReceiver receiver(client, sink, data.size(), TransferProtocol::lan, false);
  // The sender is launched without waiting, because both ends share this thread's event loop and
  // the receiver must run for the transfer to progress.
  auto sent = testing::launch(sender.run());
  runTask(receiver.run());
  ASSERT_TRUE(waitUntil([&] { return sent->done; }));
  EXPECT_FALSE(sent->error) << sent->errorText().toStdString();
  EXPECT_TRUE(sink->data == data);
}

// Each accepted() gives the same channel, and the server's end leaves it open.
TEST(LanLink, AcceptedChannelOutlivesTheServersLife) {
  // The clock is replaced before the server starts, so that the server's lifetime runs on virtual
  // time.
  FakeClock clock;
  ScopedClock scoped(clock);
  auto server = startServer();
  auto client = runTask(lanConnect(server->offer(), anyAddress));
  ASSERT_TRUE(client);
  auto accepted = runTask(server->accepted());
  ASSERT_TRUE(accepted);
  Inbox inbox(*accepted);
  runTask(client->sendText(QStringLiteral("[]")));
  ASSERT_TRUE(waitUntil([&] { return inbox.messages.size() == 1; })) << "before";
  clock.advance(LanServer::kLifeMs + 1);
  runTask(client->sendText(QStringLiteral("{}")));
  ASSERT_TRUE(waitUntil([&] { return inbox.messages.size() == 2; })) << "after, ended " << inbox.ended;
  EXPECT_FALSE(inbox.ended);
  EXPECT_EQ(runTask(server->accepted()), accepted);
}

TEST(LanLink, ServerClosedWithoutPeerGivesNull) {
  auto server = startServer();
  // Starts waiting before the close, so the close itself must wake a pending accepted(). The call
  // after it checks that a late caller gets null too.
  auto accepted = testing::launch(server->accepted());
  server->close();
  EXPECT_TRUE(waitUntil([&] { return accepted->done; }));
  EXPECT_FALSE(runTask(server->accepted()));
  EXPECT_FALSE(runTask(LanServer::start([] { return QStringList(); })));
}

}  // namespace
}  // namespace pelk
