// The playback source of the media service: ranges of an encrypted file from a recent
// upload, the encrypted cache or the server (GET with Range, 206), over real loopback HTTP.
#include <gmock/gmock.h>

#include "media/hashing.h"
#include "loopback_http.h"
#include "media_crypto.h"
#include "media_service_fixture.h"

namespace pelk {
namespace {

using testing::exchange;
using testing::HttpReply;
using testing::launch;
using testing::httpRequest;
using testing::pattern;
using testing::runTask;
using testing::waitUntil;

using pelk::testing::kMiB;
// Two whole blocks of sixteen chunks and a short third one.
constexpr qint64 kSize = 2 * kMiB + 70003;

class ProgressiveTest : public testing::MediaServiceFixture {
 protected:
  void SetUp() override {
    MediaServiceFixture::SetUp();
    ref = runTask(service->upload(4, pattern(0, kSize)));
    ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
    viewer = makeService(QStringLiteral("viewer"));
  }

  HttpReply get(ProgressiveMediaSource& source, const QByteArray& range = {}) {
    return exchange(source.url(), httpRequest(source.url(), range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n"));
  }
  // GETs of the file at the server, and how many of them asked for a range.
  int mediaGets() const { return requestsOf("GET", QStringLiteral("/api/media/")); }
  int rangedGets() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "GET" && r.hasHeader("range");
    return n;
  }
  static QByteArray contentRange(qint64 first, qint64 last) {
    return "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + QByteArray::number(kSize);
  }

  MediaRef ref;
  std::unique_ptr<MediaService> viewer;  // a device that has never seen the file
};

// Reads at offsets, across chunk and block borders and past the end, answered by ranged
// GETs of the server: the file is never downloaded whole.
TEST_F(ProgressiveTest, RangesOfAFileOnlyTheServerHasAreReadByRange) {
  auto source = runTask(viewer->openProgressive(ref));
  struct Case {
    QByteArray range;
    int status;
    qint64 first, last;
  };
  const std::vector<Case> cases{
      {"bytes=0-0", 206, 0, 0},
      {"bytes=65530-65545", 206, 65530, 65545},            // two chunks
      {"bytes=1048570-1048590", 206, 1048570, 1048590},    // two blocks
      {"bytes=2097000-", 206, 2097000, kSize - 1},         // into the short last block
      {"bytes=100-999999999", 206, 100, kSize - 1},        // end clamped
      {"bytes=-5", 206, kSize - 5, kSize - 1},             // suffix
      {"", 200, 0, kSize - 1},
      {"bytes=" + QByteArray::number(kSize) + "-", 416, 0, -1},  // past the end
  };
  for (const Case& c : cases) {
    const HttpReply r = get(*source, c.range);
    EXPECT_EQ(r.status, c.status) << c.range.constData();
    if (c.status == 416) {
      EXPECT_EQ(r.headers.value("content-range"), "bytes */" + QByteArray::number(kSize));
      EXPECT_TRUE(r.body.isEmpty());
      continue;
    }
    if (c.status == 206) EXPECT_EQ(r.headers.value("content-range"), contentRange(c.first, c.last)) << c.range.constData();
    ASSERT_EQ(r.body.size(), c.last - c.first + 1) << c.range.constData();
    EXPECT_TRUE(r.body == pattern(c.first, c.last - c.first + 1)) << c.range.constData();
  }
  // The header once, then each block once: the decrypted blocks are kept.
  EXPECT_EQ(mediaGets(), 4);
  EXPECT_EQ(rangedGets(), mediaGets());
  // Viewing keeps nothing on disk.
  EXPECT_FALSE(runTask(viewer->cipherCache()->get(ref.id)));
}

// A server that breaks off a range: a request not yet answered gets 502, one that is already
// streaming is cut short, and the next request reads the range again.
TEST_F(ProgressiveTest, ServerFailureMidWay) {
  auto source = runTask(viewer->openProgressive(ref));
  EXPECT_EQ(get(*source, "bytes=0-99").body, pattern(0, 100));  // header and first block

  // Every GET breaks until the server mends: the network layer may send a GET again on its
  // own when the connection closes early, which would use up a counted break.
  media().breakAfter = 1000;
  media().breakTimes = 1000;
  EXPECT_EQ(get(*source, "bytes=1048576-1048675").status, 502);

  // Block one comes from memory and goes out; block two breaks after it.
  const HttpReply cut = get(*source, "bytes=0-");
  EXPECT_EQ(cut.status, 206);
  EXPECT_EQ(cut.headers.value("content-length"), QByteArray::number(kSize));
  EXPECT_LT(cut.body.size(), kSize);
  EXPECT_TRUE(cut.body == pattern(0, cut.body.size()));

  media().breakTimes = 0;
  const HttpReply again = get(*source, "bytes=1048576-");
  EXPECT_EQ(again.status, 206);
  EXPECT_TRUE(again.body == pattern(kMiB, kSize - kMiB));

  // A file the server no longer has fails the range, not the source.
  media().goneStatus = 410;
  auto other = makeService(QStringLiteral("other"));
  auto gone = runTask(other->openProgressive(ref));
  EXPECT_EQ(get(*gone, "bytes=0-9").status, 502);
}

// A file uploaded a moment ago plays from memory while its copy waits to be stored, and from
// the stored copy after that; the server is never asked.
TEST_F(ProgressiveTest, SenderPlaysItsUploadWithoutTheServer) {
  // Holds the cache's queue: a copy check waits there behind a background job held open here.
  auto gate = std::make_shared<SharedResult<int>>();
  struct Release {
    std::shared_ptr<SharedResult<int>> gate;
    ~Release() {
      if (!gate->done()) gate->setValue(0);
    }
  } release{gate};
  auto held = launch(backgroundQueue().run([gate]() -> QCoro::Task<int> {
    SharedResult<int>::Awaiter wait{gate};
    co_return co_await wait;
  }));
  auto checking = launch(service->cipherCache()->source(ref.id));

  const QByteArray bytes = pattern(5000, 150000);  // small enough to be hashed in place
  const MediaRef fresh = runTask(service->upload(4, bytes));
  ASSERT_TRUE(service->hasRecentUpload(fresh.id));
  ASSERT_EQ(service->pendingCopyWrites(), 1);
  media().goneStatus = 404;
  const int before = mediaGets();
  auto early = runTask(service->openProgressive(fresh));
  EXPECT_TRUE(get(*early, "bytes=65530-65545").body == bytes.mid(65530, 16));
  EXPECT_TRUE(get(*early).body == bytes);

  gate->setValue(1);
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0 && checking->done; }));
  EXPECT_FALSE(service->hasRecentUpload(fresh.id));
  auto late = runTask(service->openProgressive(fresh));
  EXPECT_TRUE(get(*late, "bytes=100000-").body == bytes.mid(100000));
  EXPECT_EQ(mediaGets(), before);
}

