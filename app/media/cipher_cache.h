#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "chain.h"
#include "json.h"
#include "media_file_index.h"
#include "media_util.h"

class QFile;

namespace pelk {

class CipherCache;

// A copy written piece by piece (beginWrite). write and discard touch only the copy's own
// temporary file; commit makes it the copy of an id, in the cache's queue.
class CipherCacheWrite {
 public:
  ~CipherCacheWrite();
  CipherCacheWrite(const CipherCacheWrite&) = delete;
  CipherCacheWrite& operator=(const CipherCacheWrite&) = delete;

  // Appends a piece; StateError "Размер копии не совпал" past the announced length.
  void write(const QByteArray& bytes);
  // StateError "Копия не завершена" for an invalid id or a short copy. Discards at the end.
  QCoro::Task<void> commit(QString id, QString hash, std::optional<qint64> chat = {});
  // Closes and deletes the temporary file.
  void discard();

  qint64 length() const { return _length; }
  qint64 written() const { return _written; }

 private:
  friend class CipherCache;
  CipherCacheWrite(CipherCache* cache, QString path, qint64 length);
  void close();

  CipherCache* _cache;
  QString _path;
  qint64 _length;
  qint64 _written = 0;
  std::unique_ptr<QFile> _file;
};

// The encrypted copies of attachments, one folder per account, trimmed oldest first.
// Every operation runs through one queue, in call order.
class CipherCache {
 public:
  // Size limit in bytes at each call: negative for none.
  using Limit = std::function<qint64()>;
  struct Source {
    QString path;
    qint64 size = 0;
  };

  // baseDir: the application-support folder; the cache lives in
  // baseDir/encrypted-media/<accountKey>.
  CipherCache(QString accountKey, Limit limit, QString baseDir = appSupportDir());
  CipherCache(const CipherCache&) = delete;
  CipherCache& operator=(const CipherCache&) = delete;

  const QString& accountKey() const { return _accountKey; }
  QString directory() const;

  QCoro::Task<std::optional<QByteArray>> get(QString id);
  QCoro::Task<void> put(QString id, QByteArray bytes, std::optional<qint64> chat = {},
                        std::optional<QString> knownHash = {});
  // nullptr when the limit forbids a copy of that length.
  QCoro::Task<std::unique_ptr<CipherCacheWrite>> beginWrite(qint64 length);
  // The pieces of the ".enc" file, unchecked; nothing without an entry.
  QCoro::Task<std::optional<QCoro::AsyncGenerator<QByteArray>>> readStream(QString id);
  // Bytes start..end inclusive of the ".enc" file, or nothing.
  QCoro::Task<std::optional<QByteArray>> readRange(QString id, qint64 start, qint64 end);
  // Path and size of a copy checked against its entry, or nothing.
  QCoro::Task<std::optional<Source>> source(QString id);
  // [{"id", "hash", "size", "chat", "at"}, ...] in index order.
  QCoro::Task<Json> inventory();
  QCoro::Task<void> remove(QString id);
  QCoro::Task<qint64> used();
  QCoro::Task<void> trim();
  QCoro::Task<void> clear();

 private:
  friend class CipherCacheWrite;

  template <typename Job>
  auto queued(Job job) -> decltype(job()) {
    return _chain.run(std::move(job));
  }
  // Scans once, then trims.
  void ready();
  void trimNow();

  QString _accountKey;
  Limit _limit;
  MediaFileIndex _files;
  Chain _chain;
};

}  // namespace pelk
