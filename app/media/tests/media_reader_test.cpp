/*
 * Checks how offsets in a plain file map to byte ranges of its encrypted container, and how the
 * readers serve plaintext from those ranges. The encrypted reader pulls bytes through a callback
 * that logs what it is asked for and can damage what it returns, so the tests judge both the
 * plaintext and the traffic behind it. A reader first asks for the nine-byte header, then for
 * whole blocks of chunks, which it keeps for later reads. Ranges are inclusive at both ends
 * throughout.
 */
#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>

#include "crypto_error.h"
#include "media_crypto.h"
#include "media/media_reader.h"
#include "media_test_util.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// The standard fixes the output of mt19937, so one seed gives the same bytes on every platform and
// a failure can be repeated.
QByteArray seededBytes(qint64 n, quint32 seed) {
  std::mt19937 gen(seed);
  QByteArray out(qsizetype(n), Qt::Uninitialized);
  for (auto& c : out) c = char(gen());
  return out;
}

// An encrypted file and a reader over it that records every container range it asks for.
struct Fixture {
  QByteArray plain;
  QByteArray key = MediaCrypto::newKey();
  // Must stay declared after plain and key: members are initialised in declaration order, and the
  // constructor encrypts the one with the other.
  QByteArray container;
  // Inclusive first and last container offsets, in the order of the calls.
  std::vector<std::pair<qint64, qint64>> asked;
  // The reader gets a callback that reads this flag, so a test can flip it while a reader is in
  // use.
  bool alive = true;
  int corruptNext = 0;  // this many range reads come back damaged

  explicit Fixture(qint64 size) : plain(seededBytes(size, 7)), container(MediaCrypto::encrypt(plain, key)) {}

  MediaRef ref() const {
    MediaRef r;
    r.id = QStringLiteral("0123456789abcdef0123456789abcdef");
    r.key = key;
    r.size = plain.size();
    r.mime = QStringLiteral("video/mp4");
    return r;
  }
  // The callback holds a pointer to this fixture, so the fixture must outlive its readers. A range
  // past the end comes back short, which is how a truncated header reaches the reader.
  EncryptedMediaReader::RangeRead rangeRead() {
    return [this](qint64 first, qint64 last) -> QCoro::Task<QByteArray> {
      asked.emplace_back(first, last);
      QByteArray bytes = container.mid(first, last - first + 1);
      // The length check spares the nine-byte header, so damage falls on encrypted chunks. For
      // block 0 the changed byte is container offset 9 + 20 = 29, inside the first chunk.
      if (corruptNext > 0 && bytes.size() > 20) {
        --corruptNext;
        bytes[20] = char(bytes[20] ^ 0x55);
      }
      co_return bytes;
    };
  }
  std::shared_ptr<EncryptedMediaReader> reader(EncryptedMediaReader::OnCorrupt onCorrupt = {}) {
    return std::make_shared<EncryptedMediaReader>(ref(), rangeRead(), [this] { return alive; },
                                                  std::move(onCorrupt));
  }
};

}  // namespace

