/*
 * Serves ranges of plain bytes from an encrypted container by fetching and decrypting whole blocks
 * of chunks. read() waits for the header, which sets the chunk size, then walks the range block by
 * block; block() answers from _blocks, joins a load in _pending, or starts loadBlock(), which
 * decrypts and hands the result to remember(). Other calls can run during an await, so closing and
 * the alive callback are checked again along the way. MemoryMediaReader replaces read() with a
 * slice of bytes already in memory.
 */
#include "media_reader.h"

#include <algorithm>
#include <stdexcept>

#include "bytes.h"
#include "crypto_error.h"
#include "media_crypto.h"
#include "prim.h"
#include "spawn.h"

namespace pelk {

// Aims at 1 MiB per block within 1 to 16 chunks: chunks of 65536 bytes give 16, 262144 give 4, and
// 2097152 give 1 rather than 0. chunkSize must not be 0.
qint64 MediaBlock::chunksPerBlock(qint64 chunkSize) {
  return std::clamp<qint64>(1048576 / chunkSize, 1, 16);
}

qint64 MediaBlock::keyOf(qint64 plainOffset, qint64 chunkSize) {
  const qint64 k = chunksPerBlock(chunkSize);
  // Rounds the chunk index down to a multiple of the chunks per block. With 65536-byte chunks,
  // offset 2000000 lies in chunk 30, so its key is 16.
  return (plainOffset / chunkSize) / k * k;
}

MediaBlock MediaBlock::of(qint64 key, qint64 chunkSize, qint64 plainSize) {
  MediaBlock b;
  const qint64 k = chunksPerBlock(chunkSize);
  b.key = key;
  b.plainStart = key * chunkSize;
  // The last block may be short: key 16 with 65536-byte chunks and a plain size of 1100000 runs
  // from 1048576 to 1100000, which is 51424 bytes in one chunk.
  b.plainEnd = std::clamp<qint64>(key * chunkSize + k * chunkSize, 0, plainSize);
  const qint64 length = b.plainEnd - b.plainStart;
  b.chunks = (length + chunkSize - 1) / chunkSize;
  // Each chunk before this block takes its full length plus a tag in the container, and each chunk
  // of the block, a short one included, adds a tag of its own.
  b.containerFirst = MediaCrypto::kHeaderSize + key * (chunkSize + MediaCrypto::kTagSize);
  b.containerLast = b.containerFirst + length + MediaCrypto::kTagSize * b.chunks - 1;
  return b;
}

EncryptedMediaReader::EncryptedMediaReader(MediaRef ref, RangeRead read, Alive alive,
                                           OnCorrupt onCorruptCache)
    : _ref(std::move(ref)),
      _read(std::move(read)),
      _alive(std::move(alive)),
      _onCorrupt(std::move(onCorruptCache)) {}

void EncryptedMediaReader::check() const {
  // A missing alive callback counts as alive.
  if (_closed || (_alive && !_alive())) throw StateError(QStringLiteral("Просмотр закрыт"));
}

void EncryptedMediaReader::checkRange(qint64 first, qint64 last) const {
  if (first < 0 || last < first || last >= size()) throw std::out_of_range("Invalid media range");
}

void EncryptedMediaReader::close() {
  // A load still running meets check() before remember(), so it cannot refill the blocks cleared
  // here.
  _closed = true;
  _blocks.clear();
}

QCoro::Task<bool> EncryptedMediaReader::readHeader() {
  check();
  const QByteArray head = co_await _read(0, MediaCrypto::kHeaderSize - 1);
  if (head.size() != MediaCrypto::kHeaderSize || !head.startsWith("PMED") ||
      head[4] != MediaCrypto::kVersion) {
    throw PelkCryptoException(CryptoFault::VideoBadFormat);
  }
  const qint64 chunk = readU32be(head, 5);
  // Zero must be kept out because the block arithmetic divides by this value.
  if (chunk < 1 || chunk > MediaCrypto::kMaxChunkSize) {
    throw PelkCryptoException(CryptoFault::MediaDamaged);
  }
  _chunkSize = chunk;
  co_return true;
}

QCoro::Task<void> EncryptedMediaReader::openHeader() {
  if (!_header) {
    // Stored before the request starts, so that reads arriving meanwhile wait for the same header
    // instead of asking again.
    _header = std::make_shared<SharedResult<bool>>();
    fillShared(readHeader(), _header, weak_from_this().lock());
  }
  typename SharedResult<bool>::Awaiter wait{_header};
  co_await wait;
}

QCoro::Task<QByteArray> EncryptedMediaReader::read(qint64 first, qint64 last) {
  check();
  checkRange(first, last);
  // _chunkSize is a mere default until the header has been read, so no block key may be worked out
  // earlier.
  co_await openHeader();
  QByteArray out(qsizetype(last - first + 1), Qt::Uninitialized);
  qint64 p = first;
  while (p <= last) {
    const qint64 key = MediaBlock::keyOf(p, _chunkSize);
    const QByteArray plain = co_await block(key);
    const qint64 start = key * _chunkSize;
    // Takes what the block holds from p on. With 65536-byte chunks, the range 1048570 to 1048585
    // takes 6 bytes from block 0 and then 10 from block 16.
    const qint64 n = std::min(last - p + 1, qint64(plain.size()) - (p - start));
    // A block shorter than expected would otherwise keep the loop from advancing.
    if (n <= 0) throw PelkCryptoException(CryptoFault::MediaDamaged);
    std::copy_n(plain.constData() + (p - start), n, out.data() + (p - first));
    p += n;
  }
  co_return out;
}

QCoro::AsyncGenerator<QByteArray> EncryptedMediaReader::stream(qint64 first, qint64 last) {
  // Goes through the virtual read(), so range and closing are checked per piece. Bytes 0 to
  // 2500000 come as two pieces of 1048576 and one of 402849.
  for (qint64 p = first; p <= last; p += kPiece) {
    QByteArray piece = co_await read(p, std::min(p + kPiece - 1, last));
    co_yield piece;
  }
}

QCoro::Task<QByteArray> EncryptedMediaReader::block(qint64 key) {
  for (auto it = _blocks.begin(); it != _blocks.end(); ++it) {
    if (it->first == key) {
      // Moves the hit to the back, as remember() evicts from the front.
      auto hit = std::move(*it);
      _blocks.erase(it);
      _blocks.push_back(hit);
      co_return std::move(hit.second);
    }
  }
  auto pending = _pending.value(key);
  if (!pending) {
    pending = std::make_shared<SharedResult<QByteArray>>();
    // Has to be in place before loadBlock() is called: a load that finishes without suspending
    // removes its entry at once, and one inserted afterwards would stay for good.
    _pending.insert(key, pending);
    fillShared(loadBlock(key), pending, weak_from_this().lock());
  }
  typename SharedResult<QByteArray>::Awaiter wait{pending};
  co_return co_await wait;
}

QCoro::Task<QByteArray> EncryptedMediaReader::loadBlock(qint64 key) {
  // The pending entry goes whether the load succeeds or fails.
  struct Done {
    EncryptedMediaReader* r;
    qint64 key;
    ~Done() { r->_pending.remove(key); }
  } done{this, key};
  check();
  const MediaBlock b = MediaBlock::of(key, _chunkSize, size());
  QByteArray plain;
  // co_await is not allowed inside a catch handler, so the handler just notes that a second try is
  // due.
  bool retry = false;
  try {
    plain = co_await decryptBlock(b);
  } catch (const PelkCryptoException&) {
    if (!_onCorrupt) throw;
    retry = true;
  }
  if (retry) {
    // One repeat, which reads the container range again; a second failure goes to the waiting
    // readers.
    co_await _onCorrupt();
    plain = co_await decryptBlock(b);
  }
  check();
  remember(key, plain);
  co_return plain;
}

QCoro::Task<QByteArray> EncryptedMediaReader::decryptBlock(const MediaBlock& b) {
  check();
  const QByteArray sealed = co_await _read(b.containerFirst, b.containerLast);
  QByteArray plain(qsizetype(b.plainEnd - b.plainStart), Qt::Uninitialized);
  qint64 at = 0;
  for (qint64 i = 0; i < b.chunks; ++i) {
    check();
    const qint64 length = std::min(_chunkSize, qint64(plain.size()) - i * _chunkSize);
    const qint64 from = i * (_chunkSize + MediaCrypto::kTagSize);
    // Clamped so that a short answer gives a short or empty slice instead of a range past the end.
    const QByteArrayView slice =
        QByteArrayView(sealed).sliced(std::min<qint64>(from, sealed.size()))
            .first(std::min<qint64>(length + MediaCrypto::kTagSize,
                                    std::max<qint64>(0, sealed.size() - from)));
    if (slice.size() < MediaCrypto::kTagSize) throw PelkCryptoException(CryptoFault::MediaDamaged);
    const qint64 index = b.key + i;
    // Index and last flag are handed in as authenticated data, so a chunk opens only if it was
    // sealed with the same ones.
    const bool last = b.plainStart + i * _chunkSize + length == size();
    const QByteArray opened =
        Prim::aesGcmOpen(_ref.key, MediaCrypto::nonce(index), slice, MediaCrypto::aad(index, last));
    if (opened.size() != length) throw PelkCryptoException(CryptoFault::MediaDamaged);
    std::copy_n(opened.constData(), length, plain.data() + at);
    at += length;
  }
  co_return plain;
}

void EncryptedMediaReader::remember(qint64 key, const QByteArray& plain) {
  _blocks.erase(std::remove_if(_blocks.begin(), _blocks.end(),
                               [key](const auto& b) { return b.first == key; }),
                _blocks.end());
  _blocks.emplace_back(key, plain);
  qint64 total = 0;
  for (const auto& b : _blocks) total += b.second.size();
  // The newest block stays even when it alone exceeds the limit.
  while (total > kCacheBytes && _blocks.size() > 1) {
    total -= _blocks.front().second.size();
    _blocks.erase(_blocks.begin());
  }
}

// Needs no range callback, because read() and, through it, stream() take their bytes from _plain.
MemoryMediaReader::MemoryMediaReader(MediaRef ref, QByteArray plain, Alive alive)
    : EncryptedMediaReader(std::move(ref), {}, std::move(alive)), _plain(std::move(plain)) {}

QCoro::Task<QByteArray> MemoryMediaReader::read(qint64 first, qint64 last) {
  check();
  if (first < 0 || last < first || last >= _plain.size()) {
    throw std::out_of_range("Invalid media range");
  }
  co_return _plain.mid(first, last - first + 1);
}

}  // namespace pelk
