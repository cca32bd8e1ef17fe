#include <QRegularExpression>
#include <QHostAddress>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <random>

#include "clock.h"
#include "media_crypto.h"
#include "media/media_source.h"
#include "loopback_http.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;
using pelk::testing::exchange;
using pelk::testing::httpRequest;
using Reply = pelk::testing::HttpReply;

namespace {

// The fixed seed gives the same bytes on every run, so a failing range can be repeated. Varied
// bytes make a reply taken from a wrong offset differ from the expected slice, which a constant
// fill would hide.
QByteArray sourcePattern(qint64 n) {
  std::mt19937 gen(11);
  QByteArray out(qsizetype(n), Qt::Uninitialized);
  for (auto& c : out) c = char(gen());
  return out;
}

// size is the plaintext length, also when the reader fetches from an encrypted container. The
// in-memory readers leave the key empty.
MediaRef refOf(qint64 size, const QByteArray& key = {}, const QString& mime = "video/mp4") {
  MediaRef r;
  r.id = QStringLiteral("0123456789abcdef0123456789abcdef");
  r.key = key;
  r.size = size;
  r.mime = mime;
  return r;
}

}  // namespace

TEST(ProgressiveMediaSource, AnswersRangesOverLoopback) {
  // 1049353 bytes, one full MiB and a short rest, so that a range can cross offset 1048576.
  const QByteArray plain = sourcePattern(1048576 + 777);
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray container = MediaCrypto::encrypt(plain, key);
  // The fetch callback gets inclusive offsets into the container, hence b - a + 1.
  auto reader = std::make_shared<EncryptedMediaReader>(
      refOf(plain.size(), key),
      [container](qint64 a, qint64 b) -> QCoro::Task<QByteArray> { co_return container.mid(a, b - a + 1); },
      [] { return true; });
  auto source = runTask(ProgressiveMediaSource::open(reader));
  const QUrl url = source->url();
  EXPECT_EQ(url.host(), QStringLiteral("127.0.0.1"));
  EXPECT_TRUE(QRegularExpression("^/[0-9a-f]{48}$").match(url.path()).hasMatch());
  const qint64 s = plain.size();
  const QByteArray total = QByteArray::number(s);

  const Reply whole = exchange(url, httpRequest(url));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, plain);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["cache-control"], "no-store");
  EXPECT_EQ(whole.headers["content-length"], total);
  EXPECT_FALSE(whole.headers.contains("content-range"));

  // first and last are inclusive plaintext offsets. Refused ranges use 0 and -1, so the expected
  // length becomes -1 - 0 + 1 = 0 and the body must be empty. An end past the file is clipped to s
  // - 1 = 1049352, while a start equal to the size, or too big for 64 bits, gives 416.
  // "bytes=-500" asks for the last 500 bytes, from 1048853 on.
  struct Case {
    QByteArray range;
    int status;
    QByteArray contentRange;
    qint64 first, last;
  } cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/" + total, 0, 0},
      {"bytes=100-", 206, "bytes 100-" + QByteArray::number(s - 1) + "/" + total, 100, s - 1},
      {"bytes=100-999999999", 206, "bytes 100-" + QByteArray::number(s - 1) + "/" + total, 100, s - 1},
      {"bytes=1048570-1048600", 206, "bytes 1048570-1048600/" + total, 1048570, 1048600},
      {"bytes=-500", 206, "bytes " + QByteArray::number(s - 500) + "-" + QByteArray::number(s - 1) + "/" + total, s - 500, s - 1},
      {"bytes=5-2", 416, "bytes */" + total, 0, -1},
      {"bytes=-", 416, "bytes */" + total, 0, -1},
      {"bytes=" + total + "-", 416, "bytes */" + total, 0, -1},
      {"items=0-1", 416, "bytes */" + total, 0, -1},
      {"bytes=0-1,5-6", 416, "bytes */" + total, 0, -1},
      {"bytes=99999999999999999999999-", 416, "bytes */" + total, 0, -1},
  };
  for (const Case& c : cases) {
    const Reply r = exchange(url, httpRequest(url, "Range: " + c.range + "\r\n"));
    EXPECT_EQ(r.status, c.status) << c.range.toStdString();
    EXPECT_EQ(r.headers["content-range"], c.contentRange) << c.range.toStdString();
    // For 1048570-1048600 this compares 31 bytes: 6 before offset 1048576 and 25 from it on.
    EXPECT_EQ(r.body, plain.mid(c.first, c.last - c.first + 1)) << c.range.toStdString();
    if (c.status == 206) {
      EXPECT_EQ(r.headers["content-length"], QByteArray::number(c.last - c.first + 1));
    }
  }

  // HEAD: the same status and headers, no body.
  const Reply head = exchange(url, httpRequest(url, "Range: bytes=10-19\r\n", "HEAD"));
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-range"], "bytes 10-19/" + total);
  // 19 - 10 + 1, the length a GET would have sent, although no body follows.
  EXPECT_EQ(head.headers["content-length"], "10");
  EXPECT_TRUE(head.body.isEmpty());

  // Another path on the same port, or another method: 404.
  EXPECT_EQ(exchange(url, httpRequest(url, {}, "GET", "/" + QByteArray(48, 'a'))).status, 404);
  // The path is the right one here, so the method alone causes the refusal.
  EXPECT_EQ(exchange(url, httpRequest(url, {}, "POST")).status, 404);

  // After close the reader refuses and the port no longer answers.
  source->close();
  EXPECT_TRUE(reader->isClosed());
  QTcpSocket late;
  late.connectToHost(QStringLiteral("127.0.0.1"), quint16(url.port()));
  // Success means that the wait runs out, so a passing test spends its 300 ms here.
  EXPECT_FALSE(waitUntil([&] { return late.state() == QAbstractSocket::ConnectedState; }, 300));
}

