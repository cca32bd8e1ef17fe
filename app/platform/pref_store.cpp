/*
 * Keeps preferences as a JSON object in memory and saves the whole object after each change. set
 * and remove alter the memory first, then queue a save on the store's chain; the job turns the
 * current values into text and a pool thread writes it to disk. open fills the memory from the
 * file and moves a damaged one aside. The coroutines hold a shared pointer to the store, so it
 * outlives its pending writes.
 */
#include "platform/pref_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrentRun>
#include <cstdio>
#include <unistd.h>

#include <qcoro/qcorofuture.h>

#include "log.h"
#include "platform/private_files.h"

namespace pelk {

namespace {

const QString kTempSuffix = QStringLiteral(".saving");

// Writes bytes next to path and renames them over it; the error text, or empty.
QString writeAtomically(const QString& path, const QByteArray& bytes) {
  const QFileInfo info(path);
  if (!makePrivateDir(info.absolutePath())) return QStringLiteral("нет папки ") + info.absolutePath();
  const QString temp = path + kTempSuffix;
  QFile file(temp);
  // Truncate clears whatever an interrupted save may have left under the temporary name.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return file.errorString();
  // Drafts, the lock code's hash and contacts: the renamed file keeps these permissions.
  if (!makePrivate(file)) {
    file.close();
    QFile::remove(temp);
    return file.errorString();
  }
  // A short write counts as a failure. flush hands Qt's buffer to the system, which has to come
  // before fsync, as fsync covers only what the system already has.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    const QString error = file.errorString();
    file.close();
    QFile::remove(temp);
    return error;
  }
  ::fsync(file.handle());
  file.close();
  // std::rename replaces an existing target in one step, while QFile::rename refuses to overwrite.
  // The temporary file sits in the same folder, so both names are on one file system.
  if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0) {
    QFile::remove(temp);
    return QStringLiteral("не удалось заменить файл настроек");
  }
  return {};
}

}  // namespace

QString PrefStore::defaultPath() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
      .filePath(QStringLiteral("prefs.json"));
}

std::shared_ptr<PrefStore> PrefStore::open(const QString& path) {
  std::shared_ptr<PrefStore> store(new PrefStore(path));
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return store;
  const QByteArray bytes = file.readAll();
  file.close();
  try {
    Json values = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    // Valid JSON such as [1, 2] is refused too. _values is assigned only after both checks, so
    // otherwise it stays the empty object.
    if (!values.is_object()) throw FormatError(QStringLiteral("не объект JSON"));
    store->_values = std::move(values);
  } catch (const std::exception&) {
    // The time in the name keeps earlier damaged copies from being in the way of this one.
    const QString aside = path + QStringLiteral(".damaged-") +
                          QString::number(QDateTime::currentMSecsSinceEpoch());
    QFile::rename(path, aside);
    debugLog(QStringLiteral("настройки"), QStringLiteral("файл повреждён, сохранён как ") + aside);
  }
  return store;
}

std::optional<Json> PrefStore::value(const QString& key) const {
  auto it = _values.find(ss(key));
  if (it == _values.end()) return std::nullopt;
  return *it;
}

bool PrefStore::contains(const QString& key) const { return _values.contains(ss(key)); }

QCoro::Task<void> PrefStore::set(const QString& key, Json value) {
  auto self = shared_from_this();
  // Memory changes before the first wait, so value() sees the new setting at once, and it stays
  // there even if the write then fails.
  _values[ss(key)] = std::move(value);
  co_await save();
}

QCoro::Task<void> PrefStore::remove(const QString& key) {
  auto self = shared_from_this();
  _values.erase(ss(key));
  co_await save();
}

QCoro::Task<void> PrefStore::flush() {
  auto self = shared_from_this();
  auto job = []() -> QCoro::Task<void> { co_return; };
  co_await _chain.run(job);
}

QCoro::Task<void> PrefStore::save() {
  auto self = shared_from_this();
  // Closures are named values: GCC 12 destroys a capturing lambda temporary that sits
  // inside a co_await expression twice.
  auto job = [self]() -> QCoro::Task<void> {
    // The newest values when this write runs: later changes are written by their own job.
    const QByteArray bytes = QByteArray::fromStdString(self->_values.dump(2));
    const QString path = self->_path;
    // The pool thread works on its own copies of the path and text, so _values may change
    // meanwhile. Errors come back as text and are raised in the coroutine.
    auto write = [path, bytes] { return writeAtomically(path, bytes); };
    QFuture<QString> written = QtConcurrent::run(write);
    const QString error = co_await written;
    if (!error.isEmpty()) throw PelkError(QStringLiteral("Настройки не сохранены: ") + error);
  };
  co_await _chain.run(std::move(job));
}

}  // namespace pelk
