// Uploads and downloads of the API client against the test server.
#include <gmock/gmock.h>

#include "net/api.h"
#include "hostile_http.h"
#include "net_fixture.h"

namespace pelk {
namespace {

using testing::launch;
using testing::runTask;
using testing::waitUntil;
using ::testing::ElementsAre;

// The i / 256 term makes neighbouring 256-byte blocks differ, because i * 7 alone repeats every
// 256 bytes: byte 0 is 0 and byte 256 is 1. A chunk lost, repeated or shifted by one block
// therefore breaks the comparison.
QByteArray patterned(int size) {
  QByteArray out(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) out[i] = char((i * 7 + i / 256) & 0xff);
  return out;
}

class TransferTest : public testing::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    api = std::make_unique<Api>(server.baseUrl(), std::nullopt);
    api->setToken(server.issueToken(7));
  }
  testserver::MediaArea& media() { return testserver::media(server); }

  // Drains a chunk stream into one array.
  static QCoro::Task<QByteArray> collect(QCoro::AsyncGenerator<QByteArray> chunks) {
    QByteArray out;
    // Both begin() and the increment are awaited, since either may suspend until the next chunk
    // arrives. An error inside the stream is rethrown here and ends the task, which is how the
    // tests below see it.
    auto it = co_await chunks.begin();
    while (it != chunks.end()) {
      out += *it;
      co_await ++it;
    }
    co_return out;
  }

  // Advances the virtual clock through each retry wait until the task ends; gives the
  // waits. waiting() tells when a retry wait has begun.
  std::vector<qint64> driveRetries(const std::shared_ptr<testing::Outcome>& out,
                                   const std::function<bool()>& waiting) {
    std::vector<qint64> waits;
    while (!out->done) {
      // Sockets need real time while the virtual clock stands still, so this spins until the task
      // ends or a retry wait begins. Five seconds with neither leaves the loop and returns the
      // waits gathered so far.
      if (!waitUntil([&] { return out->done || waiting(); }, 5000)) break;
      if (out->done) break;
      // The earliest timer is taken to be the retry wait. The delay is measured before advancing,
      // and advancing by exactly that much makes the timer due without running past it.
      const qint64 delay = clock.nextDue() - clock.nowMs();
      waits.push_back(delay);
      clock.advance(delay);
    }
    return waits;
  }
  // The same for a download whose onReconnect(true) counts into reconnects.
  std::vector<qint64> driveReconnects(const std::shared_ptr<testing::Outcome>& out, const int& reconnects) {
    // Remembers the last count that was answered, so one reconnect yields one wait: with
    // reconnects at 1 and seen at 0 the predicate is true once, then false until the count reaches
    // 2.
    int seen = 0;
    return driveRetries(out, [&] {
      if (reconnects == seen) return false;
      seen = reconnects;
      return true;
    });
  }
  // The same for an upload: a pending timer other than the 30 s limit of an attempt and the
  // 15 s connect limit is a wait.
  std::vector<qint64> driveAttempts(const std::shared_ptr<testing::Outcome>& out) {
    return driveRetries(out, [&] {
      // A limit that has just started reads exactly 30000 or 15000, because virtual time moves
      // only in driveRetries. A wait of 1000 differs from both and counts. The value means
      // something only while a timer is pending, hence the first test below.
      const qint64 due = clock.nextDue() - clock.nowMs();
      return clock.pending() > 0 && due != 30000 && due != 15000;
    });
  }

  std::unique_ptr<Api> api;
};

TEST_F(TransferTest, UploadGoesOutInChunksWithExactLength) {
  const QByteArray bytes = patterned(100000);
  std::vector<qint64> sent;
  std::vector<int> attempts;
  // The progress fraction is scaled by the body's size, which turns it back into bytes: 0.65536
  // becomes 65536.
  const J reply = runTask(api->upload(
      bytes, QueryMap{{"kind", "file"}}, nullptr, [&](int a) { attempts.push_back(a); },
      [&](double f) { sent.push_back(qRound64(f * 100000)); }));
  // The first report comes before any byte is counted. Then follow one chunk of 64 KiB and the
  // remaining 34464 bytes.
  EXPECT_THAT(sent, ElementsAre(0, 65536, 100000));
  EXPECT_THAT(attempts, ElementsAre(1));
  ASSERT_EQ(media().uploads.size(), 1);
  EXPECT_EQ(media().uploads[0].contentLength, 100000);
  EXPECT_EQ(media().uploads[0].contentType, "application/octet-stream");
  EXPECT_EQ(media().blobs.at(reply.str("id")), bytes);
  EXPECT_EQ(server.requests().last().query.queryItemValue("kind"), "file");
}

