#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chain.h"
#include "media_file_index.h"
#include "media_util.h"

namespace pelk {

// Public pictures kept on disk per account: least recently used first out past 256 MiB,
// every read checked against the stored hash. Operations run one after another.
class PublicMediaCache {
 public:
  // Limit of one item and of the whole cache.
  static constexpr qint64 kLimit = 268435456;

  // baseDir: the application-support folder; the cache lives in
  // baseDir/profile-media/<accountKey>.
  explicit PublicMediaCache(QString accountKey, QString baseDir = appSupportDir());
  PublicMediaCache(const PublicMediaCache&) = delete;
  PublicMediaCache& operator=(const PublicMediaCache&) = delete;

  const QString& accountKey() const { return _accountKey; }
  QString directory() const { return _files.path(); }

  QCoro::Task<std::optional<QByteArray>> get(QString id);
  QCoro::Task<void> put(QString id, QByteArray bytes);
  QCoro::Task<qint64> used();
  QCoro::Task<void> clear();

 private:
  void ready();

  QString _accountKey;
  MediaFileIndex _files;
  Chain _chain;
};

}  // namespace pelk