TEST(ProgressiveMediaSource, SmallAndEmptyFilesAndFailures) {
  const QByteArray plain = sourcePattern(300);
  bool alive = true;
  // The flag is captured by reference, so flipping it later changes the reader's answer while the
  // source stays open.
  auto small = std::make_shared<MemoryMediaReader>(refOf(300), plain, [&] { return alive; });
  auto source = runTask(ProgressiveMediaSource::open(small));
  const Reply suffix = exchange(source->url(), httpRequest(source->url(), "Range: bytes=-500\r\n"));
  EXPECT_EQ(suffix.status, 206);
  // A suffix longer than the file is cut to the whole file: 500 asked of 300 gives 0-299, still as
  // a 206.
  EXPECT_EQ(suffix.headers["content-range"], "bytes 0-299/300");
  EXPECT_EQ(suffix.body, plain);
  // A reader that refuses before the reply begins: 502, empty.
  alive = false;
  const Reply failed = exchange(source->url(), httpRequest(source->url()));
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(failed.body.isEmpty());

  auto empty = std::make_shared<MemoryMediaReader>(refOf(0), QByteArray(), [] { return true; });
  auto emptySource = runTask(ProgressiveMediaSource::open(empty));
  const Reply none = exchange(emptySource->url(), httpRequest(emptySource->url()));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.headers["content-length"], "0");
  EXPECT_TRUE(none.body.isEmpty());
  const Reply ranged = exchange(emptySource->url(), httpRequest(emptySource->url(), "Range: bytes=0-\r\n"));
  // An empty file has no byte 0, so even an open range from 0 cannot be met.
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.headers["content-range"], "bytes */0");
}

