/*
 * Stores files under random names in one private folder and keeps recently used contents in
 * memory. Saving writes the file first and then caches its bytes; loading joins a cached read or
 * starts one that later callers share; removing drops the cache entry before the file. Disk work
 * goes to a worker through lambdas that hold only the shared file object, the name and the bytes,
 * so the cache and its byte count are touched outside them. An entry's bytes count towards the
 * bound once its read has finished.
 */
#include "state/wallpaper_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include "crypto_worker.h"
#include "errors.h"
#include "platform/private_files.h"

namespace pelk {

QString WallpaperFolder::filePath(const QString& name) const {
  if (!QFileInfo::exists(_folder)) makePrivateDir(_folder);
  return QDir(_folder).filePath(name);
}

std::optional<qint64> WallpaperFolder::size(const QString& name) {
  const QFileInfo info(filePath(name));
  if (!info.isFile()) return std::nullopt;
  return info.size();
}

std::optional<QByteArray> WallpaperFolder::getBytes(const QString& name) {
  QFile file(filePath(name));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.readAll();
  // readAll returns whatever it got before an error, so this check keeps a partial file from
  // passing as whole. An empty file still gives an empty array, not none.
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

void WallpaperFolder::putBytes(const QString& name, const QByteArray& bytes) {
  QSaveFile file(filePath(name));
  // The order matters: permissions are narrowed before any content is written, and commit puts the
  // new file in place of the old one only at the end. A failure before that leaves an existing
  // file as it was.
  if (!file.open(QIODevice::WriteOnly) || !makePrivate(file) || file.write(bytes) != bytes.size() || !file.flush() ||
      !file.commit()) {
    throw PelkError(QStringLiteral("файл не записался: ") + file.errorString());
  }
}

void WallpaperFolder::removeBytes(const QString& name) { QFile::remove(filePath(name)); }

WallpaperStore::WallpaperStore(QString folder) : _files(std::make_shared<WallpaperFolder>(std::move(folder))) {}

WallpaperStore::WallpaperStore(std::shared_ptr<WallpaperFiles> files) : _files(std::move(files)) {}

QString WallpaperStore::defaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/wallpapers");
}

bool WallpaperStore::validId(const QString& id) {
  // The end is \z because $ would also accept a trailing newline. No slash can match, so a valid
  // name stays directly inside the folder.
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{24}\\.[a-z0-9]{2,5}\\z"));
  return pattern.match(id).hasMatch();
}

QString WallpaperStore::extensionFor(const QString& mime) {
  static const std::pair<const char*, const char*> table[] = {
      {"image/png", "png"},  {"image/gif", "gif"},   {"image/webp", "webp"},
      {"video/mp4", "mp4"},  {"video/webm", "webm"}, {"video/quicktime", "mov"}};
  for (const auto& [type, ext] : table)
    if (mime == QLatin1String(type)) return QLatin1String(ext);
  // Unlisted video types share one extension; everything else left, image/jpeg and audio types
  // included, becomes jpg.
  if (mime.startsWith(QLatin1String("video/"))) return QStringLiteral("mp4");
  return QStringLiteral("jpg");
}

QCoro::Task<QString> WallpaperStore::save(QByteArray bytes, QString mime) {
  quint8 random[12];
  // Twelve bytes give exactly the 24 hex digits validId asks for; with image/png the name is those
  // digits plus ".png".
  QRandomGenerator::system()->generate(std::begin(random), std::end(random));
  const QString name = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(random), 12).toHex()) +
                       QLatin1Char('.') + extensionFor(mime);
  auto files = _files;
  auto write = [files, name, bytes] {
    files->putBytes(name, bytes);
    return true;
  };
  auto written = onWorker(std::move(write));
  co_await written;
  auto read = Read::make();
  read->setValue(bytes);
  keep(name, read, bytes.size());
  co_return name;
}

QCoro::Task<std::optional<QByteArray>> WallpaperStore::load(QString id) {
  if (!validId(id)) co_return std::nullopt;
  std::shared_ptr<Read> read;
  if (auto it = _cache.find(id); it != _cache.end()) {
    it->used = ++_tick;
    read = it->read;
  } else {
    read = Read::make();
    // The unfinished read enters the cache before the first suspension, so a second load of the
    // same name waits for it instead of reading the disk again. Its size stays 0 until the result
    // is known.
    _cache.insert(id, Entry{read, 0, ++_tick});
    auto files = _files;
    auto fetch = [files, id]() -> std::optional<QByteArray> {
      // The length is checked first, so an oversized file never reaches memory; one of exactly 128
      // MiB is still read.
      const std::optional<qint64> size = files->size(id);
      if (!size || *size > kMaxFileBytes) return std::nullopt;
      return files->getBytes(id);
    };
    auto task = onWorker(std::move(fetch));
    // The store may be destroyed during the wait, so its members are touched afterwards only if
    // this shared flag is still true.
    auto alive = _alive;
    std::optional<QByteArray> bytes;
    try {
      bytes = co_await task;
    } catch (...) {
    }
    // A remove or a newer save while reading replaced the entry: leave it alone.
    if (*alive) {
      if (auto it = _cache.find(id); it != _cache.end() && it->read == read) {
        _cache.erase(it);
        keep(id, read, bytes ? bytes->size() : 0);
      }
    }
    // This runs even when the store is gone or the entry was replaced, because other callers may
    // be waiting on the same read. A worker exception arrives here as none.
    read->setValue(bytes);
    co_return bytes;
  }
  auto wait = read->wait();
  co_return co_await wait;
}

QCoro::Task<void> WallpaperStore::remove(QString id) {
  if (!validId(id)) co_return;
  if (auto it = _cache.find(id); it != _cache.end()) {
    if (it->read->done()) _cachedBytes -= it->bytes;
    _cache.erase(it);
  }
  auto files = _files;
  auto drop = [files, id] {
    try {
      files->removeBytes(id);
    } catch (...) {
    }
    return true;
  };
  auto task = onWorker(std::move(drop));
  try {
    co_await task;
  } catch (...) {
  }
}

void WallpaperStore::keep(const QString& id, const std::shared_ptr<Read>& read, qint64 bytes) {
  if (auto it = _cache.find(id); it != _cache.end()) {
    if (it->read->done()) _cachedBytes -= it->bytes;
    _cache.erase(it);
  }
  // A file larger than the whole cache is handed out but not kept.
  if (bytes > kCacheBytes) return;
  _cache.insert(id, Entry{read, bytes, ++_tick});
  _cachedBytes += bytes;
  trim();
}

void WallpaperStore::trim() {
  while (_cachedBytes > kCacheBytes) {
    auto oldest = _cache.end();
    for (auto it = _cache.begin(); it != _cache.end(); ++it) {
      // Unfinished reads are not counted yet, and empty or missing files would free nothing. With
      // 60 MiB cached, a new 10 MiB file makes 70 MiB, so the oldest finished entries go until 64
      // MiB or less remains.
      if (!it->read->done() || it->bytes == 0) continue;
      if (oldest == _cache.end() || it->used < oldest->used) oldest = it;
    }
    if (oldest == _cache.end()) return;
    _cachedBytes -= oldest->bytes;
    _cache.erase(oldest);
  }
}

}  // namespace pelk