TEST_F(TransferTest, StreamedUploadRefusesMoreBytesThanAnnounced) {
  // The two chunks make 11 bytes against the announced 10. The first passes and is reported as 6
  // of 10; the second must be refused without a progress report of its own.
  auto chunks = []() -> QCoro::AsyncGenerator<QByteArray> {
    co_yield QByteArray(6, 'a');
    co_yield QByteArray(5, 'b');
  };
  std::vector<std::pair<qint64, qint64>> progress;
  try {
    runTask(api->uploadStream(chunks(), 10, nullptr, nullptr,
                              [&](qint64 s, qint64 t) { progress.emplace_back(s, t); }, {}));
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Размер файла изменился");
  }
  EXPECT_THAT(progress, ElementsAre(std::pair<qint64, qint64>{0, 10}, std::pair<qint64, qint64>{6, 10}));
  // Lets anything still on its way reach the server, so that the empty list below is not merely a
  // check made too early.
  testing::spin(20);
  EXPECT_TRUE(media().uploads.isEmpty());
}

TEST_F(TransferTest, UploadRetriesTheConnectionThreeTimes) {
  Api refused(refusedUrl(), std::nullopt);
  std::vector<int> attempts;
  auto out = launch(refused.upload(patterned(10), {}, nullptr, [&](int a) { attempts.push_back(a); }));
  // Three attempts have two waits between them; the last failure is reported without another wait.
  EXPECT_THAT(driveAttempts(out), ElementsAre(1000, 2000));
  EXPECT_THAT(attempts, ElementsAre(1, 2, 3));
  const auto e = out->errorAs<ApiError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), "network");
  EXPECT_EQ(e->message(), "Соединение прервалось. Проверь интернет и нажми «Повторить отправку».");
}

TEST_F(TransferTest, CancelDuringTheWaitBetweenAttempts) {
  Api refused(refusedUrl(), std::nullopt);
  auto cancel = std::make_shared<TransferCancellation>();
  auto out = launch(refused.upload(patterned(10), {}, cancel));
  // A next timer of exactly 1000 ms marks the first wait between attempts. The clock is not
  // advanced after this, so only the cancel can end the task.
  ASSERT_TRUE(waitUntil([&] { return clock.pending() > 0 && clock.nextDue() - clock.nowMs() == 1000; }));
  cancel->cancel();
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  EXPECT_TRUE(out->errorAs<TransferCancelled>());
}

TEST_F(TransferTest, WholeAndRangeDownloads) {
  const QByteArray blob = patterned(300000);
  const QString id = media().put(blob);
  std::vector<double> progress;
  EXPECT_EQ(runTask(api->download(QStringLiteral("/api/media/") + id, [&](double f) { progress.push_back(f); })),
            blob);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  // The path passed in has no query, so the client itself must have added this parameter.
  EXPECT_EQ(server.requests().last().query.queryItemValue("cache"), "2");

  const QString path = QStringLiteral("/api/media/") + id;
  // Both ends of a range are inclusive: 0 to 0 is one byte, and 1000 to 200999 is 200000 bytes.
  EXPECT_EQ(runTask(api->downloadRange(path, 0, 0)), blob.left(1));
  EXPECT_EQ(runTask(api->downloadRange(path, 1000, 200999)), blob.mid(1000, 200000));
  EXPECT_EQ(server.requests().last().header("range"), "bytes=1000-200999");
  // An end before the start is a caller's mistake, so it raises invalid_argument and not an
  // ApiError.
  EXPECT_THROW(runTask(api->downloadRange(path, 5, 4)), std::invalid_argument);

  // The server now answers a range request with the whole file. The client must refuse that and
  // not pass it off as the requested ten bytes.
  media().ignoreRange = true;
  try {
    runTask(api->downloadRange(path, 0, 9));
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), "range_required");
    EXPECT_EQ(e.message(), "Сервер не поддерживает потоковое видео");
  }
}