// The type comes from the media reference and ends up in a response header, where a line break
// could start a header of its own. A value that is not a bare type/subtype, such as one with
// parameters or Cyrillic letters, is replaced as a whole, not trimmed.
TEST(ProgressiveMediaSource, ContentTypeIsOnlyAPlainToken) {
  struct Case {
    QString mime;
    QByteArray sent;
  } cases[] = {
      {"video/mp4", "video/mp4"},
      {"audio/x-m4a", "audio/x-m4a"},
      {"video/mp4\r\nSet-Cookie: a=b", "application/octet-stream"},
      {"video/mp4\n", "application/octet-stream"},
      {"video/mp4; codecs=avc1", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"видео/mp4", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressiveMediaSource::contentTypeOf(c.mime), c.sent) << c.mime.toStdString();
  }
  // The same bad value now goes through a real reply, which must carry the fallback type and gain
  // no extra header.
  auto reader = std::make_shared<MemoryMediaReader>(
      refOf(4, {}, QStringLiteral("video/mp4\r\nSet-Cookie: a=b")), QByteArray("abcd"), [] { return true; });
  auto source = runTask(ProgressiveMediaSource::open(reader));
  const Reply r = exchange(source->url(), httpRequest(source->url()));
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_FALSE(r.headers.contains("set-cookie"));
}

// Connections beyond the cap are closed at once; one that sends no whole head within 10 s too.
TEST(ProgressiveMediaSource, ConnectionsAreCappedAndSilentOnesTimedOut) {
  FakeClock clock;
  // Set up before the source is opened. Locals are destroyed in reverse order, so the source goes
  // before the clock does.
  ScopedClock scoped{clock};
  auto reader = std::make_shared<MemoryMediaReader>(refOf(4), QByteArray("abcd"), [] { return true; });
  auto source = runTask(ProgressiveMediaSource::open(reader));
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  std::vector<int> ends(9, 0);  // closings seen per socket
  for (int i = 0; i < 9; ++i) {
    auto& s = idle.emplace_back(std::make_unique<QTcpSocket>());
    // Hooked up before connectToHost so that no closing is missed. A new socket is already
    // unconnected and emits nothing for it, so the count stays 0 until the connection ends or
    // fails. i is copied because the loop changes it.
    QObject::connect(s.get(), &QAbstractSocket::stateChanged, [&ends, i](QAbstractSocket::SocketState state) {
      if (state == QAbstractSocket::UnconnectedState) ++ends[i];
    });
    s->connectToHost(QHostAddress::LocalHost, quint16(source->url().port()));
    if (i == 8) break;  // the one past the cap may be closed before it reads as connected
    ASSERT_TRUE(waitUntil([&] { return s->state() == QAbstractSocket::ConnectedState; }, 5000));
    // The blank line that ends a request head is left out, so the server has to keep waiting.
    s->write("GET " + source->url().path().toLatin1() + " HTTP/1.1\r\n");  // never finished
  }
  EXPECT_TRUE(waitUntil([&] { return ends[8] == 1; }, 5000));
  // Turning the ninth away must leave the eight earlier connections open.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(ends[i], 0) << i;

  // Jumps the full 10 s, in milliseconds, so that the timeout is reached without a real wait.
  clock.advance(10'000);
  EXPECT_TRUE(waitUntil([&] { return std::all_of(idle.begin(), idle.end(), [](const auto& s) {
                            return s->state() == QAbstractSocket::UnconnectedState;
                          }); }, 5000));
  // If the timed-out connections still held their places, this request would be one too many and
  // get no reply.
  const Reply r = exchange(source->url(), httpRequest(source->url()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, QByteArray("abcd"));
}

TEST(ProgressiveMediaSource, PreparesOnlyTheStreamingBackEnd) {
  // Records the properties in call order as "name=value", so the whole sequence can be compared at
  // once.
  struct Player : StreamingPlayer {
    QString name;
    QStringList set;
    QString backend() const override { return name; }
    QCoro::Task<void> setProperty(QString n, QString v) override {
      set << n + "=" + v;
      co_return;
    }
  };
  Player mpv;
  mpv.name = QStringLiteral("mpv");
  runTask(prepareStreamingPlayer(mpv));
  // Comparing the full list fails on an extra property as well as on a missing one.
  EXPECT_EQ(mpv.set, QStringList{"cache-on-disk=no"});
  Player other;
  other.name = QStringLiteral("qt");
  runTask(prepareStreamingPlayer(other));
  EXPECT_TRUE(other.set.isEmpty());
}