// A file the server no longer holds (410) plays from another device's copy, fetched once for
// every range and kept; without a copy, or with one of another length, the ranges fail.
TEST_F(ProgressiveTest, AFileTheServerNoLongerHoldsPlaysFromAnotherDevicesCopy) {
  const QByteArray copy = *runTask(service->cipherCache()->get(ref.id));
  struct Case {
    const char* name;
    std::optional<QByteArray> replica;
    bool plays;
  };
  const std::vector<Case> cases{
      {"copy", copy, true},
      {"no copy", std::nullopt, false},
      {"short copy", copy.left(copy.size() - 1), false},
  };
  media().goneStatus = 410;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = makeService(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
    int asked = 0;
    device->replicaFetcher = [&asked, &c](MediaRef, std::function<void(double)>,
                                          Cancellation) -> QCoro::Task<std::optional<QByteArray>> {
      ++asked;
      co_return c.replica;
    };
    auto source = runTask(device->openProgressive(ref));
    const HttpReply first = get(*source, "bytes=1048570-1048590");
    const HttpReply second = get(*source, "bytes=0-99");
    EXPECT_EQ(asked, 1);
    if (!c.plays) {
      EXPECT_EQ(first.status, 502);
      EXPECT_EQ(second.status, 502);
      EXPECT_FALSE(runTask(device->cipherCache()->get(ref.id)));
      continue;
    }
    EXPECT_TRUE(first.body == pattern(1048570, 21));
    EXPECT_TRUE(second.body == pattern(0, 100));
    EXPECT_TRUE(runTask(device->cipherCache()->get(ref.id)) == copy);
  }
}

// A device that fetched the file reads it from its encrypted cache; a copy that no longer
// opens is dropped and the range comes from the server.
TEST_F(ProgressiveTest, CachedCopyServesRangesAndADamagedOneIsDropped) {
  EXPECT_TRUE(runTask(viewer->fetch(ref)) == pattern(0, kSize));
  const int afterFetch = mediaGets();
  {
    auto source = runTask(viewer->openProgressive(ref));
    EXPECT_TRUE(get(*source, "bytes=1048570-1048590").body == pattern(1048570, 21));
    EXPECT_EQ(mediaGets(), afterFetch);
  }
  {
    QFile f(cacheDir(*viewer) + QLatin1Char('/') + ref.id + QStringLiteral(".enc"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(100);  // inside the first chunk
    f.write("XX");
  }
  auto source = runTask(viewer->openProgressive(ref));
  EXPECT_TRUE(get(*source, "bytes=0-99").body == pattern(0, 100));
  EXPECT_FALSE(runTask(viewer->cipherCache()->get(ref.id)));
  EXPECT_EQ(rangedGets(), 1);
}

// A reference with the file's id and another key reads nothing and drops nothing.
TEST_F(ProgressiveTest, AnotherKeyNeverDropsTheKeptCopy) {
  EXPECT_TRUE(runTask(viewer->fetch(ref)) == pattern(0, kSize));
  MediaRef forged = ref;
  forged.key = MediaCrypto::newKey();
  auto source = runTask(viewer->openProgressive(forged));
  EXPECT_EQ(get(*source, "bytes=0-99").status, 502);
  EXPECT_TRUE(runTask(viewer->cipherCache()->get(ref.id)));
  auto good = runTask(viewer->openProgressive(ref));
  EXPECT_TRUE(get(*good, "bytes=0-99").body == pattern(0, 100));
}

// An account change closes every source of the old account; plain bytes in memory need no
// server, but a source over the server does.
TEST_F(ProgressiveTest, AccountChangeAndNoConnection) {
  auto ranged = runTask(viewer->openProgressive(ref));
  auto inMemory = runTask(viewer->openProgressive(ref, pattern(0, kSize)));
  EXPECT_TRUE(get(*ranged, "bytes=10-19").body == pattern(10, 10));
  EXPECT_TRUE(get(*inMemory, "bytes=2000000-2000009").body == pattern(2000000, 10));
  viewer->clear();
  EXPECT_EQ(get(*ranged, "bytes=10-19").status, 502);
  EXPECT_EQ(get(*inMemory, "bytes=10-19").status, 502);

  current = nullptr;
  auto offline = runTask(viewer->openProgressive(ref, pattern(0, kSize)));
  EXPECT_TRUE(get(*offline, "bytes=0-3").body == pattern(0, 4));
  try {
    runTask(viewer->openProgressive(ref));
    ADD_FAILURE() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Нет соединения с сервером"));
  }
}

}  // namespace
}  // namespace pelk
