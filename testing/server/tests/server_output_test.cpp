// What the server writes is under the same bounds as what it reads: answers and frames a
// client does not read count in the memory budget, stop the server reading that client and
// must go out at the body's floor; no close waits on the client; a burst that went silent
// gives way to a transfer that keeps its pace; and uploads that fill the budget make room
// among themselves, never of a download that keeps up.
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "server_client.h"
#include "server_limits.h"
#include "server_media.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;

// A blocking connection to the server; its system takes at most about `receive` bytes of
// what comes (0: as much as it takes) until the client reads them.
int connectedSocket(quint16 port, int receive = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  if (receive > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  // No step of a client waits for ever.
  const timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// A connection whose client reads as little as the test says: its system takes a few KiB
// of what comes (a small receive buffer, set before it connects) and its socket no more
// than `keep` bytes until the test reads them.
std::unique_ptr<QTcpSocket> sparingReader(quint16 port, qint64 keep) {
  const int fd = connectedSocket(port, 4096);
  auto socket = std::make_unique<QTcpSocket>();
  socket->setReadBufferSize(keep);
  EXPECT_TRUE(socket->setSocketDescriptor(fd));
  return socket;
}

// An echo request whose JSON body (and so its answer) is about `bytes` long.
QByteArray echoRequest(const TestServer& server, qint64 bytes) {
  const QByteArray body = R"({"pad":")" + QByteArray(bytes, 'e') + R"("})";
  return "POST /api/echo HTTP/1.1\r\n" + hostLine(server) + "Content-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

int echoStatus(const TestServer& server) {
  return rawExchange(server.port(), "GET /api/echo HTTP/1.1\r\n" + hostLine(server) + "\r\n").status;
}

// A server with short windows, so that a test sees the floor's time pass; the head's time is
// long, so that what closes a connection here is the floor.
class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    Limits& l = limits();
    l.headMs = 60000;
    l.bodyWindowMs = 500;
    l.bodyFloorBytes = 64 * 1024;
    l.idleMs = 800;
    l.closeMs = 1000;
    ASSERT_TRUE(server.start());
  }
  Limits& limits() { return server.area<Limits>(); }
  // Waits for the server to hold no more connections than `at` (and nothing in memory).
  bool settlesAt(int at, int ms = 20000) {
    return waitUntil([&] { return server.openConnections() <= at && server.buffered() == 0; }, ms);
  }
  TestServer server;
};

// Two clients send many echo requests, one after another, and read nothing: each answer
// counts in the budget, nothing more is read from a client while its answer waits, and the
// connections are cut off once their answers stop going out.
TEST_F(Output, EchoedBodiesToAClientThatReadsNothing) {
  limits().bufferedBytes = 24 << 20;
  ASSERT_TRUE(settlesAt(0));
  server.setRecords(TestServer::Records::all);
  constexpr int kRequests = 12;
  const QByteArray request = echoRequest(server, 3 << 20);
  std::vector<std::unique_ptr<QTcpSocket>> deaf;
  for (int n = 0; n < 2; ++n) {
    deaf.push_back(sparingReader(server.port(), 1));
    for (int r = 0; r < kRequests; ++r) deaf.back()->write(request);
  }
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() >= 2; }));
  EXPECT_TRUE(settlesAt(0)) << server.openConnections() << " connections, " << server.buffered() << " bytes held";
  EXPECT_LT(since.elapsed(), 15000);
  EXPECT_LE(server.bufferedPeak(), limits().bufferedBytes);
  // Past the first answer of each (and at most what one read had brought), nothing was read.
  EXPECT_LE(server.requests().size(), 2 * 2) << "requests taken while their answers waited";
  EXPECT_EQ(echoStatus(server), 200);
}

