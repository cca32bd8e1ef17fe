/*
 * Reads and deletes picture files by id in one folder, handing the file work to onWorker() and
 * keeping loaded bytes in memory. Both operations check the id before it becomes part of a path.
 */
#include "state/personal_contacts_pictures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include "crypto_worker.h"

namespace pelk {

QString WallpaperStore::defaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/wallpapers");
}

bool WallpaperStore::validId(const QString& id) {
  // \z matches only at the very end, where $ would also accept a trailing newline.
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{24}\\.[a-z0-9]{2,5}\\z"));
  return pattern.match(id).hasMatch();
}

QCoro::Task<std::optional<QByteArray>> WallpaperStore::load(QString id) {
  if (!validId(id)) co_return std::nullopt;
  if (auto it = _memory.find(id); it != _memory.end()) co_return it.value();
  const QString path = QDir(_folder).filePath(id);
  auto read = [path]() -> std::optional<QByteArray> {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
  };
  const std::optional<QByteArray> bytes = co_await onWorker(std::move(read));
  // A failed read isn't kept, so the next load tries the file again.
  if (bytes) _memory.insert(id, *bytes);
  co_return bytes;
}

QCoro::Task<void> WallpaperStore::remove(QString id) {
  if (!validId(id)) co_return;
  _memory.remove(id);
  const QString path = QDir(_folder).filePath(id);
  auto drop = [path] { return QFile::remove(path); };
  co_await onWorker(std::move(drop));
}

}  // namespace pelk
