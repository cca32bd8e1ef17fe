/*
 * Turns attachment plaintext into a container of separately sealed AES-GCM chunks and back, over
 * whole buffers or as asynchronous streams. Both sealing paths write the same header and go
 * through sealChunks; both opening paths rebuild the nonce and associated data from the chunk
 * index they have reached, so a missing, reordered or appended chunk fails authentication or a
 * length check. The streaming reader also needs the plaintext size from its caller, because it
 * must know which chunk is last before the input ends.
 */
#include "media_crypto.h"

#include <algorithm>
#include <stdexcept>

#include "bytes.h"
#include "crypto_error.h"
#include "labels.h"
#include "ossl.h"
#include "prim.h"

namespace pelk {

namespace {

constexpr qint64 C = MediaCrypto::kChunkSize;
constexpr qint64 kTag = MediaCrypto::kTagSize;

qint64 chunkCount(qint64 plaintextSize, qint64 chunkSize) {
  // Rounds up, but never below one, so that an empty file still has a tag to check: with C =
  // 65536, sizes 0 and 65536 give 1, and 65537 gives 2.
  return std::max<qint64>(1, (plaintextSize + chunkSize - 1) / chunkSize);
}

QByteArray header() {
  return concat({QByteArrayView(labels::kMediaMagic), QByteArrayView(&MediaCrypto::kVersion, 1), u32be(C)});
}

// Seals data as consecutive chunks from firstIndex into out (data.size() + 16 per chunk bytes);
// an empty data is one empty chunk. The final chunk carries the last flag when endsFile.
// Returns the number of chunks.
qint64 sealChunks(QByteArrayView key, QByteArrayView data, qint64 firstIndex, bool endsFile, char* out,
                  const std::function<void(qint64 done, qint64 count)>& afterChunk = {}) {
  const qint64 count = chunkCount(data.size(), C);
  for (qint64 s = 0; s < count; ++s) {
    const qint64 start = s * C;
    const qint64 n = std::min<qint64>(C, data.size() - start);
    const qint64 index = firstIndex + s;
    const bool last = endsFile && s == count - 1;
    // The tags of earlier chunks push each one 16 bytes further along, so chunk 2 is written at
    // 131072 + 32 = 131104.
    Prim::aesGcmSealInto(key, MediaCrypto::nonce(index), data.sliced(start, n), MediaCrypto::aad(index, last),
                         out + start + kTag * s);
    if (afterChunk) afterChunk(s + 1, count);
  }
  return count;
}

// Exact reads over a stream of pieces of any size. A view it gives stays valid until the next
// read.
class PieceReader {
 public:
  explicit PieceReader(QCoro::AsyncGenerator<QByteArray>& input) : _input(input), _it(nullptr) {}

  // Exactly m bytes; "Файл обрезан" when the input ends first.
  QCoro::Task<QByteArrayView> read(qint64 m) {
    // When the current piece holds enough bytes, the view points straight into it and nothing is
    // copied. Otherwise the bytes are gathered in _scratch: for m = 9 and pieces of 4 and 10
    // bytes, it takes 4, then 5, and leaves _pos at 5.
    if (_piece.size() - _pos >= m) {
      const QByteArrayView view = QByteArrayView(_piece).sliced(_pos, m);
      _pos += m;
      co_return view;
    }
    _scratch.resize(0);
    _scratch.reserve(m);
    while (_scratch.size() < m) {
      if (_pos >= _piece.size() && !co_await nextPiece()) throw PelkCryptoException(CryptoFault::MediaTruncated);
      const qint64 take = std::min<qint64>(m - _scratch.size(), _piece.size() - _pos);
      _scratch.append(_piece.constData() + _pos, take);
      _pos += take;
    }
    co_return QByteArrayView(_scratch);
  }

  // Whether any byte remains, buffered or in a further piece.
  QCoro::Task<bool> hasMore() {
    if (_pos < _piece.size()) co_return true;
    co_return co_await nextPiece();
  }