// A realtime channel whose client sends pings and reads no pong, unsigned or signed on:
// its pongs count in the budget, the channel stops being read and is cut off once they stop
// going out, while another channel goes on.
TEST_F(Output, PingsWhosePongsAreNotRead) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  limits().bufferedBytes = 8 << 20;
  Channel honest(server, alice.token);
  ASSERT_TRUE(settlesAt(1));
  for (const bool signedOn : {false, true}) {
    SCOPED_TRACE(signedOn ? "signed on" : "unsigned");
    auto deaf = sparingReader(server.port(), 0);
    QByteArray got;
    QObject::connect(deaf.get(), &QTcpSocket::readyRead, [&] { got += deaf->readAll(); });
    deaf->write(upgradeHead(server));
    ASSERT_TRUE(waitUntil([&] { return got.startsWith("HTTP/1.1 101"); }));
    if (signedOn) {
      deaf->write(wsFrame(kText, true, R"({"t":"auth","token":")" + alice.token.toUtf8() + R"("})"));
      ASSERT_TRUE(waitUntil([&] { return got.contains(R"("t":"hello")"); }));
    }
    QObject::disconnect(deaf.get(), &QTcpSocket::readyRead, nullptr, nullptr);
    deaf->setReadBufferSize(1);
    ASSERT_EQ(server.channelCount(), 2);
    // Pings as fast as the server takes them.
    const QByteArray pings = wsFrame(kText, true, R"({"t":"ping"})").repeated(1000);
    QTimer pinger;
    QObject::connect(&pinger, &QTimer::timeout, [&] {
      if (deaf->state() == QAbstractSocket::ConnectedState && deaf->bytesToWrite() < (1 << 20)) deaf->write(pings);
    });
    pinger.start(5);
    QElapsedTimer since;
    since.start();
    EXPECT_TRUE(waitUntil([&] { return server.channelCount() == 1; }, 30000)) << "the channel is still open";
    EXPECT_LT(since.elapsed(), 20000);
    pinger.stop();
    EXPECT_LE(server.bufferedPeak(), limits().bufferedBytes);
    EXPECT_TRUE(settlesAt(1));
    honest.send(Json{{"t", "ping"}});
    EXPECT_TRUE(honest.next("pong"));
  }
}

// A close the server starts does not wait on the client: a channel closed while its pongs
// wait unread (far from the floor's window) is cut off within the close's time and counted
// out.
TEST_F(Output, AChannelClosedWithUnreadPongsIsCountedOut) {
  ASSERT_TRUE(settlesAt(0));
  limits().closeMs = 1500;
  limits().bodyWindowMs = 60000;
  auto deaf = sparingReader(server.port(), 0);
  QByteArray got;
  QObject::connect(deaf.get(), &QTcpSocket::readyRead, [&] { got += deaf->readAll(); });
  deaf->write(upgradeHead(server));
  ASSERT_TRUE(waitUntil([&] { return got.startsWith("HTTP/1.1 101"); }));
  QObject::disconnect(deaf.get(), &QTcpSocket::readyRead, nullptr, nullptr);
  deaf->setReadBufferSize(1);
  const QByteArray pings = wsFrame(kText, true, R"({"t":"ping"})").repeated(1000);
  QTimer pinger;
  QObject::connect(&pinger, &QTimer::timeout, [&] {
    if (deaf->bytesToWrite() < (1 << 20)) deaf->write(pings);
  });
  pinger.start(5);
  // Past what a paused channel keeps of what comes: pongs wait.
  ASSERT_TRUE(waitUntil([&] { return server.buffered() >= limits().unsentBytes; }, 30000));
  pinger.stop();
  server.dropChannels();
  QElapsedTimer since;
  since.start();
  EXPECT_TRUE(settlesAt(0, 20000)) << server.openConnections() << " still counted";
  EXPECT_LT(since.elapsed(), limits().closeMs + 3000);
}

// Requests whose answers are never read take every connection the server has: they are cut
// off once their answers stop going out (no close waits on them), counted out as they go,
// and an honest request is served again about an idle time later.
TEST_F(Output, UnreadAnswersPastTheConnectionBoundLeaveInTime) {
  ASSERT_TRUE(settlesAt(0));
  limits().connections = 8;
  limits().bodyWindowMs = 2000;
  const QByteArray request = echoRequest(server, 4 << 20);
  std::vector<std::unique_ptr<QTcpSocket>> deaf;
  for (int n = 0; n < limits().connections; ++n) {
    deaf.push_back(sparingReader(server.port(), 1));
    deaf.back()->write(request);
  }
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() >= limits().connections && server.buffered() > 0; }));
  QElapsedTimer since;
  since.start();
  EXPECT_EQ(echoStatus(server), 503);
  ASSERT_TRUE(waitUntil([&] { return echoStatus(server) == 200; }, 20000));
  EXPECT_LT(since.elapsed(), limits().idleMs + 4 * limits().bodyWindowMs + 5000);
  EXPECT_TRUE(settlesAt(0));
}