TEST_F(TransferTest, DownloadOfAMissingFileRaisesTheServersError) {
  try {
    runTask(api->download(QStringLiteral("/api/media/00000000000000000000000000000000")));
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "not_found");
  }
}

TEST_F(TransferTest, ResumableDownloadResumesWithTheRightRange) {
  const QByteArray blob = patterned(1000000);
  const QString id = media().put(blob);
  media().breakAfter = 500000;
  media().breakTimes = 1;
  std::vector<bool> reconnects;
  int retries = 0;
  auto cancel = std::make_shared<TransferCancellation>();
  QByteArray got;
  // Called with true when a retry wait begins and with false once the download goes on. Only true
  // adds to retries, the count that driveReconnects watches.
  std::function<void(bool)> onReconnect = [&](bool r) {
    reconnects.push_back(r);
    retries += r;
  };
  // Named: the coroutine reads its captures through the closure.
  auto body = [&]() -> QCoro::Task<void> {
    auto chunks = api->downloadResuming(QStringLiteral("/api/media/") + id, cancel, 1000000, onReconnect);
    got = co_await collect(std::move(chunks));
  };
  auto out = launch(body());
  EXPECT_THAT(driveReconnects(out, retries), ElementsAre(1000));
  ASSERT_FALSE(out->error);
  EXPECT_EQ(got, blob);
  EXPECT_THAT(reconnects, ElementsAre(true, false));
  ASSERT_EQ(server.requests().size(), 2);
  // The first request starts from nothing and asks for the whole file. With 500000 bytes received,
  // the next one missing has index 500000, which is where the second request must start.
  EXPECT_FALSE(server.requests()[0].hasHeader("range"));
  EXPECT_EQ(server.requests()[1].header("range"), "bytes=500000-");
  EXPECT_EQ(server.requests()[1].query.queryItemValue("cache"), "2");
}

TEST_F(TransferTest, ResumableDownloadRefusesAWrongPart) {
  struct Case {
    const char* name;
    std::function<void(testserver::MediaArea&)> setup;
  };
  const Case cases[] = {
      {"206 from the wrong byte", [](auto& m) { m.rangeShift = -1; }},
      {"206 of another total", [](auto& m) { m.rangeTotalDelta = 1; }},
      {"200 to a range request", [](auto& m) { m.ignoreRange = true; }},
  };
  const QByteArray blob = patterned(200000);
  for (const Case& c : cases) {
    // Clears the blobs and faults of the previous case, so that each case meets only its own.
    media() = {};
    const QString id = media().put(blob);
    // The break leaves the client with half of the file, which forces a second request with a
    // range. The fault set up by the case shows in the answer to that request.
    media().breakAfter = 100000;
    media().breakTimes = 1;
    c.setup(media());
    auto cancel = std::make_shared<TransferCancellation>();
    int retries = 0;
    auto out = launch(collect(api->downloadResuming(QStringLiteral("/api/media/") + id, cancel, std::nullopt,
                                                    [&](bool r) { retries += r; })));
    driveReconnects(out, retries);
    const auto e = out->errorAs<ApiError>();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->code(), "bad_range") << c.name;
    EXPECT_EQ(e->message(), "Сервер вернул неверную часть файла.") << c.name;
  }
}

TEST_F(TransferTest, ResumableDownloadGivesUpAfterSevenRetriesWithoutProgress) {
  Api refused(refusedUrl(), std::nullopt);
  auto cancel = std::make_shared<TransferCancellation>();
  int retries = 0;
  auto out = launch(collect(refused.downloadResuming(QStringLiteral("/api/media/x"), cancel, std::nullopt,
                                                     [&](bool r) { retries += r; })));
  // The waits double up to 8 s, then go to 15 s and stay at 30 s. Seven waits make 90 s of virtual
  // time, and the attempt after the last one raises the error.
  EXPECT_THAT(driveReconnects(out, retries), ElementsAre(1000, 2000, 4000, 8000, 15000, 30000, 30000));
  const auto e = out->errorAs<ApiError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), "network");
  EXPECT_EQ(e->message(), "Связь прервалась. Повторите скачивание.");
}

