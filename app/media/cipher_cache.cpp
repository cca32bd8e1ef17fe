/*
 * Keeps media copies of one account on disk within a size limit, each with an index entry of hash,
 * size, chat and a use stamp. Operations on the store are passed to queued as jobs, and ready
 * loads the index before a job touches it. Small copies go in whole through put. Large ones start
 * at beginWrite, which hands out a writer on a .part file; the caller feeds it pieces, and commit
 * places the file under its id and adds the entry.
 */
#include "cipher_cache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "crypto_error.h"
#include "hashing.h"

namespace pelk {

namespace {

const QString kEnc = QStringLiteral(".enc");
constexpr qint64 kStreamPiece = 1 << 20;

[[noreturn]] void copyUnavailable() {
  throw PelkCryptoException(CryptoFault::LocalCopyUnavailable);
}

QCoro::AsyncGenerator<QByteArray> streamFile(QString path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) copyUnavailable();
  for (;;) {
    QByteArray piece = f.read(kStreamPiece);
    // read returns an empty array on failure as well as at the end, so without this check a failed
    // read would pass for the end of the file.
    if (f.error() != QFileDevice::NoError) copyUnavailable();
    if (piece.isEmpty()) break;
    co_yield piece;
  }
}

Json makeEntry(const QString& hash, qint64 size, const std::optional<qint64>& chat, qint64 at) {
  Json e = Json::object();
  e["hash"] = ss(hash);
  e["size"] = size;
  e["chat"] = chat ? Json(*chat) : Json(nullptr);
  e["at"] = at;
  return e;
}

}  // namespace

// ---- one copy written piece by piece ----

CipherCacheWrite::CipherCacheWrite(CipherCache* cache, QString path, qint64 length)
    : _cache(cache), _path(std::move(path)), _length(length), _file(std::make_unique<QFile>(_path)) {}

// A write dropped without commit leaves no part file behind.
CipherCacheWrite::~CipherCacheWrite() { discard(); }

void CipherCacheWrite::write(const QByteArray& bytes) {
  // Checked before the file is touched: with a length of 100 and 90 written, a piece of 11 throws
  // and _written stays 90.
  if (_written + bytes.size() > _length) throw StateError(QStringLiteral("Размер копии не совпал"));
  if (!_file->isOpen() || _file->write(bytes) != bytes.size()) {
    throw FileError(QStringLiteral("Не удалось записать ") + _path);
  }
  _written += bytes.size();
}

void CipherCacheWrite::close() {
  if (_file->isOpen()) _file->close();
}

void CipherCacheWrite::discard() {
  close();
  removeQuietly(_path);
}

QCoro::Task<void> CipherCacheWrite::commit(QString id, QString hash, std::optional<qint64> chat) {
  // Runs on success and on a throw alike, so a writer is spent after one commit.
  struct AtEnd {
    CipherCacheWrite* w;
    ~AtEnd() { w->discard(); }
  } atEnd{this};
  CipherCache* cache = _cache;
  // Capturing by reference holds because this coroutine stays suspended, with its locals alive,
  // until the job has finished.
  auto job = [&]() -> QCoro::Task<void> {
    cache->ready();
    // Too few bytes are refused here and too many in write, so the size put in the entry equals
    // what was written.
    if (!isMediaId(id) || _written != _length) {
      throw StateError(QStringLiteral("Копия не завершена"));
    }
    // QFile's close returns nothing, so flush is what tells whether the last buffered bytes were
    // written.
    const bool flushed = _file->flush();
    close();
    if (!flushed) throw FileError(QStringLiteral("Не удалось записать ") + _path);
    try {
      cache->_files.placeData(_path, id);
      cache->_files.setEntry(id, makeEntry(hash, _length, chat, cache->_files.tick()));
      cache->trimNow();
    } catch (...) {
      // Drops the id rather than keep placed data whose entry or trim failed.
      cache->_files.remove(id);
      throw;
    }
    co_return;
  };
  auto queued = cache->queued(std::move(job));
  co_await std::move(queued);
}

// ---- the cache ----

CipherCache::CipherCache(QString accountKey, Limit limit, QString baseDir)
    : _accountKey(std::move(accountKey)),
      _limit(std::move(limit)),
      _files(QDir(baseDir).filePath(QStringLiteral("encrypted-media/") + _accountKey), kEnc, false) {}

QString CipherCache::directory() const { return _files.path(); }

// The first call trims right after loading, so copies left from an earlier run are held to the
// present limit. Later calls return at once.
void CipherCache::ready() {
  if (_files.loaded()) return;
  _files.load();
  trimNow();
}

// The limit is asked for at each trim, so a changed value counts from the next one.
void CipherCache::trimNow() { _files.trim(_limit()); }

QCoro::Task<std::optional<QByteArray>> CipherCache::get(QString id) {
  return queued([this, id]() -> QCoro::Task<std::optional<QByteArray>> {
    if (!isMediaId(id)) co_return std::nullopt;
    ready();
    co_return co_await _files.readChecked(id);
  });
}