// A ring of fresh connections, each sending a burst of a large upload and then nothing,
// while an honest upload goes on at a steady, slower pace: the bursts that went silent give
// way, the honest upload completes.
TEST_F(Output, ARingOfBurstsDoesNotCutASteadyUpload) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  ASSERT_TRUE(settlesAt(0));
  // Silent bursts keep their memory unless it is needed.
  limits().bodyWindowMs = 60000;
  limits().bufferedBytes = 24 << 20;
  limits().paceMs = 500;
  constexpr qint64 kBurst = 1 << 20, kUpload = 3 << 20, kStep = 32 * 1024;
  std::vector<std::unique_ptr<QTcpSocket>> ring;
  QTimer burst;
  QObject::connect(&burst, &QTimer::timeout, [&] {
    auto& s = ring.emplace_back(std::make_unique<QTcpSocket>());
    s->connectToHost(QHostAddress::LocalHost, server.port());
    s->write(uploadHead(server, alice.token, 64 << 20) + QByteArray(kBurst, 'b'));
  });
  burst.start(250);
  QElapsedTimer since;
  since.start();
  waitUntil([&] { return since.elapsed() >= 2000; });

  // About 512 KiB/s: a sixteenth of what the ring brings.
  QTcpSocket steady;
  QByteArray answer;
  QObject::connect(&steady, &QTcpSocket::readyRead, [&] { answer += steady.readAll(); });
  steady.connectToHost(QHostAddress::LocalHost, server.port());
  ASSERT_TRUE(steady.waitForConnected(5000));
  steady.write(uploadHead(server, alice.token, kUpload));
  qint64 sent = 0;
  QTimer pace;
  QObject::connect(&pace, &QTimer::timeout, [&] {
    if (sent >= kUpload) return;
    steady.write(QByteArray(kStep, 's'));
    sent += kStep;
  });
  pace.start(62);
  ASSERT_TRUE(waitUntil([&] { return answer.contains("\r\n\r\n") || steady.state() != QAbstractSocket::ConnectedState; },
                        30000));
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(300).toStdString();
  burst.stop();
  pace.stop();
  EXPECT_LE(server.bufferedPeak(), limits().bufferedBytes);
  const auto refused = std::count_if(ring.begin(), ring.end(),
                                     [](const auto& s) { return s->peek(12).startsWith("HTTP/1.1 503"); });
  EXPECT_GE(refused, 1) << "the ring never needed more than the budget";
}

// A client that reads a large answer slowly but steadily (about 1 MiB/s, far above the floor)
// gets it whole, though it takes many windows and idle times.
TEST_F(Output, ASlowSteadyReaderGetsALargeAnswerWhole) {
  ASSERT_TRUE(settlesAt(0));
  limits().bufferedBytes = 64 << 20;
  constexpr qint64 kAnswer = 5 << 20;
  auto reader = sparingReader(server.port(), 64 * 1024);
  reader->write(echoRequest(server, kAnswer));
  QByteArray got;
  QTimer pace;
  QObject::connect(&pace, &QTimer::timeout, [&] { got += reader->read(48 * 1024); });
  pace.start(50);
  QElapsedTimer since;
  since.start();
  const auto whole = [&] {
    const qsizetype end = got.indexOf("\r\n\r\n");
    if (end < 0) return false;
    const qsizetype at = got.indexOf("Content-Length: ");
    return at >= 0 && got.size() >= end + 4 + got.mid(at + 16, got.indexOf("\r\n", at) - at - 16).toLongLong();
  };
  ASSERT_TRUE(waitUntil([&] { return whole() || reader->state() != QAbstractSocket::ConnectedState; }, 60000));
  pace.stop();
  // What came before a close.
  got += reader->readAll();
  EXPECT_TRUE(whole()) << got.size() << " bytes came before the connection closed";
  EXPECT_TRUE(got.startsWith("HTTP/1.1 200"));
  EXPECT_GT(since.elapsed(), 4 * limits().bodyWindowMs) << "the answer went out faster than the test means";
  const Json echoed = Json::parse(got.mid(got.indexOf("\r\n\r\n") + 4).toStdString(), nullptr, false);
  ASSERT_TRUE(echoed.is_object());
  EXPECT_EQ(echoed["body"]["pad"].get<std::string>().size(), size_t(kAnswer));
}

// Writes all of the bytes to a blocking socket; false when the connection failed first.
bool sendAll(int fd, const QByteArray& bytes) {
  for (qsizetype at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += n;
  }
  return true;
}

