/*
 * Checks the encrypted media container in its whole and streamed forms, against each other and
 * against chunks sealed by hand. A container is a 9-byte header (PMED, a version byte, the chunk
 * size as four big-endian bytes) and then sealed chunks, whose nonce and associated data come from
 * the chunk index and a last-chunk mark. Small helpers turn a byte array into a reader or a stream
 * of pieces, join what a stream yields and run the coroutine to its end, so that tests compare
 * plain byte arrays. The later tests use streams that are abandoned, never end or are too large to
 * hold.
 */
#include <QFile>
#include <QVector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "media_crypto.h"
#include "prim.h"
#include "run_task.h"
#include "test_util.h"

namespace pelk {
namespace {

using test::hex;
using test::kTagError;

// The tests compare whole message strings, so these must match the library's texts letter for
// letter. For a wrong version byte the whole form reports kDamagedOrNewer and the streamed form
// kBadFormat.
const QString kTruncated = QStringLiteral("Файл обрезан");
const QString kDamagedOrNewer = QStringLiteral("Файл повреждён или создан более новой версией Pelk");
const QString kBadFormat = QStringLiteral("Неверный формат файла");

// Takes the array by value because a coroutine copies its parameters into its frame; a reference
// could dangle once the task is suspended.
QCoro::Task<QByteArray> sliceOf(QByteArray data, qint64 offset, qint64 length) { co_return data.mid(offset, length); }

// The lambda holds its own copy of the data and is not itself a coroutine: it hands that copy on
// to sliceOf, so a running task does not depend on the lambda staying alive.
MediaCrypto::ReadFn readerOf(const QByteArray& data) {
  return [data](qint64 offset, qint64 length) { return sliceOf(data, offset, length); };
}

// Cuts the data into pieces of pieceSize bytes. mid() stops at the end of the data, so the last
// piece may be shorter, and empty data yields no piece at all.
QCoro::AsyncGenerator<QByteArray> piecesOf(QByteArray data, qint64 pieceSize) {
  for (qint64 at = 0; at < data.size(); at += pieceSize) {
    QByteArray piece = data.mid(at, pieceSize);
    co_yield piece;
  }
}

// Joins the pieces in order and, if sizes is given, notes the length of each one, which is how a
// test sees where the stream was cut. An exception from the stream passes through and the bytes
// joined so far are lost.
QCoro::Task<QByteArray> collect(QCoro::AsyncGenerator<QByteArray> stream, QVector<qint64>* sizes = nullptr) {
  QByteArray all;
  QCORO_FOREACH(const QByteArray& piece, stream) {
    if (sizes) sizes->append(piece.size());
    all += piece;
  }
  co_return all;
}

QByteArray encryptStreamed(const QByteArray& plain, const QByteArray& key, QVector<qint64>* sizes = nullptr) {
  return testing::runTask(collect(MediaCrypto::encryptStream(plain.size(), readerOf(plain), key), sizes));
}

// The container comes in pieces of pieceSize, which need not line up with its chunks. The caller
// must give the plaintext size, since the stream checks what arrives against it.
QByteArray decryptStreamed(const QByteArray& container, const QByteArray& key, qint64 size, qint64 pieceSize) {
  return testing::runTask(collect(MediaCrypto::decryptStream(piecesOf(container, pieceSize), key, size)));
}

// The message of the PelkCryptoException a task raised, or "" for none.
template <typename F>
QString taskMessage(F&& fn) {
  return test::cryptoMessage(std::forward<F>(fn));
}

TEST(MediaCrypto, LayoutOfChunksAndSizes) {
  const QByteArray key = MediaCrypto::newKey();
  ASSERT_EQ(key.size(), 32);
  struct Case {
    qint64 plain, container;
  };
  // A container takes 9 bytes of header, the plaintext and a 16-byte tag for each chunk of up to
  // 65536 bytes. An empty file still has one empty chunk, 9 + 16 = 25, and one byte past a full
  // chunk starts a second: 65537 + 9 + 32.
  const Case cases[] = {{0, 25}, {1, 26}, {65536, 9 + 65536 + 16}, {65537, 9 + 65537 + 32}, {3 * 65536, 9 + 3 * 65536 + 48}};
  for (const auto& c : cases) {
    const QByteArray plain = randomBytes(c.plain);
    const QByteArray container = MediaCrypto::encrypt(plain, key);
    EXPECT_EQ(container.size(), c.container);
    EXPECT_EQ(MediaCrypto::containerSize(c.plain), c.container);
    EXPECT_EQ(container.left(9), QByteArray("PMED\x01\x00\x01\x00\x00", 9));
    EXPECT_EQ(MediaCrypto::decrypt(container, key), plain);
  }
  // The nonce is the chunk index as 12 big-endian bytes: 258 is 0x0102.
  EXPECT_EQ(MediaCrypto::nonce(258), hex("000000000000000000000102"));
  // After PMED come the index in eight big-endian bytes and one byte that is 1 for the last chunk.
  // That byte is what makes a cut at a chunk border show.
  EXPECT_EQ(MediaCrypto::aad(1, true), QByteArray("PMED") + hex("000000000000000101"));
  EXPECT_EQ(MediaCrypto::aad(0, false), QByteArray("PMED") + hex("000000000000000000"));
  EXPECT_EQ(MediaCrypto::chunkOffset(2), 9 + 2 * (65536 + 16));

  // Each chunk is the plain seal of its slice with its nonce and associated data.
  const QByteArray plain = randomBytes(65537);
  const QByteArray container = MediaCrypto::encrypt(plain, key);
  // 65552 is 65536 bytes of ciphertext and the 16-byte tag, so the second chunk starts at 9 +
  // 65552.
  EXPECT_EQ(container.mid(9, 65552), Prim::aesGcmSeal(key, MediaCrypto::nonce(0), plain.left(65536), MediaCrypto::aad(0, false)));
  EXPECT_EQ(container.mid(9 + 65552), Prim::aesGcmSeal(key, MediaCrypto::nonce(1), plain.mid(65536), MediaCrypto::aad(1, true)));

  QVector<double> progress;
  MediaCrypto::encrypt(randomBytes(3 * 65536), key, [&](double f) { progress.append(f); });
  // Progress is reported once per chunk here, three times for three full chunks, and ends at
  // exactly 1.0.
  EXPECT_EQ(progress.size(), 3);
  EXPECT_DOUBLE_EQ(progress.last(), 1.0);
}

TEST(MediaCrypto, DamagedContainersGiveTheirMessages) {
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray two = MediaCrypto::encrypt(randomBytes(65537), key);
  auto with = [](QByteArray c, int at, char value) {
    c[at] = value;
    return c;
  };
  auto flipped = [](QByteArray c, int at) {
    c[at] = char(c[at] ^ 0x01);
    return c;
  };
  // Two full chunks have the same sealed length, so the swapped container is well formed in its
  // lengths. It fails because each chunk is then opened with the nonce and index of the other's
  // place.
  QByteArray swapped = MediaCrypto::encrypt(randomBytes(2 * 65536), key);
  swapped = swapped.left(9) + swapped.mid(9 + 65552, 65552) + swapped.mid(9, 65552);

  struct Case {
    const char* name;
    QByteArray container;
    QString message;
  };
  // The last chunk of two holds one byte and its tag, 17 bytes. Cutting 2 leaves 15, less than a
  // tag, and is seen as truncation. Cutting all 17 leaves a whole first chunk that now stands last
  // but was sealed as not last, so its tag fails. The 24-byte case is one short of the smallest
  // container, and 01000001 is 16 MiB plus one.
  const Case cases[] = {
      {"24 bytes", MediaCrypto::encrypt(QByteArray(), key).left(24), kDamagedOrNewer},
      {"wrong magic", with(two, 0, 'X'), kDamagedOrNewer},
      {"version 2", with(two, 4, 0x02), kDamagedOrNewer},
      {"chunk size 0", two.left(5) + QByteArray(4, '\0') + two.mid(9), QStringLiteral("Файл повреждён")},
      {"chunk size above 16 MiB", two.left(5) + hex("01000001") + two.mid(9), QStringLiteral("Файл повреждён")},
      {"cut by 2", two.chopped(2), kTruncated},
      {"cut by one whole chunk", two.chopped(17), kTagError},
      {"one bit in the first chunk", flipped(two, 100), kTagError},
      {"one bit in the last tag", flipped(two, two.size() - 1), kTagError},
      {"chunks swapped", swapped, kTagError},
      {"other key", two, kTagError},
  };
  for (const auto& c : cases) {
    // The name is wrapped in a QByteArray so that == compares the text and not two pointers.
    const QByteArray& k = QByteArray(c.name) == "other key" ? MediaCrypto::newKey() : key;
    EXPECT_EQ(test::cryptoMessage([&] { MediaCrypto::decrypt(c.container, k); }), c.message) << c.name;
  }
}

TEST(MediaCrypto, StreamedAndWholeFormsGiveIdenticalBytes) {
  const QByteArray key = MediaCrypto::newKey();
  // The sizes sit on and just past the borders of a chunk and of a block, where a wrong count of
  // pieces or a wrong last-chunk mark would show.
  for (qint64 size : {qint64(0), qint64(1), qint64(65536), qint64(65537), MediaCrypto::kBlockSize,
                      MediaCrypto::kBlockSize + 1, 5 * MediaCrypto::kBlockSize / 2}) {
    const QByteArray plain = randomBytes(size);
    QVector<qint64> sizes;
    const QByteArray streamed = encryptStreamed(plain, key, &sizes);
    EXPECT_EQ(streamed, MediaCrypto::encrypt(plain, key)) << size;
    // Header, then one piece per started mebibyte (one for an empty file).
    EXPECT_EQ(sizes.first(), 9);
    // The division rounds up: two and a half blocks give 3 pieces and the header makes 4. An empty
    // file gives 2, as its one empty chunk still has to be sent.
    EXPECT_EQ(sizes.size(), 1 + std::max<qint64>(1, (size + MediaCrypto::kBlockSize - 1) / MediaCrypto::kBlockSize)) << size;
    // The first piece size hands over the container whole. 65552 is the length of a sealed chunk,
    // but the 9-byte header shifts the borders, so chunks straddle pieces. 7 splits the header
    // too.
    for (qint64 pieceSize : {qint64(1) << 40, qint64(65552), qint64(7)}) {
      // At two and a half mebibytes, pieces of 7 bytes would mean some 374,000 steps; the sizes up
      // to 65537 still run this way.
      if (pieceSize == 7 && size > 200000) continue;
      EXPECT_EQ(decryptStreamed(streamed, key, size, pieceSize), plain) << size << " in pieces of " << pieceSize;
    }
  }
  // Pieces of a single byte decrypt the same as one piece.
  const QByteArray small = randomBytes(70000);
  EXPECT_EQ(decryptStreamed(MediaCrypto::encrypt(small, key), key, small.size(), 1), small);
}

TEST(MediaCrypto, StreamRefusals) {
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray plain = randomBytes(65537);
  const QByteArray container = MediaCrypto::encrypt(plain, key);
  auto decryptMessage = [&](const QByteArray& c, qint64 size) {
    return test::cryptoMessage([&] { decryptStreamed(c, key, size, 4096); });
  };
  QByteArray v2 = container;
  v2[4] = 0x02;
  EXPECT_EQ(decryptMessage(v2, plain.size()), kBadFormat);
  EXPECT_EQ(decryptMessage(container.left(5) + QByteArray(4, '\0') + container.mid(9), plain.size()), kBadFormat);
  EXPECT_EQ(decryptMessage(container, -1), kBadFormat);
  EXPECT_EQ(decryptMessage(container.left(7), plain.size()), kTruncated);
  EXPECT_EQ(decryptMessage(container.chopped(2), plain.size()), kTruncated);
  // The expected size decides which chunk counts as last. 65536 bytes fit in one chunk, so chunk 0
  // is opened as the last one, though it was sealed as not last.
  EXPECT_EQ(decryptMessage(container, plain.size() - 1), kTagError);
  // 65538 bytes would need a last chunk of 2 + 16 = 18 bytes, and the container has 17 left.
  EXPECT_EQ(decryptMessage(container, plain.size() + 1), kTruncated);
  EXPECT_EQ(decryptMessage(container + "x", plain.size()), QStringLiteral("Размер файла не совпал"));
  QByteArray flipped = container;
  // The second chunk starts at 9 + 65552 = 65561 with one byte of ciphertext, so 65570 falls
  // inside its tag.
  flipped[65570] = char(flipped[65570] ^ 0x80);
  EXPECT_EQ(decryptMessage(flipped, plain.size()), kTagError);

  // A source that gives fewer bytes than asked.
  auto shortRead = [plain](qint64 offset, qint64 length) { return sliceOf(plain, offset, length - 1); };
  EXPECT_EQ(test::cryptoMessage([&] {
              testing::runTask(collect(MediaCrypto::encryptStream(plain.size(), shortRead, key)));
            }),
            QStringLiteral("Файл изменился во время чтения"));
  // A negative size is a caller's mistake and comes as std::out_of_range, not as a crypto message.
  EXPECT_THROW(testing::runTask(collect(MediaCrypto::encryptStream(-1, readerOf(plain), key))), std::out_of_range);
}

// Counts a piece before moving on, so after two pieces the generator has been resumed up to its
// third. The stream is a parameter held in this coroutine's frame and goes away with it.
QCoro::Task<int> takeTwoPieces(QCoro::AsyncGenerator<QByteArray> stream) {
  int taken = 0;
  auto it = co_await stream.begin();
  while (it != stream.end() && taken < 2) {
    ++taken;
    co_await ++it;
  }
  co_return taken;
}

TEST(MediaCrypto, StoppingTheStreamStopsTheReads) {
  const QByteArray plain = randomBytes(5 * MediaCrypto::kBlockSize);
  QVector<qint64> reads;
  auto read = [&](qint64 offset, qint64 length) {
    reads.append(offset);
    return sliceOf(plain, offset, length);
  };
  EXPECT_EQ(testing::runTask(takeTwoPieces(MediaCrypto::encryptStream(plain.size(), read, MediaCrypto::newKey()))), 2);
  // The header and the first block were taken; the generator then ran once more.
  EXPECT_LE(reads.size(), 2);
}

// An input that never ends, and notes when it is let go.
QCoro::AsyncGenerator<QByteArray> endlessAfter(QByteArray container, bool* released) {
  // The loop below has no way out, so once the body has started this destructor runs only when the
  // generator itself is destroyed.
  struct Note {
    bool* flag;
    ~Note() { *flag = true; }
  } note{released};
  co_yield container;
  for (;;) {
    QByteArray extra("x");
    co_yield extra;
  }
}

// The flag is read inside the handler, while the failed stream is still alive as a parameter. True
// therefore means the stream dropped its input when it failed, not later when it was destroyed.
// Another fault, or a normal end, gives false.
QCoro::Task<bool> inputReleasedOnFailure(QCoro::AsyncGenerator<QByteArray> plain, const bool* released) {
  try {
    QCORO_FOREACH(const QByteArray& piece, plain) Q_UNUSED(piece);
  } catch (const PelkCryptoException& e) {
    if (e.fault() == CryptoFault::MediaSizeMismatch) co_return *released;
  }
  co_return false;
}

TEST(MediaCrypto, FailedStreamLetsGoOfItsInput) {
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray plain = randomBytes(1000);
  bool released = false;
  auto input = endlessAfter(MediaCrypto::encrypt(plain, key), &released);
  // The container for 1000 bytes is followed by stray bytes without end, so the stream must fail
  // on the surplus and not read on for the end of its input.
  EXPECT_TRUE(testing::runTask(inputReleasedOnFailure(MediaCrypto::decryptStream(std::move(input), key, plain.size()), &released)));
}

TEST(MediaCrypto, ReadsContainersOfOtherChunkSizes) {
  // A container cut in chunks of 10 bytes, made by hand.
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray plain = randomBytes(25);
  // The chunk size written in the header, here 10, governs decryption, not the 65536 that
  // encrypt() uses.
  QByteArray container = QByteArray("PMED\x01", 5) + u32be(10);
  for (int k = 0; k < 3; ++k) {
    // The 25 bytes split into 10, 10 and 5, as mid() shortens the last slice; only k == 2 carries
    // the last-chunk mark.
    container += Prim::aesGcmSeal(key, MediaCrypto::nonce(k), plain.mid(k * 10, 10), MediaCrypto::aad(k, k == 2));
  }
  EXPECT_EQ(MediaCrypto::decrypt(container, key), plain);
  EXPECT_EQ(decryptStreamed(container, key, plain.size(), 3), plain);
}

// The plaintext of the large stream: each mebibyte block filled with its index.
QByteArray generatedBlock(qint64 offset, qint64 length) {
  // The fill byte repeats after 256 blocks, so the offset is written over the first eight bytes to
  // tell such blocks apart.
  QByteArray block(length, char((offset / MediaCrypto::kBlockSize) & 0xff));
  if (length >= 8) block.replace(0, 8, u64be(offset));
  return block;
}

QCoro::Task<QByteArray> generatedRead(qint64 offset, qint64 length) { co_return generatedBlock(offset, length); }

qint64 residentBytes() {
  // The second field of statm is the resident size in pages, taken here as 4096 bytes each. If the
  // file cannot be read the result is 0, and so is the growth worked out from it.
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

QCoro::Task<qint64> streamThrough(qint64 size, QByteArray key, qint64* peakGrowth) {
  const qint64 base = residentBytes();
  auto encrypted = MediaCrypto::encryptStream(size, generatedRead, key);
  // The encrypting stream feeds the decrypting one directly and is pulled as plaintext is asked
  // for, so the container is never gathered in one place here.
  auto plain = MediaCrypto::decryptStream(std::move(encrypted), key, size);
  qint64 done = 0;
  QCORO_FOREACH(const QByteArray& piece, plain) {
    // Rebuilds the expected bytes from the position alone. This works because decrypted pieces
    // start at the same offsets as the reads did: a piece starting inside a block would have an
    // offset stamp where the data has fill bytes.
    if (piece != generatedBlock(done, piece.size())) throw std::runtime_error("plaintext differs");
    done += piece.size();
    *peakGrowth = std::max(*peakGrowth, residentBytes() - base);
  }
  co_return done;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory aside, so resident size says nothing there; a smaller file
// still checks the pipeline.
constexpr bool kMeasureMemory = false;
constexpr qint64 kLargeSize = 24LL * 1000 * 1000 + 12345;
#else
constexpr bool kMeasureMemory = true;
// Not a multiple of the block or chunk size: 190 whole mebibytes and 782905 bytes, so the stream
// ends in a part block with a short last chunk.
constexpr qint64 kLargeSize = 200LL * 1000 * 1000 + 12345;
#endif

TEST(MediaCrypto, LargeFileStreamsWithFlatMemory) {
  qint64 peakGrowth = 0;
  EXPECT_EQ(testing::runTask(streamThrough(kLargeSize, MediaCrypto::newKey(), &peakGrowth)), kLargeSize);
  // Holding the file (or its container) would add hundreds of megabytes.
  if (kMeasureMemory) EXPECT_LT(peakGrowth, 48LL * 1024 * 1024);
}

}  // namespace
}  // namespace pelk
