#pragma once
#include <QByteArray>
#include <QHash>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "media_ref.h"
#include "awaitables.h"

namespace pelk {

// Where the block holding a plain offset lies, in plain bytes and in the container.
struct MediaBlock {
  qint64 key = 0;         // index of its first chunk
  qint64 chunks = 0;      // chunks in the block
  qint64 plainStart = 0;  // inclusive
  qint64 plainEnd = 0;    // exclusive
  qint64 containerFirst = 0;
  qint64 containerLast = 0;  // inclusive
  static MediaBlock of(qint64 key, qint64 chunkSize, qint64 plainSize);
  static qint64 chunksPerBlock(qint64 chunkSize);
  static qint64 keyOf(qint64 plainOffset, qint64 chunkSize);
};

// Plain bytes of an encrypted media container, decrypted a block of chunks at a time from
// ranges of the container, with the recent blocks kept in memory.
// Own readers through std::shared_ptr: a load in flight keeps its reader alive.
class EncryptedMediaReader : public std::enable_shared_from_this<EncryptedMediaReader> {
 public:
  // Container bytes first..last inclusive.
  using RangeRead = std::function<QCoro::Task<QByteArray>(qint64 first, qint64 last)>;
  using Alive = std::function<bool()>;
  using OnCorrupt = std::function<QCoro::Task<void>()>;

  static constexpr qint64 kPiece = 1048576;        // largest piece of stream()
  static constexpr qint64 kCacheBytes = 8388608;   // decrypted blocks kept

  EncryptedMediaReader(MediaRef ref, RangeRead read, Alive alive, OnCorrupt onCorruptCache = {});
  virtual ~EncryptedMediaReader() = default;
  EncryptedMediaReader(const EncryptedMediaReader&) = delete;
  EncryptedMediaReader& operator=(const EncryptedMediaReader&) = delete;

  const MediaRef& ref() const { return _ref; }
  qint64 size() const { return _ref.size; }
  qint64 chunkSize() const { return _chunkSize; }

  // Plain bytes first..last inclusive. std::out_of_range "Invalid media range" outside the
  // file; StateError "Просмотр закрыт" once closed or no longer alive.
  virtual QCoro::Task<QByteArray> read(qint64 first, qint64 last);
  // The same range in pieces of at most 1 MiB.
  QCoro::AsyncGenerator<QByteArray> stream(qint64 first, qint64 last);
  void close();
  bool isClosed() const { return _closed; }

 protected:
  // Checks the range against size; nothing is read.
  void checkRange(qint64 first, qint64 last) const;
  void check() const;

 private:
  QCoro::Task<void> openHeader();
  QCoro::Task<bool> readHeader();
  QCoro::Task<QByteArray> block(qint64 key);
  QCoro::Task<QByteArray> loadBlock(qint64 key);
  QCoro::Task<QByteArray> decryptBlock(const MediaBlock& b);
  void remember(qint64 key, const QByteArray& plain);

  MediaRef _ref;
  RangeRead _read;
  Alive _alive;
  OnCorrupt _onCorrupt;
  qint64 _chunkSize = 65536;
  std::shared_ptr<SharedResult<bool>> _header;
  std::vector<std::pair<qint64, QByteArray>> _blocks;  // least recently used first
  QHash<qint64, std::shared_ptr<SharedResult<QByteArray>>> _pending;
  bool _closed = false;
};

// The same reads served from the whole plain file in memory.
class MemoryMediaReader : public EncryptedMediaReader {
 public:
  MemoryMediaReader(MediaRef ref, QByteArray plain, Alive alive);
  QCoro::Task<QByteArray> read(qint64 first, qint64 last) override;

 private:
  QByteArray _plain;
};

}  // namespace pelk