TEST_F(TransferTest, CancelDuringARetryWaitEndsAtOnce) {
  Api refused(refusedUrl(), std::nullopt);
  auto cancel = std::make_shared<TransferCancellation>();
  int retries = 0;
  auto out = launch(collect(refused.downloadResuming(QStringLiteral("/api/media/x"), cancel, std::nullopt,
                                                     [&](bool r) { retries += r; })));
  // The first reconnect report shows that the wait has begun. Virtual time then stands still, so
  // the task can end only through the cancel.
  ASSERT_TRUE(waitUntil([&] { return retries == 1; }));
  cancel->cancel();
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  EXPECT_TRUE(out->errorAs<TransferCancelled>());
}

// Error answers of downloads whose bodies run to a gigabyte, announced or not: each is refused
// after at most 64 KiB, and the client's memory stays where it was.
TEST_F(TransferTest, HugeErrorBodiesOfDownloadsAreRefusedInFlatMemory) {
  testing::HostileHttp hostile;
  constexpr qint64 kGiB = qint64(1) << 30;
  // Each answer gives a status, a body size and whether the length is announced. Both forms
  // matter: an announced length can be refused from the header, while the other has to be counted
  // as it arrives.
  hostile.answer(QStringLiteral("/api/media/told"), {500, kGiB, true});
  hostile.answer(QStringLiteral("/api/media/untold"), {500, kGiB, false});
  hostile.answer(QStringLiteral("/api/media/denied"), {403, kGiB, false});  // not retried
  // Exactly 64 KiB is still within the limit, so this answer ends in the ordinary server_error.
  hostile.answer(QStringLiteral("/api/media/short"), {404, 64 << 10, false});
  Api hostileApi(hostile.url(), std::nullopt);
  // The peak is useful only if it can be reset here, since otherwise it would include earlier
  // tests. Without a reset the final check falls back to the current resident size.
  const bool peakKnown = testing::resetPeakMemory();
  const qint64 idle = testing::memoryKiB("VmRSS:");
  struct Case {
    const char* name;
    std::function<QCoro::Task<QByteArray>()> fetch;
    QString code;
  };
  // Each helper returns a function, so a request starts only when its case runs and the byte count
  // taken before it stays right. The inner lambda copies path because the outer parameter is gone
  // by then.
  const auto whole = [&](const char* path) { return [&, path] { return hostileApi.download(QString::fromLatin1(path)); }; };
  const auto range = [&](const char* path) {
    return [&, path] { return hostileApi.downloadRange(QString::fromLatin1(path), 0, 99); };
  };
  const auto resuming = [&](const char* path) {
    return [&, path] {
      return collect(hostileApi.downloadResuming(QString::fromLatin1(path), nullptr, std::nullopt, nullptr));
    };
  };
  const Case cases[] = {
      {"whole, length announced", whole("/api/media/told"), QStringLiteral("too_large")},
      {"whole, length not announced", whole("/api/media/untold"), QStringLiteral("too_large")},
      {"range", range("/api/media/untold"), QStringLiteral("too_large")},
      {"resuming", resuming("/api/media/denied"), QStringLiteral("too_large")},
      {"64 KiB is still read", whole("/api/media/short"), QStringLiteral("server_error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qint64 before = hostile.sent();
    try {
      runTask(c.fetch(), 30000);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code(), c.code);
      if (c.code == QLatin1String("too_large")) {
        EXPECT_EQ(e.message(), QStringLiteral("Сервер прислал слишком большой ответ"));
      }
    }
    // The bound is far looser than 64 KiB because socket buffers accept data that the client never
    // reads. It still lies well below the gigabyte that a full read would take.
    EXPECT_LT(hostile.sent() - before, qint64(64) << 20);
  }
  const qint64 peak = testing::memoryKiB(peakKnown ? "VmHWM:" : "VmRSS:");
  // Both sides are in KiB, so this allows 64 MiB of growth, a sixteenth of one body.
  EXPECT_LT(peak - idle, 64 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

}  // namespace
}  // namespace pelk
