#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "awaitables.h"

namespace pelk {

// The file side of the picture store. Every call may run on a pool worker.
class WallpaperFiles {
 public:
  virtual ~WallpaperFiles() = default;
  // The file's length on disk, or none when it does not exist.
  virtual std::optional<qint64> size(const QString& name) = 0;
  // The whole file, or none when it cannot be read.
  virtual std::optional<QByteArray> getBytes(const QString& name) = 0;
  // Writes the whole file (replacing it) and flushes it to disk; throws on failure.
  virtual void putBytes(const QString& name, const QByteArray& bytes) = 0;
  // Deletes the file when it exists.
  virtual void removeBytes(const QString& name) = 0;
};

// The files of one folder, created (0700) whenever a path is computed and it is missing.
class WallpaperFolder : public WallpaperFiles {
 public:
  explicit WallpaperFolder(QString folder) : _folder(std::move(folder)) {}
  const QString& folder() const { return _folder; }
  QString filePath(const QString& name) const;

  std::optional<qint64> size(const QString& name) override;
  std::optional<QByteArray> getBytes(const QString& name) override;
  void putBytes(const QString& name, const QByteArray& bytes) override;
  void removeBytes(const QString& name) override;

 private:
  QString _folder;
};

// Files that exist only on this device, named by random ids that settings and descriptions
// keep: wallpapers, personal contact pictures, sounds. Loads are shared per name and cached
// (also a missing file) within a byte bound, least recently used out.
class WallpaperStore {
 public:
  static constexpr qint64 kMaxFileBytes = 128LL << 20;
  static constexpr qint64 kCacheBytes = 64LL << 20;

  explicit WallpaperStore(QString folder = defaultFolder());
  explicit WallpaperStore(std::shared_ptr<WallpaperFiles> files);
  // AppDataLocation/wallpapers.
  static QString defaultFolder();
  // 24 lowercase hex digits, a dot, an extension of 2 to 5 lowercase letters or digits.
  static bool validId(const QString& id);
  // The file extension for a MIME type (only a label; callers keep the type).
  static QString extensionFor(const QString& mime);

  // Stores the bytes under a fresh name and keeps them in the cache. Write failures throw.
  QCoro::Task<QString> save(QByteArray bytes, QString mime);
  // The file's bytes, or nothing for an invalid name, a missing or unreadable file, or one
  // above kMaxFileBytes (not read).
  QCoro::Task<std::optional<QByteArray>> load(QString id);
  // Drops the cache entry, then deletes the file; failures are ignored.
  QCoro::Task<void> remove(QString id);

  // Bytes held by finished cache entries.
  qint64 cachedBytes() const { return _cachedBytes; }

 private:
  using Read = SharedResult<std::optional<QByteArray>>;
  struct Entry {
    std::shared_ptr<Read> read;
    qint64 bytes = 0;
    quint64 used = 0;
  };
  void keep(const QString& id, const std::shared_ptr<Read>& read, qint64 bytes);
  void trim();

  std::shared_ptr<WallpaperFiles> _files;
  QHash<QString, Entry> _cache;
  qint64 _cachedBytes = 0;
  quint64 _tick = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

 public:
  ~WallpaperStore() { *_alive = false; }
};

}  // namespace pelk