// A block's key is the index of its first chunk. Offset 4999999 lies in chunk 76, which rounds
// down to key 64; the block then holds 805696 plain bytes in 13 chunks, each adding 16 bytes in
// the container.
TEST(MediaBlock, PlacesBlocksInTheContainer) {
  struct Case {
    qint64 chunk, plainOffset, size, key, plainStart, plainEnd, containerFirst, containerLast;
  } cases[] = {
      // The block of chunk 16 starts at plain 1 MiB and at container 9 + 16 * 65552.
      {65536, 1048576, 5000000, 16, 1048576, 2097152, 1048841, 1048841 + 1048576 + 256 - 1},
      {65536, 1048575, 5000000, 0, 0, 1048576, 9, 9 + 1048576 + 256 - 1},
      // The last block is cut at the end of the file: 3 chunks, the last one short.
      {65536, 4999999, 5000000, 64, 4194304, 5000000, 9 + 64 * 65552,
       9 + 64 * 65552 + (5000000 - 4194304) + 13 * 16 - 1},
      // Chunks of 2 MiB make blocks of one chunk.
      {2097152, 5000000, 9000000, 2, 4194304, 6291456, 9 + 2 * 2097168, 9 + 3 * 2097168 - 1},
  };
  for (const Case& c : cases) {
    const MediaBlock b = MediaBlock::of(MediaBlock::keyOf(c.plainOffset, c.chunk), c.chunk, c.size);
    EXPECT_EQ(b.key, c.key) << c.plainOffset;
    EXPECT_EQ(b.plainStart, c.plainStart);
    EXPECT_EQ(b.plainEnd, c.plainEnd);
    EXPECT_EQ(b.containerFirst, c.containerFirst);
    EXPECT_EQ(b.containerLast, c.containerLast);
  }
  // A block aims at 1 MiB but holds between 1 and 16 chunks: chunks of 2 MiB still get one, and
  // chunks of a single byte stop at 16.
  EXPECT_EQ(MediaBlock::chunksPerBlock(2097152), 1);
  EXPECT_EQ(MediaBlock::chunksPerBlock(1), 16);
}

TEST(EncryptedMediaReader, RandomReadsEqualThePlaintext) {
  Fixture f(3 * 1048576 + 12345);
  auto reader = f.reader();
  const qint64 s = f.plain.size();
  // The fixed ranges take both ends of the file, a chunk border, a block border and the whole
  // file. The last one starts on the final byte of block 1, spans block 2 and ends two bytes into
  // block 3.
  std::vector<std::pair<qint64, qint64>> ranges = {
      {0, 0}, {1048570, 1048590}, {65530, 65540}, {s - 1, s - 1}, {0, s - 1}, {2097151, 3145729}};
  std::mt19937_64 gen(42);
  for (int i = 0; i < 40; ++i) {
    const qint64 a = qint64(gen() % quint64(s));
    const qint64 b = std::min(s - 1, a + qint64(gen() % 3000000));
    ranges.emplace_back(a, b);
  }
  for (const auto& [a, b] : ranges) {
    ASSERT_EQ(runTask(reader->read(a, b)), f.plain.mid(a, b - a + 1)) << a << ".." << b;
  }
  // The player's request at plain 1 MiB asks the container from 1,048,841 on.
  f.asked.clear();
  // A new reader is needed here, because the first one already holds the header and blocks and
  // might ask for nothing.
  auto fresh = f.reader();
  runTask(fresh->read(1048576, 1048577));
  ASSERT_EQ(f.asked.size(), 2u);  // header, then the block
  EXPECT_EQ(f.asked[0], (std::pair<qint64, qint64>{0, 8}));
  EXPECT_EQ(f.asked[1].first, 1048841);
}

// The file is exactly ten blocks, two more than the 8 MiB the reader keeps, so touching them in
// order pushes out the first.
TEST(EncryptedMediaReader, SharesLoadsAndKeepsRecentBlocks) {
  Fixture f(10 * 1048576);
  auto reader = f.reader();
  auto a = reader->read(10, 20);
  auto b = reader->read(30, 40);
  EXPECT_EQ(runTask(std::move(a)), f.plain.mid(10, 11));
  EXPECT_EQ(runTask(std::move(b)), f.plain.mid(30, 11));
  EXPECT_EQ(f.asked.size(), 2u);  // one header, one block for both

  for (qint64 block = 1; block < 10; ++block) runTask(reader->read(block * 1048576, block * 1048576));
  const size_t before = f.asked.size();
  runTask(reader->read(9 * 1048576 + 5, 9 * 1048576 + 6));  // newest: cached
  EXPECT_EQ(f.asked.size(), before);
  runTask(reader->read(0, 1));  // oldest: past 8 MiB, read again
  // One more request, not two: the header is kept even when blocks are dropped.
  EXPECT_EQ(f.asked.size(), before + 1);
}