QCoro::Task<void> CipherCache::put(QString id, QByteArray bytes, std::optional<qint64> chat,
                                   std::optional<QString> knownHash) {
  return queued([this, id, bytes, chat, knownHash]() -> QCoro::Task<void> {
    if (!isMediaId(id)) co_return;
    ready();
    const qint64 limit = _limit();
    // A negative limit means no limit. With a limit of 100, 100 bytes are stored and 101 are
    // skipped without an error.
    if (limit >= 0 && limit < bytes.size()) co_return;
    try {
      _files.storeData(id, bytes);
      QString hash;
      if (knownHash) {
        // A hash from the caller saves computing one here; source later compares it with the file.
        hash = *knownHash;
      } else {
        hash = co_await mediaHash(bytes);
      }
      std::optional<qint64> owner = chat;
      // A put without a chat takes over the chat of the entry already there, so storing the bytes
      // again does not lose it.
      if (const Json* old = _files.entry(id); !owner && old) {
        const auto it = old->find("chat");
        if (it != old->end() && it->is_number_integer()) owner = it->get<qint64>();
      }
      _files.setEntry(id, makeEntry(hash, bytes.size(), owner, _files.tick()));
      trimNow();
    } catch (...) {
      // storeData may already have replaced the earlier bytes, which the earlier entry would no
      // longer describe, so the id is dropped.
      _files.remove(id);
      throw;
    }
  });
}

QCoro::Task<std::unique_ptr<CipherCacheWrite>> CipherCache::beginWrite(qint64 length) {
  return queued([this, length]() -> QCoro::Task<std::unique_ptr<CipherCacheWrite>> {
    ready();
    const qint64 limit = _limit();
    // Null tells the caller that no copy will be kept, because the length is negative or above the
    // limit.
    if (length < 0 || (limit >= 0 && limit < length)) co_return std::unique_ptr<CipherCacheWrite>{};
    // The id is not given until commit, so a random name keeps parallel writes apart.
    const QString name = QUuid::createUuid().toString(QUuid::Id128);
    std::unique_ptr<CipherCacheWrite> w(
        new CipherCacheWrite(this, _files.fileOf(name, QStringLiteral(".part")), length));
    if (!createExclusive(w->_path) || !w->_file->open(QIODevice::WriteOnly)) {
      throw FileError(QStringLiteral("Не удалось создать ") + w->_path);
    }
    co_return w;
  });
}

QCoro::Task<std::optional<QCoro::AsyncGenerator<QByteArray>>> CipherCache::readStream(QString id) {
  return queued([this, id]() -> QCoro::Task<std::optional<QCoro::AsyncGenerator<QByteArray>>> {
    if (!isMediaId(id)) co_return std::nullopt;
    ready();
    Json* e = _files.entry(id);
    if (!e) co_return std::nullopt;
    (*e)["at"] = _files.tick();
    // The file is opened when the first piece is asked for, after this job has ended. If the copy
    // has gone by then, the reader gets the exception from streamFile.
    co_return streamFile(_files.dataFile(id));
  });
}

QCoro::Task<std::optional<QByteArray>> CipherCache::readRange(QString id, qint64 start, qint64 end) {
  return queued([this, id, start, end]() -> QCoro::Task<std::optional<QByteArray>> {
    if (!isMediaId(id) || start < 0 || end < start) co_return std::nullopt;
    ready();
    const Json* e = _files.entry(id);
    // end is inclusive: 0 to 99 reads 100 bytes, and in an entry of 100 bytes an end of 100 gives
    // nullopt.
    if (!e || end >= entrySize(*e)) co_return std::nullopt;
    QFile f(_files.dataFile(id));
    if (!f.open(QIODevice::ReadOnly) || !f.seek(start)) co_return std::nullopt;
    QByteArray bytes = f.read(end - start + 1);
    if (bytes.size() != end - start + 1) co_return std::nullopt;
    co_return bytes;
  });
}

QCoro::Task<std::optional<CipherCache::Source>> CipherCache::source(QString id) {
  return queued([this, id]() -> QCoro::Task<std::optional<Source>> {
    if (!isMediaId(id)) co_return std::nullopt;
    ready();
    const Json* e = _files.entry(id);
    if (!e) co_return std::nullopt;
    const QString path = _files.dataFile(id);
    const qint64 size = entrySize(*e);
    const QString hash = qs((*e)["hash"].get<std::string>());
    const QFileInfo info(path);
    // The cheap size check spares hashing a file that is plainly wrong.
    if (!info.exists() || info.size() != size) {
      _files.remove(id);
      co_return std::nullopt;
    }
    const auto print = co_await hashFile(path);
    if (!print) co_return std::nullopt;  // unreadable now: keep the entry
    if (print->size != size || print->hash != hash) {
      _files.remove(id);
      co_return std::nullopt;
    }
    // Looked up again, because the entry may have changed or gone while the file was being hashed.
    if (Json* live = _files.entry(id)) (*live)["at"] = _files.tick();
    co_return Source{path, size};
  });
}

QCoro::Task<Json> CipherCache::inventory() {
  return queued([this]() -> QCoro::Task<Json> {
    ready();
    Json list = Json::array();
    for (const QString& id : _files.ids()) {
      Json item = Json::object();
      item["id"] = ss(id);
      for (const auto& [key, value] : _files.entry(id)->items()) item[key] = value;
      list.push_back(std::move(item));
    }
    co_return list;
  });
}

QCoro::Task<void> CipherCache::remove(QString id) {
  return queued([this, id]() -> QCoro::Task<void> {
    if (!isMediaId(id)) co_return;
    ready();
    _files.remove(id);
  });
}

QCoro::Task<qint64> CipherCache::used() {
  return queued([this]() -> QCoro::Task<qint64> {
    ready();
    co_return _files.bytes();
  });
}

QCoro::Task<void> CipherCache::trim() {
  return queued([this]() -> QCoro::Task<void> {
    ready();
    trimNow();
    co_return;
  });
}

QCoro::Task<void> CipherCache::clear() {
  return queued([this]() -> QCoro::Task<void> {
    ready();
    // Walks a copy of the id list, since remove may change the list itself.
    for (const QString& id : QStringList(_files.ids())) _files.remove(id);
    co_return;
  });
}

}  // namespace pelk
