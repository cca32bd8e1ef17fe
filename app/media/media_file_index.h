#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "json.h"

namespace pelk {

// The on-disk index shared by the media caches: per media id a data file, a ".json" entry
// with "hash", "size" and "at", and a ".part" file while the data is written. Not thread
// safe; its owner runs every call through one queue.
class MediaFileIndex {
 public:
  // dataExt: ".enc" or ".bin". atRequired: entries without an integer "at" are damaged.
  MediaFileIndex(QString dir, QString dataExt, bool atRequired);

  const QString& path() const { return _path; }
  // The folder, created with its parents on first use. Throws FileError.
  QString dir();
  QString fileOf(const QString& id, const QString& ext) const;
  QString dataFile(const QString& id) const { return fileOf(id, _dataExt); }

  // Scans the folder once: drops partial files, damaged entries and data files without an
  // entry. A failed scan is tried again at the next call. Throws FileError.
  void load();
  bool loaded() const { return _loaded; }

  // A time in milliseconds, strictly greater than every earlier one and every one on disk.
  qint64 tick();

  const QStringList& ids() const { return _order; }
  Json* entry(const QString& id);
  // Sets the entry in memory and writes its ".json". Throws FileError.
  void setEntry(const QString& id, Json entry);
  void writeEntry(const QString& id, const Json& entry);
  // Writes the data through id + ".part" and renames it to the data file. Throws FileError.
  void storeData(const QString& id, const QByteArray& bytes);
  // Moves a finished temporary file into place as the data file of id. Throws FileError.
  void placeData(const QString& from, const QString& id);
  // The data of id when its length and hash match the entry, with a fresh "at" written back;
  // otherwise (or when the file cannot be read) the id is removed and nothing is given.
  QCoro::Task<std::optional<QByteArray>> readChecked(QString id);
  // Deletes the id's files and entry.
  void remove(const QString& id);
  // Removes the least recently used entries while the sizes add up to more than limit.
  void trim(qint64 limit);
  qint64 bytes() const;

 private:
  void accept(const QString& id, const QString& jsonPath);

  QString _path;
  QString _dataExt;
  bool _atRequired;
  bool _made = false;
  bool _loaded = false;
  qint64 _clock = 0;
  QStringList _order;
  QHash<QString, Json> _index;
};

inline qint64 entrySize(const Json& e) { return e.value("size", qint64(0)); }

}  // namespace pelk