// The answer a blocking socket reads, `perTick` bytes each 50 ms (0: as it comes), until its
// announced body came or the connection ended.
QByteArray readAnswer(int fd, qint64 perTick) {
  QByteArray got;
  qint64 whole = -1;
  QByteArray chunk(256 * 1024, Qt::Uninitialized);
  auto tick = std::chrono::steady_clock::now();
  while (whole < 0 || got.size() < whole) {
    const qint64 want = perTick > 0 ? std::min<qint64>(perTick, chunk.size()) : chunk.size();
    qint64 read = 0;
    while (read < want && (whole < 0 || got.size() < whole)) {
      const ssize_t n = ::recv(fd, chunk.data(), size_t(want - read), 0);
      if (n <= 0) return got;
      got.append(chunk.constData(), n);
      read += n;
      const qsizetype end = got.indexOf("\r\n\r\n");
      const qsizetype at = got.indexOf("Content-Length: ");
      if (whole < 0 && end >= 0 && at >= 0 && at < end)
        whole = end + 4 + got.mid(at + 16, got.indexOf("\r\n", at) - at - 16).toLongLong();
    }
    if (perTick > 0) std::this_thread::sleep_until(tick += std::chrono::milliseconds(50));
  }
  return got;
}

// A download beside five uploads that come as fast as they are taken and fill the budget
// again and again (a new one as each is answered): read at about 2 MiB/s, or as fast as
// the client reads, it comes whole; room for the uploads' bytes is made among the uploads,
// each answered 200 or 503 as the budget gives it. The clients are threads of their own,
// as programs beside the server would be.
TEST_F(Output, ADownloadBesideUploadsThatFillTheBudgetComesWhole) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  ASSERT_TRUE(settlesAt(0));
  limits().bufferedBytes = 16 << 20;
  // The floor's window is long enough that a busy machine's server answers every client in it.
  limits().bodyWindowMs = 5000;
  constexpr qint64 kUpload = 3 << 20;
  constexpr int kUploads = 5;
  const QByteArray uploaded = uploadHead(server, alice.token, kUpload) + QByteArray(kUpload, 'u');
  const quint16 port = server.port();
  struct Case {
    const char* what;
    qint64 size;
    qint64 perTick;  // read each 50 ms; 0: as it comes
    int receive;     // what the client's system takes ahead of it
  };
  for (const Case& c : {Case{"about 2 MiB/s", 6 << 20, 100 * 1024, 64 * 1024}, Case{"as fast as it reads", 16 << 20, 0, 0}}) {
    SCOPED_TRACE(c.what);
    QByteArray file(c.size, Qt::Uninitialized);
    for (qint64 i = 0; i < c.size; ++i) file[i] = char((i * 7 + i / 251) & 0xff);
    const QString id = server.area<MediaArea>().put(file);

    std::atomic<bool> downloading{true};
    std::mutex lock;
    std::vector<int> statuses;
    std::vector<std::thread> uploads;
    std::atomic<int> uploading{kUploads};
    for (int n = 0; n < kUploads; ++n) {
      uploads.emplace_back([&] {
        while (downloading) {
          const int fd = connectedSocket(port);
          // A refusal may come before the whole body went.
          sendAll(fd, uploaded);
          const QByteArray answer = readAnswer(fd, 0);
          ::close(fd);
          const int status = answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
          std::lock_guard<std::mutex> hold(lock);
          statuses.push_back(status);
        }
        --uploading;
      });
    }
    waitUntil([&] { return server.buffered() >= limits().bufferedBytes / 2; }, 5000);

    std::atomic<bool> done{false};
    QByteArray got;
    const QByteArray request = "GET /api/media/" + id.toLatin1() + " HTTP/1.1\r\n" + hostLine(server) +
                               "Authorization: Bearer " + alice.token.toLatin1() + "\r\n\r\n";
    std::thread reader([&] {
      const int fd = connectedSocket(port, c.receive);
      sendAll(fd, request);
      got = readAnswer(fd, c.perTick);
      ::close(fd);
      done = true;
    });
    const bool ended = waitUntil([&] { return done.load(); }, 90000);
    downloading = false;
    // The threads are joined once they ended: the server answers them meanwhile.
    const bool uploadsEnded = waitUntil([&] { return uploading == 0; }, 30000);
    reader.join();
    for (auto& upload : uploads) upload.join();
    ASSERT_TRUE(ended);
    const qsizetype head = got.indexOf("\r\n\r\n") + 4;
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200")) << got.left(300).toStdString();
    EXPECT_EQ(got.size() - head, c.size) << "the download was cut off";
    EXPECT_TRUE(got.mid(head) == file) << "the download's bytes differ";
    EXPECT_TRUE(uploadsEnded);
    EXPECT_LE(server.bufferedPeak(), limits().bufferedBytes);
    const auto count = [&](int status) { return std::count(statuses.begin(), statuses.end(), status); };
    EXPECT_GE(count(503), 1) << "the uploads never filled the budget";
    EXPECT_GE(count(200), 1);
    EXPECT_EQ(count(200) + count(503), qsizetype(statuses.size()));
    EXPECT_TRUE(settlesAt(0));
  }
}

}  // namespace
}  // namespace pelk::testserver
