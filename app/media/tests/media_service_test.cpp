// The media service against the test server: uploads, fetches, account switches.
#include <gmock/gmock.h>

#include "crypto_error.h"
#include "log.h"
#include "media_crypto.h"
#include "media_service_fixture.h"

namespace pelk {
namespace {

using testing::launch;
using testing::pattern;
using testing::runTask;
using testing::waitUntil;

using pelk::testing::kMiB;

// Lower-case hex, the form in which a reference carries its cipherHash.
QString sha(const QByteArray& b) {
  return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// The debug log while it lives.
struct LogCapture {
  // The sink points at this object, so a capture must stay where it was built and outlive the
  // logging it records.
  LogCapture() { setLogSink([this](const QString& line) { lines << line; }); }
  // Takes the sink away before the list dies, so later log lines do not write into freed memory.
  ~LogCapture() { setLogSink({}); }
  // Whether the log says why a file the server accepted was deleted again.
  bool has(const QString& why, const QString& id) const {
    // Matches a whole line, not a part of one, so the reason, the file id and the wording must all
    // be exact.
    return lines.contains(QStringLiteral("загрузка файла: ") + why + QStringLiteral(": файл ") + id +
                          QStringLiteral(" удалён с сервера"));
  }
  QStringList lines;
};

// Adds a streamed upload source whose reads can be counted and interrupted. The counters add up
// over all uploads of one test, so a test that checks them after several uploads has to reset them
// first.
class MediaServiceTest : public testing::MediaServiceFixture {
 protected:
  // A source that makes its bytes where they are read and records the reads.
  UploadSource patternSource(qint64 size) {
    UploadSource source;
    source.size = size;
    // The hook runs after the read is counted and before its bytes are returned. A test that
    // cancels or clears from the hook therefore sees that read in the total, and the upload meets
    // the change when the read comes back.
    source.read = [this](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
      largestRead = std::max(largestRead, length);
      ++reads;
      if (onRead) onRead(offset);
      co_return pattern(offset, length);
    };
    return source;
  }
  qint64 largestRead = 0;
  int reads = 0;
  // Called with the plain offset of each read; left empty when a test does not need to step in.
  std::function<void(qint64)> onRead;
};

TEST_F(MediaServiceTest, StreamedUploadOf40MbIsFetchedOnAnotherDeviceAndThenServedLocally) {
  const qint64 size = 40 * 1000 * 1000;
  MediaRef templ;
  templ.mime = QStringLiteral("video/mp4");
  templ.name = QStringLiteral("clip.mp4");
  templ.w = 640;
  std::vector<UploadProgress> statuses;
  const MediaRef ref = runTask(service->uploadSource(
      12, templ, patternSource(size), nullptr, [&](UploadProgress p) { statuses.push_back(p); }));

  // Streamed: read a block at a time, never the whole file.
  EXPECT_LE(largestRead, kMiB);
  // Rounded up: 40000000 bytes make 38 full blocks of 1 MiB and a short one, so 39 reads.
  EXPECT_EQ(reads, int((size + kMiB - 1) / kMiB));
  ASSERT_EQ(media().blobs.count(ref.id), 1u);
  const QByteArray blob = media().blobs[ref.id];
  EXPECT_EQ(blob.size(), MediaService::cipherLength(size));
  EXPECT_EQ(ref.cipherSize, blob.size());
  // The hash covers the encrypted container as the server stores it, not the plain bytes.
  EXPECT_EQ(ref.cipherHash, sha(blob));
  EXPECT_EQ(ref.chat, 12);
  EXPECT_EQ(ref.size, size);
  EXPECT_EQ(ref.name, QStringLiteral("clip.mp4"));
  EXPECT_EQ(ref.w, 640);
  // The request announces the full container length, which cipherLength derives from the plain
  // size before anything is encrypted.
  EXPECT_EQ(media().uploads.last().contentLength, blob.size());
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().phase, UploadPhase::connecting);
  EXPECT_EQ(statuses.back().phase, UploadPhase::confirming);
  // A streamed upload encrypts each block on its way out, so it never reports a separate
  // encrypting phase as the in-memory upload does.
  for (const auto& p : statuses) EXPECT_NE(p.phase, UploadPhase::encrypting);

  // The sender's cache holds the encrypted copy once it is committed.
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
  EXPECT_EQ(runTask(service->cipherCache()->get(ref.id)), std::optional<QByteArray>(blob));

  // Another device fetches it from the server once; its cache then holds the encrypted copy.
  auto other = makeService(QStringLiteral("b"));
  const int getsBefore = requestsOf("GET", QStringLiteral("/api/media/"));
  const QByteArray plain = runTask(other->fetch(ref));
  EXPECT_EQ(requestsOf("GET", QStringLiteral("/api/media/")), getsBefore + 1);
  ASSERT_EQ(plain.size(), size);
  EXPECT_TRUE(plain == pattern(0, size));
  EXPECT_EQ(runTask(other->cipherCache()->get(ref.id)), std::optional<QByteArray>(blob));
  EXPECT_DOUBLE_EQ(other->progressOf(ref.id)->value(), 1.0);

  // A second fetch, and one after the memory is gone, make no request.
  const int requestsBefore = int(server.requests().size());
  EXPECT_TRUE(runTask(other->fetch(ref)) == plain);
  // Drops the decrypted bytes but leaves the encrypted copy on disk, so the fetch after it
  // decrypts that copy without a request.
  other->clear();
  EXPECT_FALSE(other->cached(ref.id));
  EXPECT_TRUE(runTask(other->fetch(ref)) == plain);
  EXPECT_EQ(int(server.requests().size()), requestsBefore);
}

// The container is 9 bytes of header plus 16 bytes for each chunk of 65536. An empty file still
// has one chunk, 9 + 16 = 25; one byte over a full chunk starts a second, 65537 + 9 + 32 = 65578.
TEST_F(MediaServiceTest, StreamedBodyHasContainerLength) {
  const std::vector<std::pair<qint64, qint64>> cases{{0, 25}, {65536, 65561}, {65537, 65578}};
  for (const auto& [size, body] : cases) {
    const MediaRef ref = runTask(service->uploadSource(1, MediaRef{}, patternSource(size)));
    EXPECT_EQ(media().uploads.last().bodySize, body) << size;
    EXPECT_EQ(MediaService::cipherLength(size), body) << size;
    EXPECT_TRUE(runTask(service->fetch(ref)) == pattern(0, size)) << size;
  }
}

TEST_F(MediaServiceTest, InMemoryUploadReportsEachPhaseAndKeepsCopyAndMemory) {
  const QByteArray bytes = pattern(0, 300000);
  std::vector<UploadProgress> statuses;
  std::vector<double> fractions;
  MediaService::Hints hints;
  hints.mime = QStringLiteral("image/jpeg");
  hints.name = QStringLiteral("photo.jpg");
  hints.w = 10;
  const MediaRef ref = runTask(service->upload(
      5, bytes, nullptr, [&](double v) { fractions.push_back(v); },
      [&](UploadProgress p) { statuses.push_back(p); }, hints));
  // Stops the test here if there are too few entries, since the second one is read by index below.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front(), (UploadProgress{UploadPhase::encrypting, 0, 300000, 1}));
  EXPECT_EQ(statuses[1].phase, UploadPhase::encrypting);
  // Searched for, because the number of encrypting reports before it is not fixed.
  const auto connecting = std::find_if(statuses.begin(), statuses.end(),
                                       [](const UploadProgress& p) { return p.phase == UploadPhase::connecting; });
  ASSERT_NE(connecting, statuses.end());
  EXPECT_EQ(connecting->attempt, 1);
  EXPECT_EQ(statuses.back().phase, UploadPhase::confirming);
  // Sending is counted in container bytes: 300000 plain bytes make 5 chunks, so 300000 + 9 + 80 =
  // 300089, while the encrypting phase counted plain bytes.
  EXPECT_EQ(statuses.back().done, MediaService::cipherLength(300000));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_EQ(ref.cipherHash, sha(media().blobs[ref.id]));
  EXPECT_EQ(ref.mime, QStringLiteral("image/jpeg"));
  EXPECT_EQ(ref.chat, 5);
  // The plain bytes are in memory as soon as the upload returns; the encrypted copy reaches the
  // disk later, hence the wait below.
  EXPECT_TRUE(service->cached(ref.id) == bytes);
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
  // The recent upload is let go once its copy has been stored, since the disk can serve it from
  // then on.
  EXPECT_FALSE(service->hasRecentUpload(ref.id));
  EXPECT_EQ(runTask(service->cipherCache()->get(ref.id)), std::optional<QByteArray>(media().blobs[ref.id]));
}

TEST_F(MediaServiceTest, NoCopyIsKeptWhenTheCacheSizeIsZero) {
  // These are the preferences of the service under test: the fixture keeps those of the first
  // device it makes.
  runTask(prefs->setMediaCacheGb(0));
  const MediaRef a = runTask(service->upload(1, pattern(0, 1000)));
  const MediaRef b = runTask(service->uploadSource(1, MediaRef{}, patternSource(70000)));
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
  EXPECT_FALSE(runTask(service->cipherCache()->get(a.id)));
  EXPECT_FALSE(runTask(service->cipherCache()->get(b.id)));
  // Looks at the whole folder, so an unfinished file left behind would fail the test as well as a
  // finished copy.
  EXPECT_THAT(filesUnder(cacheDir(*service)), ::testing::IsEmpty());
}

TEST_F(MediaServiceTest, WithoutServerConnectionEveryOperationSaysSo) {
  // The account hands out this pointer on each call, so the existing service loses its connection
  // without being rebuilt.
  current = nullptr;
  // The plus sign turns each lambda into a plain function pointer, giving the list one element
  // type. The streamed case passes a source without a read function, so the missing connection
  // must be noticed before anything is read.
  for (auto* run : {+[](MediaService& s) { runTask(s.upload(1, "x")); },
                    +[](MediaService& s) { runTask(s.uploadSource(1, MediaRef{}, UploadSource{})); },
                    +[](MediaService& s) { runTask(s.fetchPublic(QString(32, QLatin1Char('a')))); }}) {
    try {
      run(*service);
      ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Нет соединения с сервером"));
    }
  }
}

// A streamed upload the server accepted with another hash is deleted from the server, and
// no copy stays in the cache.
TEST_F(MediaServiceTest, StreamedUploadWithWrongOrMissingHashIsDeletedFromServer) {
  LogCapture log;
  // The first pass has the server answer with a hash that does not match, the second with none;
  // both must count as a damaged copy.
  for (const bool omit : {false, true}) {
    media().omitHash = omit;
    media().hashOverride = omit ? QString() : QString(64, QLatin1Char('0'));
    try {
      runTask(service->uploadSource(3, MediaRef{}, patternSource(200000)));
      ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Серверная копия файла повреждена"));
    }
    // Waited for, because the test does not rely on the deletion being finished when the error
    // arrives.
    ASSERT_TRUE(waitUntil([&] { return media().blobs.empty(); })) << omit;
    // The server's list of deletions grows over both passes, so it holds one entry after the first
    // and two after the second.
    EXPECT_EQ(media().deleted.size(), omit ? 2 : 1);
    EXPECT_TRUE(waitUntil([&] { return log.has(QStringLiteral("хеш не совпал"), media().deleted.last()); }));
    ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
    EXPECT_THAT(filesUnder(cacheDir(*service)), ::testing::IsEmpty());
  }
}

TEST_F(MediaServiceTest, AccountSwitchWhileStreamingEndsTheUploadAndLeavesNothing) {
  // Clears the service from inside the third of five reads, so the account changes while the body
  // is half sent.
  onRead = [this](qint64 offset) {
    if (offset == 2 * kMiB) service->clear();
  };
  try {
    runTask(service->uploadSource(3, MediaRef{}, patternSource(5 * kMiB)));
    ADD_FAILURE() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Аккаунт сменился"));
  }
  // Keeps the event loop running for a while, so that a late request or write would show up before
  // the checks for emptiness.
  testing::spin(50);
  EXPECT_TRUE(media().blobs.empty());
  EXPECT_EQ(service->privateMemory().size(), 0);
  EXPECT_THAT(filesUnder(cacheDir(*service)), ::testing::IsEmpty());
}

// The server stores the file while the account changes: the upload deletes it again.
TEST_F(MediaServiceTest, AccountSwitchAfterTheServerAcceptedDeletesTheFile) {
  LogCapture log;
  for (const bool streamed : {true, false}) {
    // A stalled server takes the request but holds its answer, which opens the gap between sending
    // the file and learning its id.
    server.setStalled(true);
    auto out = streamed ? launch(service->uploadSource(3, MediaRef{}, patternSource(300000)))
                        : launch(service->upload(3, pattern(0, 300000)));
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
    // The order matters: the switch has to happen before the answer is released, so that the
    // upload finds a changed account when it learns that the file was stored.
    service->clear();
    user = 8;  // the other account
    server.setStalled(false);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_EQ(out->errorText(), QStringLiteral("Аккаунт сменился"));
    ASSERT_TRUE(waitUntil([&] { return media().blobs.empty(); })) << streamed;
    // Deletions add up over the passes, and the streamed pass runs first.
    EXPECT_EQ(media().deleted.size(), streamed ? 1 : 2);
    EXPECT_TRUE(waitUntil([&] { return log.has(QStringLiteral("Аккаунт сменился"), media().deleted.last()); }));
    EXPECT_EQ(service->privateMemory().size(), 0);
    EXPECT_FALSE(service->hasRecentUpload(media().deleted.last()));
    // Back to the first account, so the second pass starts from the same state and switches again.
    user = 7;
    ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
    EXPECT_THAT(filesUnder(cacheDir(*service)), ::testing::IsEmpty());
  }
}

// The switch comes while the server holds its answer, so the bytes arrive for an account that is
// no longer current. They must reach neither the memory nor the disk.
TEST_F(MediaServiceTest, AccountSwitchDuringFetchEndsItWithoutKeepingAnything) {
  const MediaRef ref = runTask(service->upload(2, pattern(0, 500000)));
  auto other = makeService(QStringLiteral("b"));
  server.setStalled(true);
  auto out = launch(other->fetch(ref));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  MediaProgressValue* before = other->progressOf(ref.id);
  (void)before;
  other->clear();
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  EXPECT_EQ(out->errorText(), QStringLiteral("Аккаунт сменился"));
  EXPECT_FALSE(other->cached(ref.id));
  // Asked for again after clear(): the progress starts from zero and does not carry on from the
  // abandoned load.
  EXPECT_DOUBLE_EQ(other->progressOf(ref.id)->value(), 0.0);
  EXPECT_FALSE(runTask(other->cipherCache()->get(ref.id)));
}

TEST_F(MediaServiceTest, ConcurrentFetchesShareOneLoad) {
  const MediaRef ref = runTask(service->upload(2, pattern(0, 400000)));
  auto other = makeService(QStringLiteral("b"));
  // Both tasks exist before either is waited for, so the second call must join the first load or
  // reuse its result.
  auto a = other->fetch(ref);
  auto b = other->fetch(ref);
  const QByteArray first = runTask(std::move(a));
  const QByteArray second = runTask(std::move(b));
  EXPECT_TRUE(first == second);
  // Equal pointers mean that both callers share one buffer, so the file was decrypted once and not
  // copied for the second.
  EXPECT_EQ(first.constData(), second.constData());
  EXPECT_EQ(requestsOf("GET", QStringLiteral("/api/media/")), 1);
  EXPECT_DOUBLE_EQ(other->progressOf(ref.id)->value(), 1.0);
}

TEST_F(MediaServiceTest, DamagedCachedCopyIsReplacedFromTheServer) {
  const MediaRef ref = runTask(service->upload(2, pattern(0, 100000)));
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
  const QString enc = cacheDir(*service) + QLatin1Char('/') + ref.id + QStringLiteral(".enc");
  {
    // The file object closes at the end of this scope, which flushes the damage to disk before the
    // service reads the copy. Offset 100 lies in the first chunk, past the 9-byte header.
    QFile f(enc);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(100);
    f.write("XX");
  }
  // Without this the fetch would be answered from the plain bytes in memory and never look at the
  // damaged copy.
  service->clear();
  EXPECT_TRUE(runTask(service->fetch(ref)) == pattern(0, 100000));
  // Uploading makes no GET, so the one counted here is the replacement for the damaged copy.
  EXPECT_EQ(requestsOf("GET", QStringLiteral("/api/media/")), 1);
  // The fresh bytes have also taken the place of the damaged copy on disk.
  EXPECT_EQ(runTask(service->cipherCache()->get(ref.id)), std::optional<QByteArray>(media().blobs[ref.id]));
}

// Two references with one id: the one with another key gets none of the plain bytes,
// whether they sit in memory, only the encrypted copy is kept, or both load at once; and the
// good copy stays.
TEST_F(MediaServiceTest, AReferenceWithAnotherKeyGetsNothingAndDeletesNothing) {
  const QByteArray plain = pattern(0, 100000);
  const MediaRef ref = runTask(service->upload(2, plain));
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
  const QByteArray blob = media().blobs[ref.id];
  MediaRef forged = ref;
  // Same id, another key: anything looked up by id alone would hand over the plain bytes.
  forged.key = MediaCrypto::newKey();
  struct Case {
    const char* name;
    bool clearMemory;
    bool together;
  };
  // The cases build on each other. The correct fetch that ends each pass puts the plain bytes back
  // in memory, which is why the later two have to clear it first.
  const Case cases[] = {{"in memory", false, false}, {"kept copy", true, false}, {"loads at once", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.clearMemory) service->clear();
    // Started but not waited for, so in the last case the load with the right key runs alongside
    // it.
    auto wrong = launch(service->fetch(forged));
    if (c.together) {
      EXPECT_TRUE(runTask(service->fetch(ref)) == plain);
    }
    ASSERT_TRUE(waitUntil([&] { return wrong->done; }));
    EXPECT_TRUE(wrong->error);
    // Failing to decrypt with the wrong key must not be taken for damage, which would delete a
    // good copy.
    EXPECT_EQ(runTask(service->cipherCache()->get(ref.id)), std::optional<QByteArray>(blob));
    EXPECT_TRUE(runTask(service->fetch(ref)) == plain);
  }
}

// A server file longer than the reference says is cut off as soon as it passes the size,
// and nothing of it is kept.
TEST_F(MediaServiceTest, AFileLongerThanItsReferenceIsRefusedAndNotKept) {
  const MediaRef ref = runTask(service->upload(2, pattern(0, 100000)));
  // The reference still states the old size, so the 4 MiB added here arrive as excess.
  media().blobs[ref.id] += QByteArray(4 * kMiB, 'x');
  auto other = makeService(QStringLiteral("b"));
  // Run without and with a cancellation token, so that both ways of calling fetch have to enforce
  // the size.
  for (const bool cancellable : {false, true}) {
    SCOPED_TRACE(cancellable);
    EXPECT_ANY_THROW(runTask(other->fetch(ref, cancellable ? std::make_shared<TransferCancellation>() : nullptr)));
    EXPECT_FALSE(runTask(other->cipherCache()->get(ref.id)));
    EXPECT_FALSE(other->cached(ref.id));
  }
}

TEST_F(MediaServiceTest, GoneMediaWithoutReplicaEndsWithOfflineMessage) {
  const MediaRef ref = runTask(service->upload(2, pattern(0, 1000)));
  auto other = makeService(QStringLiteral("b"));
  int replicaAsks = 0;
  other->replicaFetcher = [&](MediaRef, std::function<void(double)>,
                              Cancellation) -> QCoro::Task<std::optional<QByteArray>> {
    ++replicaAsks;
    throw StateError(QStringLiteral("нет источников"));
    // Never reached, but its co_return makes the lambda a coroutine. The error then travels inside
    // the task, as it would from a real fetcher, instead of leaving the call itself.
    co_return std::nullopt;
  };
  // Set after the upload, so the file was accepted normally and is refused only when fetched.
  media().goneStatus = 410;
  for (const bool cancellable : {false, true}) {
    try {
      runTask(other->fetch(ref, cancellable ? std::make_shared<TransferCancellation>() : nullptr));
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 410);
      EXPECT_EQ(e.code(), QStringLiteral("media_offline"));
      EXPECT_EQ(e.message(), QStringLiteral("Копии файла сейчас недоступны. Попроси участника с файлом открыть Pelk и "
                                            "повтори попытку"));
    }
  }
  // One question per fetch: a failed replica is not asked again after the server has answered 410.
  EXPECT_EQ(replicaAsks, 2);
}

// The replica delivers the encrypted container, not plain bytes, and the fetching device decrypts
// it with the key from the reference.
TEST_F(MediaServiceTest, ReplicaIsTriedBeforeTheServer) {
  const MediaRef ref = runTask(service->upload(2, pattern(0, 1000)));
  const QByteArray blob = media().blobs[ref.id];
  auto other = makeService(QStringLiteral("b"));
  other->replicaFetcher = [blob](MediaRef, std::function<void(double)> progress,
                                 Cancellation) -> QCoro::Task<std::optional<QByteArray>> {
    progress(1.0);
    co_return blob;
  };
  EXPECT_TRUE(runTask(other->fetch(ref)) == pattern(0, 1000));
  // The server still has the file here, so a count of zero shows that it was not asked at all.
  EXPECT_EQ(requestsOf("GET", QStringLiteral("/api/media/")), 0);
}

TEST_F(MediaServiceTest, ForgetDropsMemoryAndCopyAndAnnounces) {
  int announced = 0;
  service->replicaAnnouncer = [&] { ++announced; };
  const MediaRef ref = runTask(service->upload(2, pattern(0, 1000)));
  ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
  // The first announcement belongs to the stored copy and the second, below, to its removal: other
  // devices are told whenever the set of held files changes.
  EXPECT_EQ(announced, 1);
  runTask(service->forget(ref.id));
  EXPECT_FALSE(service->cached(ref.id));
  EXPECT_FALSE(runTask(service->cipherCache()->get(ref.id)));
  EXPECT_EQ(announced, 2);
}

TEST_F(MediaServiceTest, PublicPicturesAndContactPictures) {
  const QByteArray picture = pattern(7, 5000);
  const QString id = runTask(service->uploadPublic(picture));
  // Public pictures are sent as they are: the body has the size of the picture, with no header or
  // chunk overhead.
  EXPECT_EQ(media().uploads.last().bodySize, picture.size());
  EXPECT_TRUE(runTask(service->fetchPublic(id)) == picture);
  const int before = int(server.requests().size());
  // A reference with this prefix goes to the account's contactPicture callback, which in the
  // fixture echoes the reference text, so the bytes show which path was taken.
  EXPECT_EQ(runTask(service->fetchPublic(QStringLiteral("private-contact:9"))), QByteArray("private-contact:9"));
  EXPECT_EQ(int(server.requests().size()), before);
  // From the disk cache after the memory is gone, then from the server for a fresh device.
  runTask(service->clearPublicCache());
  EXPECT_TRUE(runTask(service->fetchPublic(id)) == picture);
  // Counts both fetches of the picture together, so one of them was answered without the server.
  EXPECT_EQ(requestsOf("GET", QStringLiteral("/api/media/")), 1);
}

TEST_F(MediaServiceTest, StickerUploadIsSharedMediaWithoutHashOrCopy) {
  // Mind the argument order: the height comes right after the bytes and the width comes last, as
  // the checks on w and h show.
  const MediaRef ref = runTask(service->uploadShared(pattern(0, 2000), 512, QStringLiteral("image/png"), 256));
  EXPECT_EQ(ref.name, QStringLiteral("sticker.png"));
  EXPECT_EQ(ref.w, 256);
  EXPECT_EQ(ref.h, 512);
  EXPECT_FALSE(ref.cipherHash);
  EXPECT_FALSE(ref.chat);
  EXPECT_TRUE(service->cached(ref.id) == pattern(0, 2000));
  // Checked without waiting, since a shared upload does not queue a copy at all.
  EXPECT_EQ(service->pendingCopyWrites(), 0);
}

// An upload cancelled while the server stores the file ends with TransferCancelled at once;
// the server's answer is still awaited and the file it names deleted again. One cancelled
// while bytes are sent stops reading at once.
TEST_F(MediaServiceTest, CancelledUploadLeavesNoFileOnTheServer) {
  LogCapture log;
  for (const bool streamed : {false, true}) {
    auto cancel = std::make_shared<TransferCancellation>();
    bool confirming = false;
    // Stays true once the confirming phase has been seen, so the wait below cannot miss it if
    // another status follows.
    auto onStatus = [&](const UploadProgress& p) { confirming = confirming || p.phase == UploadPhase::confirming; };
    server.setStalled(true);
    auto out = streamed ? launch(service->uploadSource(3, MediaRef{}, patternSource(300000), cancel, onStatus))
                        : launch(service->upload(3, pattern(0, 300000), cancel, {}, onStatus));
    // Every byte is at the server, and the client has seen the last one go.
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1 && confirming; }));
    cancel->cancel();
    // The server is still stalled at this point, so the caller gets its error without waiting for
    // the answer.
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_TRUE(out->failedWith<TransferCancelled>()) << out->errorText().toStdString();
    server.setStalled(false);
    // Lifting the stall lets the server record the upload; waiting for that first keeps the check
    // for no files from passing before the file was ever stored.
    ASSERT_TRUE(waitUntil([&] { return int(media().uploads.size()) == (streamed ? 2 : 1); })) << streamed;
    ASSERT_TRUE(waitUntil([&] { return media().blobs.empty(); })) << streamed;
    EXPECT_EQ(media().deleted.size(), streamed ? 2 : 1);
    EXPECT_TRUE(waitUntil([&] { return log.has(QStringLiteral("отменено"), media().deleted.last()); }));
    EXPECT_EQ(service->privateMemory().size(), 0);
    ASSERT_TRUE(waitUntil([&] { return service->pendingCopyWrites() == 0; }));
    EXPECT_THAT(filesUnder(cacheDir(*service)), ::testing::IsEmpty());
  }

  auto cancel = std::make_shared<TransferCancellation>();
  // Cancels during the second of three reads, at offset 1 MiB.
  onRead = [&](qint64 offset) {
    if (offset == kMiB) cancel->cancel();
  };
  const int before = int(media().uploads.size());
  // The streamed pass above has already counted reads, so the count starts again here.
  reads = 0;
  EXPECT_THROW(runTask(service->uploadSource(3, MediaRef{}, patternSource(3 * kMiB), cancel)), TransferCancelled);
  EXPECT_EQ(reads, 2);  // nothing read after the cancel
  testing::spin(50);
  // The broken-off body never became a stored upload on the server.
  EXPECT_EQ(int(media().uploads.size()), before);
  EXPECT_TRUE(media().blobs.empty());
}

