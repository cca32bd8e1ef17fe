/*
 * Checks where hashing and decoding of media run, and what they return or throw. Buffers below
 * 262144 bytes are hashed at once on the calling thread, larger ones through a background queue,
 * so the tests look at isReady() and the queue's length before runTask lets the event loop finish
 * the job. A last test checks that canShareReplicas follows the sharing and cache-size settings.
 */
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "crypto_error.h"
#include "data/prefs.h"
#include "media/hashing.h"
#include "media_crypto.h"
#include "media_test_util.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// Turns of the event loop while task runs: a zero-interval timer ticks once per turn.
template <typename T>
int ticksDuring(QCoro::Task<T> task) {
  // The task has already started when it gets here, so work done in place would be over before the
  // timer starts and give next to no ticks.
  int ticks = 0;
  QTimer timer;
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start();
  runTask(std::move(task), 120000);
  return ticks;
}

}  // namespace

TEST(MediaHashing, SmallBuffersInPlaceLargeOnTheWorker) {
  auto empty = mediaHash(QByteArray());
  ASSERT_TRUE(empty.isReady());
  EXPECT_EQ(runTask(std::move(empty)),
            QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

  auto below = mediaHash(QByteArray(262143, 'a'));
  EXPECT_TRUE(below.isReady());
  EXPECT_EQ(backgroundQueue().queued(), 0);
  auto at = mediaHash(QByteArray(262144, 'a'));
  // Must be asked before runTask turns the event loop, as the job may finish then.
  EXPECT_FALSE(at.isReady());
  EXPECT_EQ(backgroundQueue().queued(), 1);
  EXPECT_EQ(runTask(std::move(at)), sha256Hex(QByteArray(262144, 'a')));
  runTask(std::move(below));
}

TEST(MediaHashing, DecodesWholeContainers) {
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray small = "a small file";
  const QByteArray sealed = MediaCrypto::encrypt(small, key);
  // The expected hash is that of the sealed container, not of the plain bytes; it can be left out,
  // as a call below does.
  EXPECT_EQ(runTask(decodeMedia(sealed, key, sha256Hex(sealed))), small);
  EXPECT_EQ(messageOf([&] { runTask(decodeMedia(sealed, key, QString(64, QLatin1Char('0')))); }),
            QStringLiteral("Повреждённая копия файла"));

  // Two large jobs run in order; the first failing does not stop the second.
  const QByteArray big(600000, 'b');
  const QByteArray bigSealed = MediaCrypto::encrypt(big, key);
  auto wrongKey = decodeMedia(bigSealed, MediaCrypto::newKey());
  auto right = decodeMedia(bigSealed, key, sha256Hex(bigSealed));
  // Both jobs are queued before either is awaited; their 600000 bytes are well above the in-place
  // size.
  EXPECT_EQ(backgroundQueue().queued(), 2);
  EXPECT_THROW(runTask(std::move(wrongKey)), PelkCryptoException);
  EXPECT_EQ(runTask(std::move(right)), big);
}

TEST(MediaHashing, HundredMegabytesKeepTheEventLoopTurning) {
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray plain(100 * 1000 * 1000, 'p');
  const QByteArray sealed = MediaCrypto::encrypt(plain, key);
  EXPECT_GT(ticksDuring(mediaHash(sealed)), 3);
  EXPECT_GT(ticksDuring(decodeMedia(sealed, key)), 3);
}

TEST(MediaHashing, ReplicaPolicy) {
  QTemporaryDir dir;
  struct Case {
    std::optional<bool> share;
    std::optional<qint64> gb;
    bool allowed;
  } cases[] = {
      {{}, {}, true}, {false, {}, false}, {{}, 0, false}, {{}, -1, true}, {true, 3, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new settings file per row keeps values from carrying over; unset options stay at their
    // defaults, which allow sharing. A cache of 0 GB forbids it, -1 does not.
    Prefs prefs(PrefStore::open(dir.filePath(QString::number(n++) + ".json")));
    if (c.share) runTask(prefs.setShareMedia(*c.share));
    if (c.gb) runTask(prefs.setMediaCacheGb(*c.gb));
    EXPECT_EQ(runTask(canShareReplicas(prefs)), c.allowed) << n;
  }
}
