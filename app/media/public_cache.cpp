/*
 * Keeps an account's public pictures in an indexed folder. Every public operation is queued on one
 * chain and calls ready() before touching the files, so the index is loaded on first use and not
 * in the constructor.
 */
#include "public_cache.h"

#include <QDir>

#include "hashing.h"

namespace pelk {

// _accountKey is declared before _files, so it is already set when the folder path is built from
// it.
PublicMediaCache::PublicMediaCache(QString accountKey, QString baseDir)
    : _accountKey(std::move(accountKey)),
      _files(QDir(baseDir).filePath(QStringLiteral("profile-media/") + _accountKey),
             QStringLiteral(".bin"), true) {}

void PublicMediaCache::ready() {
  if (_files.loaded()) return;
  _files.load();
  _files.trim(kLimit);
}

QCoro::Task<std::optional<QByteArray>> PublicMediaCache::get(QString id) {
  return _chain.run([this, id]() -> QCoro::Task<std::optional<QByteArray>> {
    if (!isMediaId(id)) co_return std::nullopt;
    ready();
    co_return co_await _files.readChecked(id);
  });
}

QCoro::Task<void> PublicMediaCache::put(QString id, QByteArray bytes) {
  return _chain.run([this, id, bytes]() -> QCoro::Task<void> {
    // Unusable items are dropped silently; one of exactly kLimit bytes is still accepted.
    if (!isMediaId(id) || bytes.isEmpty() || bytes.size() > kLimit) co_return;
    ready();
    _files.storeData(id, bytes);
    const QString hash = co_await mediaHash(bytes);
    Json e = Json::object();
    e["size"] = qint64(bytes.size());
    e["hash"] = ss(hash);
    e["at"] = _files.tick();
    _files.setEntry(id, std::move(e));
    // Trimming comes after setEntry so that the new item's size counts.
    _files.trim(kLimit);
  });
}

QCoro::Task<qint64> PublicMediaCache::used() {
  return _chain.run([this]() -> QCoro::Task<qint64> {
    ready();
    co_return _files.bytes();
  });
}

QCoro::Task<void> PublicMediaCache::clear() {
  return _chain.run([this]() -> QCoro::Task<void> {
    ready();
    // Walks a copy of the ids, since remove() changes the index.
    for (const QString& id : QStringList(_files.ids())) _files.remove(id);
    co_return;
  });
}

}  // namespace pelk
