#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

// The local picture store of the appearance area, as far as personal contacts use it:
// files named by id in one folder, read once and kept in memory.
class WallpaperStore {
 public:
  explicit WallpaperStore(QString folder = defaultFolder()) : _folder(std::move(folder)) {}
  static QString defaultFolder();
  // 24 lowercase hex digits, a dot, an extension of 2 to 5 lowercase letters or digits.
  static bool validId(const QString& id);
  const QString& folder() const { return _folder; }

  // The file's bytes, or nothing for an invalid id or a failed read.
  QCoro::Task<std::optional<QByteArray>> load(QString id);
  // Drops the memory copy and deletes the file; failures are ignored.
  QCoro::Task<void> remove(QString id);

 private:
  QString _folder;
  QHash<QString, QByteArray> _memory;
};

}  // namespace pelk
