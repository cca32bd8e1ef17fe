// A streamed response whose reader falls behind: bounded memory, nothing lost, no stall.
#include <QNetworkReply>

#include "net_fixture.h"
#include "platform/net_platform.h"

namespace pelk::testing {
namespace {

// Serves an 8 MiB body, far more than a stalled reply should hold, so the transfer cannot finish
// while nobody reads. open() returns once the head has arrived, with the body still to be read.
class HttpStreamTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    body.resize(8 << 20);
    // i * 131 alone repeats every 256 bytes, so swapped blocks could look alike. Adding i / 4099
    // shifts the pattern along the body: byte 0 is 0, while byte 1048576 is 255.
    for (qsizetype i = 0; i < body.size(); ++i) body[i] = char((i * 131 + i / 4099) & 0xff);
    server.route("GET", QStringLiteral("/big"), [this](const testserver::Request&, const testserver::Params&,
                                                       testserver::Reply& reply) {
      reply.raw(200, {{"Content-Type", "application/octet-stream"}}, body);
    });
    http = createHttpClient(std::nullopt);
  }
  std::unique_ptr<HttpStream> open() {
    QUrl url = server.baseUrl();
    url.setPath(QStringLiteral("/big"));
    auto stream = std::make_unique<HttpStream>(http->manager()->get(QNetworkRequest(url)));
    runTask(stream->head(10'000));
    return stream;
  }

  QByteArray body;
  std::unique_ptr<HttpClient> http;
};

TEST_F(HttpStreamTest, AnIdleReaderHoldsAboutOneMegabyte) {
  auto stream = open();
  EXPECT_EQ(stream->status(), 200);
  // Nobody reads: the reply fills up to its bound and stays there.
  ASSERT_TRUE(waitUntil([&] { return stream->reply()->bytesAvailable() >= (1 << 20); }, 10'000));
  qint64 held = 0;
  // The condition stays false so that the whole 300 ms pass while held records the largest amount
  // buffered.
  waitUntil([&] {
    held = std::max(held, stream->reply()->bytesAvailable());
    return false;
  }, 300);
  EXPECT_LE(held, 2 << 20);
  EXPECT_FALSE(stream->reply()->isFinished());
  // Reading resumes the transfer to the end, byte for byte.
  QByteArray got;
  qint64 largest = 0;
  while (true) {
    auto next = stream->next(10'000);
    auto chunk = runTask(std::move(next));
    if (!chunk) break;
    largest = std::max<qint64>(largest, chunk->size());
    got += *chunk;
  }
  EXPECT_LE(largest, 2 << 20);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  EXPECT_TRUE(stream->reply()->isFinished());
}

TEST_F(HttpStreamTest, ReadAllGetsABodyLargerThanTheBound) {
  auto stream = open();
  // The limit is twice the body, so what is tested is reading past the reply's own smaller buffer.
  const QByteArray got = runTask(stream->readAll(10'000, 16 << 20));
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

}  // namespace
}  // namespace pelk::testing