TEST(EncryptedMediaReader, Failures) {
  Fixture f(200000);
  auto reader = f.reader();
  // The last offset is inclusive, so the file size itself is already one past the end.
  EXPECT_THROW(runTask(reader->read(0, f.plain.size())), std::out_of_range);
  EXPECT_THROW(runTask(reader->read(5, 4)), std::out_of_range);

  f.alive = false;
  EXPECT_EQ(messageOf([&] { runTask(reader->read(0, 1)); }), QStringLiteral("Просмотр закрыт"));
  // Set back before close(), so that the next error can only come from close() itself.
  f.alive = true;
  reader->close();
  EXPECT_EQ(messageOf([&] { runTask(reader->read(0, 1)); }), QStringLiteral("Просмотр закрыт"));

  // The first three headers fail on the leading letters, the version byte and the length. The last
  // two are well formed but carry chunk sizes of 0 and 16777217, which are refused as damage.
  struct Header {
    QByteArray bytes;
    QString message;
  } headers[] = {
      {QByteArray("PMEX\x01\x00\x01\x00\x00", 9), QStringLiteral("Неверный формат видео")},
      {QByteArray("PMED\x02\x00\x01\x00\x00", 9), QStringLiteral("Неверный формат видео")},
      {QByteArray("PMED\x01\x00", 6), QStringLiteral("Неверный формат видео")},
      {QByteArray("PMED\x01\x00\x00\x00\x00", 9), QStringLiteral("Файл повреждён")},
      {QByteArray("PMED\x01\x01\x00\x00\x01", 9), QStringLiteral("Файл повреждён")},
  };
  for (const Header& h : headers) {
    Fixture bad(1000);
    // A full-length header replaces the real one in front of intact chunks; the short one becomes
    // the whole container.
    bad.container = h.bytes.size() == 9 ? h.bytes + bad.container.mid(9) : h.bytes;
    auto r = bad.reader();
    EXPECT_EQ(messageOf([&] { runTask(r->read(0, 1)); }), h.message) << h.bytes.toHex().toStdString();
  }
}

// The handler is called once for a damaged block, and the block is then read again. Without a
// handler the first failure goes to the caller; with one, a second damaged read does.
TEST(EncryptedMediaReader, DamagedCopyIsDroppedOnceThenReadFresh) {
  Fixture f(300000);
  int dropped = 0;
  f.corruptNext = 1;
  auto reader = f.reader([&]() -> QCoro::Task<void> {
    ++dropped;
    co_return;
  });
  EXPECT_EQ(runTask(reader->read(100, 200000)), f.plain.mid(100, 199901));
  EXPECT_EQ(dropped, 1);

  Fixture g(300000);
  // Enough damaged reads that the single retry further down meets a damaged block as well.
  g.corruptNext = 5;
  auto noRetry = g.reader();
  EXPECT_EQ(messageOf([&] { runTask(noRetry->read(0, 10)); }),
            QStringLiteral("Не расшифровывается: другой ключ или данные повреждены"));
  auto twice = g.reader([]() -> QCoro::Task<void> { co_return; });
  EXPECT_THROW(runTask(twice->read(0, 10)), PelkCryptoException);
}

TEST(MemoryMediaReader, ServesFromMemory) {
  const QByteArray plain = seededBytes(5000, 3);
  MediaRef ref;
  ref.size = plain.size();
  bool alive = true;
  auto reader = std::make_shared<MemoryMediaReader>(ref, plain, [&] { return alive; });
  EXPECT_EQ(runTask(reader->read(4000, 4999)), plain.mid(4000));
  EXPECT_THROW(runTask(reader->read(4000, 5000)), std::out_of_range);
  // The reader is passed as a parameter, so the coroutine frame holds its own reference while the
  // stream runs. Joining the pieces makes the check independent of where the stream cuts them.
  QByteArray streamed = runTask([](std::shared_ptr<MemoryMediaReader> r) -> QCoro::Task<QByteArray> {
    QByteArray all;
    auto gen = r->stream(0, 4999);
    QCORO_FOREACH(const QByteArray& piece, gen) all += piece;
    co_return all;
  }(reader));
  EXPECT_EQ(streamed, plain);
  alive = false;
  EXPECT_EQ(messageOf([&] { runTask(reader->read(0, 1)); }), QStringLiteral("Просмотр закрыт"));
}