// The limits are inclusive: an item of exactly the item limit is kept, and one byte more is
// refused. With the last constructor argument false, a refused item leaves the older entry under
// its key alone.
TEST(MediaMemoryTest, PrivateMemoryBoundsAndRecency) {
  MediaMemory memory(MediaService::kPrivateItemLimit, MediaService::kPrivateLimit, false);
  memory.put(QStringLiteral("a"), QByteArray(10, 'a'));
  memory.put(QStringLiteral("a"), QByteArray(MediaService::kPrivateItemLimit + 1, 'x'));
  EXPECT_EQ(memory.get(QStringLiteral("a"))->size(), 10);  // the older entry stays
  memory.put(QStringLiteral("b"), QByteArray(MediaService::kPrivateItemLimit, 'b'));
  EXPECT_TRUE(memory.contains(QStringLiteral("b")));
  memory.put(QStringLiteral("c"), QByteArray(50 * kMiB, 'c'));
  memory.get(QStringLiteral("a"));  // read: goes after everything not touched since
  // Before this put the order is b, c, a, since reading a moved it to the end. Making room starts
  // with the least recently used, so b goes and c stays.
  memory.put(QStringLiteral("d"), QByteArray(40 * kMiB, 'd'));
  EXPECT_FALSE(memory.contains(QStringLiteral("b")));
  EXPECT_THAT(memory.order(), ::testing::ElementsAre("c", "a", "d"));
  EXPECT_LE(memory.size(), MediaService::kPrivateLimit);
}

// With the last constructor argument true, a refused item also removes what its key held before,
// so an outdated picture is not served in place of the new one.
TEST(MediaMemoryTest, PublicMemoryDropsOldEntryOfRefusedItem) {
  MediaMemory memory(MediaService::kPublicItemLimit, MediaService::kPublicLimit, true);
  memory.put(QStringLiteral("a"), QByteArray(10, 'a'));
  memory.put(QStringLiteral("a"), QByteArray(MediaService::kPublicItemLimit + 1, 'x'));
  EXPECT_FALSE(memory.contains(QStringLiteral("a")));
  EXPECT_EQ(memory.size(), 0);
}

}  // namespace
}  // namespace pelk
