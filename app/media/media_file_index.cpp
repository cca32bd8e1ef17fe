/*
 * Tracks a folder of data files by id, with one JSON entry per id on disk mirrored in _index and
 * _order. load() has to run before ids are looked up: it creates the folder and rebuilds both
 * mirrors from disk, with accept() deciding which entries survive. Changes reach the disk before
 * memory, and the next scan sweeps out what an interrupted write left behind. tick() gives the
 * "at" stamps that readChecked() renews and trim() sorts by.
 */
#include "media_file_index.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "clock.h"
#include "hashing.h"
#include "media_util.h"
#include "platform/private_files.h"

namespace pelk {

MediaFileIndex::MediaFileIndex(QString dir, QString dataExt, bool atRequired)
    : _path(std::move(dir)), _dataExt(std::move(dataExt)), _atRequired(atRequired) {}

QString MediaFileIndex::dir() {
  if (!_made) {
    if (!makePrivateDir(_path)) throw FileError(QStringLiteral("Не удалось создать папку ") + _path);
    // Set after success only, so a folder that could not be made is tried again at the next call.
    _made = true;
  }
  return _path;
}

// Does not create the folder, so dir() or load() has to come before a write to the path.
QString MediaFileIndex::fileOf(const QString& id, const QString& ext) const {
  return _path + QLatin1Char('/') + id + ext;
}

qint64 MediaFileIndex::tick() {
  const qint64 now = Clock::current().nowMs();
  // Stamps rise even when the clock stands still or runs back: with _clock at 1000, a reading of
  // 1000 gives 1001 and a later reading of 990 gives 1002.
  _clock = now > _clock ? now : _clock + 1;
  return _clock;
}

Json* MediaFileIndex::entry(const QString& id) {
  auto it = _index.find(id);
  return it == _index.end() ? nullptr : &it.value();
}

void MediaFileIndex::writeEntry(const QString& id, const Json& entry) {
  writeWholeFile(fileOf(id, QStringLiteral(".json")), QByteArray::fromStdString(entry.dump()));
}

void MediaFileIndex::setEntry(const QString& id, Json entry) {
  // Disk first: if the write throws, memory still holds the earlier state.
  writeEntry(id, entry);
  if (!_index.contains(id)) _order.append(id);
  _index.insert(id, std::move(entry));
}

void MediaFileIndex::storeData(const QString& id, const QByteArray& bytes) {
  const QString part = fileOf(id, QStringLiteral(".part"));
  writeWholeFile(part, bytes);
  placeData(part, id);
}

void MediaFileIndex::placeData(const QString& from, const QString& id) {
  // The old copy of the same id goes first; the rename itself never replaces a file.
  const QString target = dataFile(id);
  if (QFileInfo::exists(target) && !QFile::remove(target)) {
    throw FileError(QStringLiteral("Не удалось удалить ") + target);
  }
  renameNoReplace(from, target);
}

QCoro::Task<std::optional<QByteArray>> MediaFileIndex::readChecked(QString id) {
  Json* e = entry(id);
  if (!e) co_return std::nullopt;
  // Size and hash are copied out before the await, since e may not stay valid while the hash is
  // computed.
  const qint64 size = entrySize(*e);
  const QString hash = qs((*e)["hash"].get<std::string>());
  try {
    QByteArray bytes = readWholeFile(dataFile(id));
    bool good = bytes.size() == size;
    // The length was compared first, so a file cut short is turned down without hashing.
    if (good) good = co_await mediaHash(bytes) == hash;
    if (good) {
      e = entry(id);
      (*e)["at"] = tick();
      writeEntry(id, *e);
      co_return bytes;
    }
  } catch (const FileError&) {
  }
  // Reached on a mismatch and on a FileError, be it from reading the data or from writing the
  // entry back.
  remove(id);
  co_return std::nullopt;
}

void MediaFileIndex::remove(const QString& id) {
  for (const QString& ext : {_dataExt, QStringLiteral(".json"), QStringLiteral(".part")}) {
    removeQuietly(fileOf(id, ext));
  }
  if (_index.remove(id)) _order.removeOne(id);
}

qint64 MediaFileIndex::bytes() const {
  qint64 sum = 0;
  for (const Json& e : _index) sum += entrySize(e);
  return sum;
}

void MediaFileIndex::trim(qint64 limit) {
  // A negative limit means no limit.
  if (limit < 0) return;
  // A copy, because remove() edits _order during the loop below.
  QStringList byAge = _order;
  const auto at = [this](const QString& id) {
    const Json& e = _index[id];
    const auto it = e.find("at");
    // Entries without an integer stamp count as the oldest; the stable sort keeps equal stamps in
    // the sequence of _order.
    return it != e.end() && it->is_number_integer() ? it->get<qint64>() : qint64(0);
  };
  std::stable_sort(byAge.begin(), byAge.end(),
                   [&](const QString& a, const QString& b) { return at(a) < at(b); });
  qint64 total = bytes();
  for (const QString& id : byAge) {
    // With sizes 5, 4 and 3 from oldest to newest and a limit of 8, one removal takes the total
    // from 12 to 7 and the loop ends.
    if (total <= limit) break;
    total -= entrySize(_index[id]);
    remove(id);
  }
}

void MediaFileIndex::accept(const QString& id, const QString& jsonPath) {
  Json e;
  try {
    e = Json::parse(readWholeFile(jsonPath).toStdString());
  } catch (const FileError&) {
    removeQuietly(jsonPath);
    return;
  } catch (const Json::exception&) {
    // The data file is left to the second pass of load(), which deletes it for want of an entry.
    removeQuietly(jsonPath);
    return;
  }
  const QFileInfo data(dataFile(id));
  const auto atIt = e.is_object() ? e.find("at") : e.end();
  const bool atOk = atIt != e.end() && atIt->is_number_integer();
  // Compares the length but not the hash, which readChecked() verifies when the data is wanted.
  const bool ok = e.is_object() && e.contains("hash") && e["hash"].is_string() &&
                  e.contains("size") && e["size"].is_number_integer() && (atOk || !_atRequired) &&
                  data.exists() && data.size() == e["size"].get<qint64>();
  if (!ok) {
    removeQuietly(jsonPath);
    removeQuietly(data.filePath());
    return;
  }
  // Has to come before the move below, as atIt points into e.
  if (atOk) _clock = std::max(_clock, atIt->get<qint64>());
  if (!_index.contains(id)) _order.append(id);
  _index.insert(id, std::move(e));
}

void MediaFileIndex::load() {
  if (_loaded) return;
  const QDir folder(dir());
  const auto list = [&] {
    if (!folder.exists()) throw FileError(QStringLiteral("Не удалось открыть папку ") + _path);
    return folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  };
  // An earlier scan may have thrown halfway, so this one starts from nothing.
  _order.clear();
  _index.clear();
  for (const QFileInfo& f : list()) {
    const QString id = f.completeBaseName();
    if (!isMediaId(id)) continue;
    const QString ext = QLatin1Char('.') + f.suffix();
    if (ext == QLatin1String(".part")) {
      removeQuietly(f.filePath());
    } else if (ext == QLatin1String(".json")) {
      accept(id, f.filePath());
    }
  }
  // Listed anew, as the first pass may have deleted files. The index is complete by now, so data
  // without an entry is an orphan.
  for (const QFileInfo& f : list()) {
    const QString id = f.completeBaseName();
    if (QLatin1Char('.') + f.suffix() == _dataExt && isMediaId(id) && !_index.contains(id)) {
      removeQuietly(f.filePath());
    }
  }
  _loaded = true;
}

}  // namespace pelk
