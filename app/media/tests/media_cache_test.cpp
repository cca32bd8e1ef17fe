/*
 * Drives two disk caches, one of encrypted copies and one of public pictures, and compares their
 * answers with the files in the account's folder. A copy is a data file plus a .json entry with
 * its hash, size, chat and time; plant() writes such pairs as an earlier run would, so that
 * opening a cache has something to scan. get() checks the hash, the time decides what is dropped
 * first, and a fake clock that stands still makes the order of times depend on the caches alone.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "media/cipher_cache.h"
#include "clock.h"
#include "crypto_error.h"
#include "media/hashing.h"
#include "media/public_cache.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

constexpr qint64 kGiB = 1024LL * 1024 * 1024;
using pelk::testing::kMiB;

// Ids are 32 lowercase hex digits, padded with zeros: idOf(10) ends in 0a.
QString idOf(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

// A copy on disk as an earlier run left it; large ones are sparse.
void plant(const QString& dir, const QString& id, const QString& ext, qint64 size, qint64 at,
           const QString& hash = QString(64, QLatin1Char('0'))) {
  QDir().mkpath(dir);
  QFile data(dir + QLatin1Char('/') + id + ext);
  ASSERT_TRUE(data.open(QIODevice::WriteOnly));
  // resize() only sets the length, so a 1 GiB copy takes hardly any disk where sparse files are
  // supported. The data does not match the default hash, which a scan does not mind; such a copy
  // is for scanning, not for reading back.
  ASSERT_TRUE(data.resize(size));
  Json e = {{"hash", ss(hash)}, {"size", size}, {"chat", nullptr}, {"at", at}};
  writeWholeFile(dir + QLatin1Char('/') + id + QStringLiteral(".json"),
                 QByteArray::fromStdString(e.dump()));
}

bool has(const QString& dir, const QString& name) { return QFileInfo::exists(dir + "/" + name); }

QStringList ids(const Json& inventory) {
  QStringList out;
  for (const Json& item : inventory) out << qs(item["id"].get<std::string>());
  return out;
}

class CipherCacheTest : public ::testing::Test {
 protected:
  QTemporaryDir base;
  qint64 limit = -1;
  FakeClock clock;
  // Declared after clock, so it is destroyed first and does not outlive the clock it was given.
  ScopedClock scoped{clock};
  QString key = mediaAccountKey(QStringLiteral("https://chat.example"), 7);
  // The cache asks for the limit through the callback, so a test can change limit while the cache
  // is open. A second open() on the same folder stands for a later run.
  std::unique_ptr<CipherCache> open() {
    return std::make_unique<CipherCache>(key, [this] { return limit; }, base.path());
  }
  QString dir() const { return base.path() + QStringLiteral("/encrypted-media/") + key; }
};

}  // namespace

TEST_F(CipherCacheTest, StoresUnderAccountFolderAndReadsBack) {
  auto cache = open();
  EXPECT_EQ(cache->directory(), dir());
  const QByteArray bytes = "encrypted bytes";
  runTask(cache->put(idOf(1), bytes, 55));
  EXPECT_EQ(runTask(cache->get(idOf(1))), bytes);
  const Json entry = Json::parse(readWholeFile(dir() + "/" + idOf(1) + ".json").toStdString());
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  // The names are compared in sequence, and this one is not alphabetical, so the entry has to keep
  // the order in which its fields were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "size", "chat", "at"}));
  EXPECT_EQ(entry["hash"], ss(sha256Hex(bytes)));
  EXPECT_EQ(entry["chat"], 55);
  // Both ends are inclusive: bytes 2 to 4 of "encrypted bytes" are c, r, y. The copy has 15 bytes,
  // so 15 as the end is one too far and gives nothing, as does an end before the start.
  EXPECT_EQ(runTask(cache->readRange(idOf(1), 2, 4)), QByteArray("cry"));
  EXPECT_FALSE(runTask(cache->readRange(idOf(1), 2, bytes.size())));
  EXPECT_FALSE(runTask(cache->readRange(idOf(1), 4, 2)));
  const auto src = runTask(cache->source(idOf(1)));
  ASSERT_TRUE(src);
  EXPECT_EQ(src->size, bytes.size());

  // Uppercase ids are never stored or read.
  const QString upper = idOf(2).toUpper().replace(QLatin1Char('0'), QLatin1Char('A'));
  runTask(cache->put(upper, bytes));
  EXPECT_FALSE(runTask(cache->get(upper)));
  EXPECT_EQ(ids(runTask(cache->inventory())), QStringList{idOf(1)});

  // A later put without a chat keeps the chat it had.
  runTask(cache->put(idOf(1), "other bytes"));
  EXPECT_EQ(runTask(cache->inventory())[0]["chat"], 55);
}

TEST_F(CipherCacheTest, DamagedCopyIsNeverReturnedAndIsRemoved) {
  auto cache = open();
  // One copy above and one below 262144 bytes, the size at which mediaHash moves to the worker.
  runTask(cache->put(idOf(1), QByteArray(300000, 'a')));
  runTask(cache->put(idOf(2), "short copy"));
  for (const QString& id : {idOf(1), idOf(2)}) {
    QFile f(dir() + "/" + id + ".enc");
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(3);
    f.write("X");  // same length, other hash
  }
  EXPECT_FALSE(runTask(cache->get(idOf(1))));
  EXPECT_FALSE(has(dir(), idOf(1) + ".enc"));
  EXPECT_FALSE(has(dir(), idOf(1) + ".json"));
  // source() checks the content as get() does, and also drops the damaged copy.
  EXPECT_FALSE(runTask(cache->source(idOf(2))));
  EXPECT_FALSE(has(dir(), idOf(2) + ".enc"));
  EXPECT_EQ(runTask(cache->used()), 0);
}

TEST_F(CipherCacheTest, ScanDropsWhatDisagrees) {
  const qint64 future = clock.nowMs() + 5000;
  plant(dir(), idOf(1), ".enc", 10, future);                     // good, written "later"
  // The entry says 10 bytes; the next line leaves 5 in the file.
  plant(dir(), idOf(2), ".enc", 10, 200);                        // size differs below
  writeWholeFile(dir() + "/" + idOf(2) + ".enc", "12345");
  writeWholeFile(dir() + "/" + idOf(3) + ".enc", "orphan");      // no entry
  writeWholeFile(dir() + "/" + idOf(4) + ".part", "crashed");    // leftover
  writeWholeFile(dir() + "/" + idOf(5) + ".json", "{not json");  // unreadable
  // Not named like a copy, so the scan has to leave it alone.
  writeWholeFile(dir() + "/notes.txt", "kept");
  auto cache = open();
  EXPECT_EQ(ids(runTask(cache->inventory())), QStringList{idOf(1)});
  for (const QString& gone : {idOf(2) + ".enc", idOf(2) + ".json", idOf(3) + ".enc",
                              idOf(4) + ".part", idOf(5) + ".json"}) {
    EXPECT_FALSE(has(dir(), gone)) << gone.toStdString();
  }
  EXPECT_TRUE(has(dir(), "notes.txt"));
  // New times follow the newest found on disk even when the clock is behind it.
  runTask(cache->put(idOf(6), "x"));
  // The clock is still 5000 ms behind, so the time is the newest on disk plus one; taken from the
  // clock, it would make the new copy look older and be dropped first.
  EXPECT_EQ(runTask(cache->inventory())[1]["at"], future + 1);
}

TEST_F(CipherCacheTest, TrimsLeastRecentlyUsedAtTenGigabytes) {
  // Eleven sparse copies of 1 GiB; the limit of 10 GiB drops the oldest one at the scan.
  const int order[] = {5, 2, 9, 1, 11, 3, 4, 6, 7, 8, 10};
  for (int i = 0; i < 11; ++i) plant(dir(), idOf(order[i]), ".enc", kGiB, 1000 + order[i]);
  limit = 10 * kGiB;
  auto cache = open();
  // 11 GiB without the oldest copy is exactly the limit, which still fits.
  EXPECT_EQ(runTask(cache->used()), 10 * kGiB);
  EXPECT_FALSE(has(dir(), idOf(1) + ".enc"));
  EXPECT_TRUE(has(dir(), idOf(2) + ".enc"));
  // No limit keeps everything; a limit of 0 stores nothing and drops all at the next trim.
  limit = -1;
  runTask(cache->put(idOf(20), "kept"));
  runTask(cache->trim());
  EXPECT_EQ(runTask(cache->used()), 10 * kGiB + 4);
  limit = 0;
  // With a limit of 0, put() refuses quietly and beginWrite() gives no writer; the older copies
  // are left to trim().
  runTask(cache->put(idOf(21), "refused"));
  EXPECT_FALSE(has(dir(), idOf(21) + ".enc"));
  EXPECT_FALSE(runTask(cache->beginWrite(1)));
  runTask(cache->trim());
  EXPECT_EQ(runTask(cache->used()), 0);
}

TEST_F(CipherCacheTest, ReadingProtectsFromTrim) {
  auto cache = open();
  for (int i = 1; i <= 3; ++i) runTask(cache->put(idOf(i), QByteArray(100, 'a' + i)));  // same ms
  // Reading makes idOf(1) the most recently used, so with 300 bytes against a limit of 250 it is
  // idOf(2) that goes. One removal is enough, leaving 200.
  EXPECT_TRUE(runTask(cache->get(idOf(1))));
  limit = 250;
  runTask(cache->trim());
  EXPECT_EQ(ids(runTask(cache->inventory())), (QStringList{idOf(1), idOf(3)}));
}

TEST_F(CipherCacheTest, PieceByPieceCopy) {
  auto cache = open();
  // beginWrite() takes the full size in advance; write() and commit() hold the copy to it.
  auto w = runTask(cache->beginWrite(6));
  ASSERT_TRUE(w);
  w->write("abc");
  // The half-written copy is invisible, and a new run drops it.
  EXPECT_TRUE(runTask(cache->inventory()).empty());
  EXPECT_EQ(QDir(dir()).entryList({"*.part"}, QDir::Files).size(), 1);
  {
    // The first writer is still open here, so its .part file looks to the new cache like what a
    // crash leaves behind.
    auto rerun = open();
    EXPECT_TRUE(runTask(rerun->inventory()).empty());
  }
  EXPECT_TRUE(QDir(dir()).entryList({"*.part"}, QDir::Files).isEmpty());

  auto good = runTask(cache->beginWrite(6));
  good->write("abc");
  // 3 + 4 bytes exceed the announced 6. The whole piece is refused and the writer stays usable, as
  // "def" then completes the copy.
  EXPECT_THROW(good->write("defg"), StateError);
  good->write("def");
  runTask(good->commit(idOf(1), sha256Hex("abcdef"), 3));
  EXPECT_EQ(runTask(cache->get(idOf(1))), QByteArray("abcdef"));

  auto shortCopy = runTask(cache->beginWrite(6));
  shortCopy->write("ab");
  try {
    // The hash is right for the two bytes, so it is the missing four that make commit() fail.
    runTask(shortCopy->commit(idOf(2), sha256Hex("ab")));
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Копия не завершена"));
  }
  // shortCopy is still alive at this point, so the .part file was removed by the failed commit,
  // not by the writer's destructor.
  EXPECT_EQ(QDir(dir()).entryList(QDir::Files), (QStringList{idOf(1) + ".enc", idOf(1) + ".json"}));
}

TEST_F(CipherCacheTest, StreamsTheCopy) {
  auto cache = open();
  // Five bytes past 3 MiB, so the end of the copy does not fall on a round boundary.
  const QByteArray bytes(3 * 1024 * 1024 + 5, 'q');
  runTask(cache->put(idOf(1), bytes));
  auto stream = runTask(cache->readStream(idOf(1)));
  ASSERT_TRUE(stream);
  const QByteArray read = runTask([](QCoro::AsyncGenerator<QByteArray> gen) -> QCoro::Task<QByteArray> {
    QByteArray all;
    QCORO_FOREACH(const QByteArray& piece, gen) all += piece;
    co_return all;
  }(std::move(*stream)));
  EXPECT_EQ(read, bytes);
  EXPECT_FALSE(runTask(cache->readStream(idOf(2))));

  // A copy that vanished under the stream fails it with the crypto error of a lost copy.
  auto lost = runTask(cache->readStream(idOf(1)));
  ASSERT_TRUE(lost);
  QFile::remove(dir() + "/" + idOf(1) + ".enc");
  try {
    runTask([](QCoro::AsyncGenerator<QByteArray> gen) -> QCoro::Task<void> {
      QCORO_FOREACH(const QByteArray& piece, gen) Q_UNUSED(piece);
    }(std::move(*lost)));
    FAIL();
  } catch (const PelkCryptoException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Локальная копия недоступна"));
  }
}

TEST_F(CipherCacheTest, ClearRemovesEveryCopy) {
  auto cache = open();
  runTask(cache->put(idOf(1), "a"));
  runTask(cache->put(idOf(2), "b"));
  runTask(cache->clear());
  EXPECT_EQ(runTask(cache->used()), 0);
  // Data files and their .json entries must both be gone, or the next scan would find leftovers.
  EXPECT_TRUE(QDir(dir()).entryList(QDir::Files).isEmpty());
}

// ---- public pictures ----

namespace {
class PublicCacheTest : public ::testing::Test {
 protected:
  QTemporaryDir base;
  FakeClock clock;
  ScopedClock scoped{clock};
  QString key = mediaAccountKey(QStringLiteral("https://chat.example"), 7);
  QString dir() const { return base.path() + QStringLiteral("/profile-media/") + key; }
};
}  // namespace

TEST_F(PublicCacheTest, KeepsAtMostTheLimitOldestOut) {
  // Exactly the limit survives the scan; one new item pushes out the oldest, not the newest.
  plant(dir(), idOf(1), ".bin", 200 * kMiB, 5000);
  // The two sizes add up to kLimit exactly. idOf(2) has the smaller time, 1000 against 5000, so it
  // is the one to go although its id is higher.
  plant(dir(), idOf(2), ".bin", PublicMediaCache::kLimit - 200 * kMiB, 1000);
  writeWholeFile(dir() + "/" + idOf(9) + ".part", "crash");
  writeWholeFile(dir() + "/" + idOf(8) + ".bin", "orphan");
  PublicMediaCache cache(key, base.path());
  EXPECT_EQ(cache.directory(), dir());
  EXPECT_EQ(runTask(cache.used()), PublicMediaCache::kLimit);
  EXPECT_FALSE(has(dir(), idOf(9) + ".part"));
  EXPECT_FALSE(has(dir(), idOf(8) + ".bin"));

  // One byte larger than the whole cache may be, so it is refused without evicting anything to
  // make room; the content does not matter and is left uninitialized.
  runTask(cache.put(idOf(3), QByteArray(PublicMediaCache::kLimit + 1, Qt::Uninitialized)));  // refused
  runTask(cache.put(idOf(3), QByteArray()));                                  // refused
  EXPECT_FALSE(has(dir(), idOf(3) + ".bin"));
  EXPECT_EQ(runTask(cache.used()), PublicMediaCache::kLimit);

  runTask(cache.put(idOf(3), "new picture"));
  EXPECT_TRUE(has(dir(), idOf(1) + ".bin"));
  EXPECT_FALSE(has(dir(), idOf(2) + ".bin"));
  EXPECT_TRUE(has(dir(), idOf(3) + ".bin"));
}

TEST_F(PublicCacheTest, ChecksEveryRead) {
  PublicMediaCache cache(key, base.path());
  runTask(cache.put(idOf(4), "picture"));
  runTask(cache.put(idOf(5), "picture"));  // same millisecond, later tick
  const auto at = [&](int n) {
    return Json::parse(readWholeFile(dir() + "/" + idOf(n) + ".json").toStdString())["at"].get<qint64>();
  };
  EXPECT_LT(at(4), at(5));
  EXPECT_EQ(runTask(cache.get(idOf(4))), QByteArray("picture"));

  QFile f(dir() + "/" + idOf(5) + ".bin");
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  f.write("P");
  // Closing flushes the changed byte; otherwise get() could still read the old content.
  f.close();
  EXPECT_FALSE(runTask(cache.get(idOf(5))));
  EXPECT_FALSE(has(dir(), idOf(5) + ".json"));

  // 0xabc gives letters, so toUpper() alone makes this id uppercase.
  const QString upper = idOf(0xabc).toUpper();
  runTask(cache.put(upper, "x"));
  EXPECT_FALSE(runTask(cache.get(upper)));
  EXPECT_FALSE(has(dir(), upper + ".bin"));
  runTask(cache.clear());
  EXPECT_EQ(runTask(cache.used()), 0);
}
