// Saving attachments: whole below 32 MiB, streamed and resumed above, 410 without a replica.
#include <QFile>
#include <gmock/gmock.h>

#include "media/attachment_download.h"
#include "media_service_fixture.h"

namespace pelk {
namespace {

using testing::launch;
using testing::pattern;
using testing::runTask;
using testing::waitUntil;

constexpr qint64 kLarge = MediaService::kWholeSaveLimit;  // the smallest streamed save

class AttachmentDownloadTest : public testing::MediaServiceFixture {
 protected:
  // A file uploaded by the first device, saved by a second one.
  MediaRef uploadedLarge(qint64 size, const QString& name = QStringLiteral("film.mkv")) {
    UploadSource source;
    source.size = size;
    // Produces each requested range on demand from pattern(), so a test can rebuild the expected
    // content with pattern(0, size) instead of keeping it.
    source.read = [](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> { co_return pattern(offset, length); };
    MediaRef templ;
    templ.name = name;
    return runTask(service->uploadSource(4, templ, source));
  }
  static QByteArray fileBytes(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }
};

TEST_F(AttachmentDownloadTest, LargeSaveThatBreaksResumesAndKeepsACopy) {
  const MediaRef ref = uploadedLarge(kLarge);
  auto saver = makeService(QStringLiteral("b"));
  int announced = 0;
  saver->replicaAnnouncer = [&] { ++announced; };
  // The connection breaks once, after 9 MiB, so the save has part of the file when it must resume.
  media().breakAfter = 9 * 1048576;
  media().breakTimes = 1;
  auto result = std::make_shared<std::optional<QString>>();
  // The lambda captures nothing and takes everything as parameters: those are held in the
  // coroutine frame, whereas captures would die with the temporary lambda at the first suspension.
  auto out = launch([](MediaService& s, MediaRef r, std::shared_ptr<std::optional<QString>> into)
                        -> QCoro::Task<void> {
    auto saving = s.saveAttachment(r);
    *into = co_await std::move(saving);
  }(*saver, ref, result));
  // The job is registered as soon as the save is launched, before any waiting.
  AttachmentDownload* job = saver->saveJobOf(ref.id);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(saver->saveJobsVersion(), 1);
  // The retry pause runs on the fake clock, so the job must have entered it before the clock is
  // advanced.
  ASSERT_TRUE(waitUntil([&] { return job->reconnecting(); }));
  EXPECT_EQ(job->speed(), 0);
  clock.advance(1000);  // the first pause before resuming
  ASSERT_TRUE(waitUntil([&] { return out->done; }, 30000));
  ASSERT_FALSE(out->error) << out->errorText().toStdString();
  ASSERT_TRUE(*result);
  const QByteArray saved = fileBytes(**result);
  ASSERT_EQ(saved.size(), kLarge);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both large arrays.
  EXPECT_TRUE(saved == pattern(0, kLarge));
  // The resumed request asked for the rest only.
  const auto& requests = server.requests();
  EXPECT_TRUE(requests.last().header("range").startsWith("bytes=")) << requests.last().header("range").constData();
  const QByteArray range = requests.last().header("range");
  // Cuts out the number between "bytes=" and the dash: for "bytes=4194304-" the dash is at 13, so
  // mid(6, 7) gives 4194304. A value above 0 proves that the download did not begin again.
  EXPECT_GT(range.mid(6, range.indexOf('-') - 6).toLongLong(), 0);
  EXPECT_EQ(saver->saveJobOf(ref.id), nullptr);
  // The version rose to 1 when the job appeared and to 2 when it ended.
  EXPECT_EQ(saver->saveJobsVersion(), 2);
  // The cache copy may still be being written when the save returns, so the cache is read only
  // after pending writes reach zero.
  ASSERT_TRUE(waitUntil([&] { return saver->pendingCopyWrites() == 0; }));
  EXPECT_EQ(runTask(saver->cipherCache()->get(ref.id)), std::optional<QByteArray>(media().blobs[ref.id]));
  EXPECT_EQ(announced, 1);
}

TEST_F(AttachmentDownloadTest, GoneLargeFileWithoutReplicaEndsWithOfflineMessage) {
  const MediaRef ref = uploadedLarge(kLarge);
  auto saver = makeService(QStringLiteral("b"));
  int replicaAsks = 0;
  saver->replicaFetcher = [&](MediaRef, std::function<void(double)>,
                              Cancellation) -> QCoro::Task<std::optional<QByteArray>> {
    ++replicaAsks;
    co_return std::nullopt;
  };
  media().goneStatus = 410;
  try {
    // runTask rethrows the task's failure here; reaching the next line means that the save wrongly
    // succeeded.
    runTask(saver->saveAttachment(ref));
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 410);
    EXPECT_EQ(e.code(), QStringLiteral("media_offline"));
    EXPECT_EQ(e.message(), QStringLiteral("Копии файла сейчас недоступны. Попросите участника с файлом открыть Pelk."));
  }
  // One refusal from the replicas is final: they are asked once, and the save ends without a job
  // or a partial file.
  EXPECT_EQ(replicaAsks, 1);
  EXPECT_EQ(saver->saveJobOf(ref.id), nullptr);
  EXPECT_THAT(testing::MediaServiceFixture::filesUnder(downloadFolder), ::testing::IsEmpty());
}

TEST_F(AttachmentDownloadTest, GoneLargeFileIsSavedFromAReplica) {
  const MediaRef ref = uploadedLarge(kLarge);
  const QByteArray blob = media().blobs[ref.id];
  auto saver = makeService(QStringLiteral("b"));
  // The replica supplies the blob as the server stores it, while the saved file must equal the
  // plain pattern, so this also covers turning the blob back into content.
  saver->replicaFetcher = [blob](MediaRef, std::function<void(double)>,
                                 Cancellation) -> QCoro::Task<std::optional<QByteArray>> { co_return blob; };
  media().goneStatus = 410;
  const auto path = runTask(saver->saveAttachment(ref));
  ASSERT_TRUE(path);
  EXPECT_TRUE(fileBytes(*path) == pattern(0, kLarge));
}

TEST_F(AttachmentDownloadTest, SmallFileIsFetchedWholeAndNamedFileWhenUnnamed) {
  // One byte under the limit, the largest size that is still fetched whole.
  const MediaRef ref = runTask(service->upload(4, pattern(0, kLarge - 1)));
  auto saver = makeService(QStringLiteral("b"));
  // QCoro tasks start when they are created, so this job is already running when the second call
  // is made, although neither has been awaited.
  auto first = saver->saveAttachment(ref);
  auto second = saver->saveAttachment(ref);  // joins the running job
  const auto a = runTask(std::move(first));
  const auto b = runTask(std::move(second));
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->endsWith(QStringLiteral("/файл")));
  EXPECT_TRUE(fileBytes(*a) == pattern(0, kLarge - 1));
  EXPECT_EQ(requestsOf("GET", QStringLiteral("/api/media/")), 1);
  // One job appearing and ending gives 2; a separate job for the second call would have raised it
  // further.
  EXPECT_EQ(saver->saveJobsVersion(), 2);
}

TEST_F(AttachmentDownloadTest, DamagedCachedCopyIsReplacedDuringTheSave) {
  const MediaRef ref = uploadedLarge(kLarge);
  // The upload leaves a copy in this service's own cache, which must be fully written before it
  // can be damaged.
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
  const QString enc = cacheDir(*service) + QLatin1Char('/') + ref.id + QStringLiteral(".enc");
  {
    QFile f(enc);
    // ReadWrite keeps the existing content; WriteOnly alone would truncate the file.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(5 * 1048576);
    // Overwrites four bytes at 5 MiB and leaves the length unchanged, so the damage cannot be
    // noticed by size.
    f.write("XXXX");
  }
  const auto path = runTask(service->saveAttachment(ref));
  ASSERT_TRUE(path);
  EXPECT_TRUE(fileBytes(*path) == pattern(0, kLarge));
  // A single GET shows that the server was asked despite the cached copy; the last check shows
  // that the copy was repaired.
  EXPECT_EQ(requestsOf("GET", QStringLiteral("/api/media/")), 1);
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
  EXPECT_EQ(runTask(service->cipherCache()->get(ref.id)), std::optional<QByteArray>(media().blobs[ref.id]));
}

TEST_F(AttachmentDownloadTest, AccountSwitchCancelsTheSaveAndLeavesNoPartialFile) {
  const MediaRef ref = uploadedLarge(kLarge);
  auto saver = makeService(QStringLiteral("b"));
  media().breakAfter = 4 * 1048576;
  media().breakTimes = 1;
  auto out = launch(saver->saveAttachment(ref));
  AttachmentDownload* job = saver->saveJobOf(ref.id);
  ASSERT_NE(job, nullptr);
  // The clock is never advanced in this test, so the job stays in its retry pause and clear() has
  // to cancel it there.
  ASSERT_TRUE(waitUntil([&] { return job->reconnecting(); }));
  saver->clear();
  EXPECT_EQ(saver->saveJobOf(ref.id), nullptr);
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  EXPECT_TRUE(out->failedWith<TransferCancelled>()) << out->errorText().toStdString();
  EXPECT_THAT(testing::MediaServiceFixture::filesUnder(downloadFolder), ::testing::IsEmpty());
  // Gives a late cache write the chance to show up before the folder is checked.
  testing::spin(20);
  EXPECT_THAT(testing::MediaServiceFixture::filesUnder(cacheDir(*saver)), ::testing::IsEmpty());
}

TEST(AttachmentMeterTest, SpeedEveryHalfSecondAndNoneWhileReconnecting) {
  FakeClock clock;
  ScopedClock scoped{clock};
  AttachmentDownload job(10000);
  int changes = 0;
  QObject::connect(&job, &AttachmentDownload::changed, [&] { ++changes; });
  job.startMeter();
  job.setRaw(1000);
  clock.advance(500);
  EXPECT_EQ(job.received(), 1000);
  // 1000 bytes in half a second make 2000 bytes a second.
  EXPECT_EQ(job.speed(), 2000);
  job.setRaw(20000);  // clamped to the size
  clock.advance(500);
  EXPECT_EQ(job.received(), 10000);
  // Measured on the clamped count: (10000 - 1000) / 0.5 s = 18000; the raw 20000 would have given
  // 38000.
  EXPECT_EQ(job.speed(), 18000);
  job.reconnect(true);
  // The speed drops to zero at once, without waiting for the next tick.
  EXPECT_EQ(job.speed(), 0);
  clock.advance(500);
  EXPECT_EQ(job.speed(), 0);
  EXPECT_EQ(job.received(), 10000);
  job.reconnect(false);
  EXPECT_FALSE(job.reconnecting());
  // Counted after reconnect(false), so that a notification from that call is not mistaken for one
  // from the idle tick.
  const int seen = changes;
  clock.advance(500);  // nothing changed: no notification
  EXPECT_EQ(changes, seen);
}

}  // namespace
}  // namespace pelk