 private:
  // Moves to the next non-empty piece; false at the end of the input.
  QCoro::Task<bool> nextPiece() {
    // _ended keeps the iterator from being advanced past the end when read or hasMore asks again.
    // Replacing _piece below also ends the life of a view into the old one.
    while (!_ended) {
      if (!_started) {
        _started = true;
        _it = co_await _input.begin();
      } else {
        co_await ++_it;
      }
      if (_it == _input.end()) {
        _ended = true;
        break;
      }
      _piece = *_it;
      _pos = 0;
      if (!_piece.isEmpty()) co_return true;
    }
    _piece.clear();
    _pos = 0;
    co_return false;
  }

  QCoro::AsyncGenerator<QByteArray>& _input;
  QCoro::AsyncGeneratorIterator<QByteArray> _it;
  bool _started = false;
  bool _ended = false;
  QByteArray _piece;
  qint64 _pos = 0;
  QByteArray _scratch;
};

}  // namespace

QByteArray MediaCrypto::newKey() { return randomBytes(32); }

// Within a key, nonces differ by the index alone, so a key may seal just one container; a second
// would repeat them.
QByteArray MediaCrypto::nonce(qint64 chunkIndex) { return concat({QByteArray(4, '\0'), u64be(chunkIndex)}); }

QByteArray MediaCrypto::aad(qint64 chunkIndex, bool last) {
  // The explicit length 1 matters, since "\x00" read as a C string would be empty. As the flag is
  // authenticated, a container cut at a chunk boundary fails: its new final chunk was sealed with
  // 0x00.
  return concat({QByteArrayView(labels::kMediaMagic), u64be(chunkIndex), QByteArrayView(last ? "\x01" : "\x00", 1)});
}

qint64 MediaCrypto::containerSize(qint64 plaintextSize, qint64 chunkSize) {
  return kHeaderSize + plaintextSize + kTag * chunkCount(plaintextSize, chunkSize);
}

qint64 MediaCrypto::chunkOffset(qint64 chunkIndex, qint64 chunkSize) {
  return kHeaderSize + chunkIndex * (chunkSize + kTag);
}

QByteArray MediaCrypto::encrypt(QByteArrayView plaintext, QByteArrayView key,
                                const std::function<void(double)>& onProgress) {
  ossl::requireLength(key, Prim::kKeySize, "ключ файла");
  QByteArray out(containerSize(plaintext.size()), Qt::Uninitialized);
  const QByteArray head = header();
  std::copy(head.begin(), head.end(), out.begin());
  std::function<void(qint64, qint64)> after;
  if (onProgress) after = [&](qint64 done, qint64 count) { onProgress(double(done) / double(count)); };
  sealChunks(key, plaintext, 0, true, out.data() + kHeaderSize, after);
  return out;
}

QByteArray MediaCrypto::decrypt(QByteArrayView container, QByteArrayView key) {
  const qint64 length = container.size();
  // The length test comes first so that the header reads stay in range; the minimum, 25 bytes, is
  // the container of an empty file.
  if (length < kHeaderSize + kTag || container.first(4) != QByteArrayView(labels::kMediaMagic) ||
      container[4] != kVersion) {
    throw PelkCryptoException(CryptoFault::MediaDamagedOrNewer);
  }
  const qint64 chunk = readU32be(container, 5);
  if (chunk == 0 || chunk > kMaxChunkSize) throw PelkCryptoException(CryptoFault::MediaDamaged);
  const qint64 body = length - kHeaderSize;
  const qint64 sealedChunk = chunk + kTag;
  const qint64 count = (body + sealedChunk - 1) / sealedChunk;
  const qint64 rest = body % sealedChunk;
  // A remainder of 1 to 15 bytes cannot hold a tag. For 65537 plaintext bytes, body is 65569,
  // count is 2 and rest is 17, so out gets 65569 - 32 = 65537 bytes.
  if (rest >= 1 && rest < kTag) throw PelkCryptoException(CryptoFault::MediaTruncated);
  QByteArray out(body - kTag * count, Qt::Uninitialized);
  for (qint64 k = 0; k < count; ++k) {
    const qint64 start = kHeaderSize + k * sealedChunk;
    const qint64 end = std::min(start + sealedChunk, length);
    if (end - start < kTag) throw PelkCryptoException(CryptoFault::MediaTruncated);
    Prim::aesGcmOpenInto(key, nonce(k), container.sliced(start, end - start), aad(k, k == count - 1),
                         out.data() + k * chunk);
  }
  return out;
}

QCoro::AsyncGenerator<QByteArray> MediaCrypto::encryptStream(qint64 size, ReadFn read, QByteArray key) {
  if (size < 0) throw std::out_of_range("size: must not be negative");
  ossl::requireLength(key, Prim::kKeySize, "ключ файла");
  QByteArray head = header();
  co_yield head;
  qint64 offset = 0;
  qint64 index = 0;
  // Runs once even for size 0, giving a single empty sealed chunk. kBlockSize is 16 * 65536, so
  // each block before the final one is made of whole chunks and the cuts fall where encrypt puts
  // them.
  do {
    const qint64 b = std::min(kBlockSize, size - offset);
    QByteArray block;
    if (b > 0) {
      auto pending = read(offset, b);
      block = co_await std::move(pending);
    }
    if (block.size() != b) throw PelkCryptoException(CryptoFault::MediaChangedWhileReading);
    QByteArray piece(b + kTag * chunkCount(b, C), Qt::Uninitialized);
    index += sealChunks(key, block, index, offset + b == size, piece.data());
    // Drops the plaintext before the coroutine suspends, so it is not held while the consumer
    // works on the piece.
    block = QByteArray();
    offset += b;
    co_yield piece;
  } while (offset < size);
}

QCoro::AsyncGenerator<QByteArray> MediaCrypto::decryptStream(QCoro::AsyncGenerator<QByteArray> input, QByteArray key,
                                                             qint64 size, std::function<void(qint64)> progress) {
  // A local, not the parameter, so the input is let go as soon as this stream ends or fails.
  QCoro::AsyncGenerator<QByteArray> source = std::move(input);
  PieceReader reader(source);
  qint64 chunk = 0;
  {
    auto pending = reader.read(kHeaderSize);
    const QByteArrayView head = co_await std::move(pending);
    if (head.first(4) != QByteArrayView(labels::kMediaMagic) || head[4] != kVersion || size < 0) {
      throw PelkCryptoException(CryptoFault::MediaBadFormat);
    }
    chunk = readU32be(head, 5);
    if (chunk < 1 || chunk > kMaxChunkSize) throw PelkCryptoException(CryptoFault::MediaBadFormat);
  }
  qint64 remaining = size;
  QByteArray out;
  qint64 outLength = 0;
  for (qint64 k = 0;; ++k) {
    const qint64 n = std::max<qint64>(0, std::min(remaining, chunk));
    auto pending = reader.read(n + kTag);
    const QByteArrayView sealed = co_await std::move(pending);
    // Before a chunk is added outLength is below kBlockSize, so one allocation of kBlockSize +
    // chunk, or of size if that is smaller, lasts for the whole piece.
    if (out.size() < outLength + n) out.resize(std::max(outLength + n, std::min(kBlockSize + chunk, size)));
    // remaining == n holds just for the chunk that uses up size, so a size that ends at a
    // different chunk gives the wrong flag and authentication fails.
    Prim::aesGcmOpenInto(key, nonce(k), sealed, aad(k, remaining == n), out.data() + outLength);
    outLength += n;
    remaining -= n;
    if (progress) progress(size - remaining);
    const bool last = remaining < 1;
    if (outLength >= kBlockSize || last) {
      out.truncate(outLength);
      co_yield out;
      out = QByteArray();
      outLength = 0;
    }
    if (last) {
      auto more = reader.hasMore();
      // The final piece has already been yielded here, so a consumer may count the plaintext as
      // complete only after the stream ends without an exception.
      if (co_await std::move(more)) throw PelkCryptoException(CryptoFault::MediaSizeMismatch);
      co_return;
    }
  }
}

}  // namespace pelk
