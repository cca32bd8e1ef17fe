/*
 * Keeps the incoming bytes of a replica in a part file, next to a small file holding the offset up
 * to which they are verified. A start reads that offset, checks it against the part and cuts the
 * part back to it; writes then continue from there. Jobs that reopen, close or delete the part
 * first let the running sync settle. Parts in use are listed in a process-wide set, which pruning
 * and clearing consult before deleting. Finish leaves the part in place so that bytes can read it.
 */
#include "replica_sink.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <unistd.h>

#include "clock.h"
#include "media/media_util.h"
#include "platform/private_files.h"

namespace pelk {

namespace {

const QString kVerifiedSuffix = QStringLiteral(".verified");

// Part files between a sink's start and its pause, in the whole process.
QSet<QString>& active() {
  // Has no lock, so keep it away from the worker that runs writeOffsetFile. Entries are compared
  // as plain strings, so paths must be built from the same folder string.
  static QSet<QString> paths;
  return paths;
}

QString scopeFolder(const QString& root, const QString& scope) {
  const QString base = root.isEmpty() ? appSupportDir() : root;
  return QDir(QDir(base).filePath(QStringLiteral("encrypted-parts"))).filePath(scope);
}

QString replicaNotWritten(const QString& path) { return QStringLiteral("Не удалось записать ") + path; }

// Replaces the offset file with offset and makes it durable.
void writeOffsetFile(const QString& path, qint64 offset) {
  QFile out(path);
  // flush must precede fdatasync, which only covers data already handed to the system. If the
  // rewrite is cut off after the truncation, the empty file does not parse and doStart falls back
  // to 0.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || !makePrivate(out) ||
      out.write(QByteArray::number(offset)) < 0 ||
      !out.flush() || ::fdatasync(out.handle()) != 0) {
    throw FileError(replicaNotWritten(path));
  }
}

// Oldest first: while inactive parts exceed 1 GiB all go, then only those a week old or older.
void prune(const QString& folder) {
  QFileInfoList parts;
  for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort)) {
    if (info.filePath().endsWith(QStringLiteral(".part")) && !active().contains(info.filePath())) {
      parts << info;
    }
  }
  std::sort(parts.begin(), parts.end(),
            [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() < b.lastModified(); });
  qint64 total = 0;
  for (const QFileInfo& info : parts) total += info.size();
  const qint64 oldest = Clock::current().nowMs() - ReplicaSink::kMaxAgeMs;
  for (const QFileInfo& info : parts) {
    // With recent parts of 700 and 500 MiB the total of 1200 exceeds 1024, so the older one goes;
    // the remaining 500 fits and stays.
    if (total <= ReplicaSink::kMaxInactiveBytes && info.lastModified().toMSecsSinceEpoch() > oldest) continue;
    // The total shrinks only on a successful delete. The offset file goes either way, so a part
    // that could not be removed restarts from 0.
    if (QFile::remove(info.filePath())) total -= info.size();
    removeQuietly(info.filePath() + kVerifiedSuffix);
  }
}

}  // namespace

std::shared_ptr<ReplicaSink> ReplicaSink::create(QString scope, QString id, qint64 size, QString root) {
  return std::shared_ptr<ReplicaSink>(new ReplicaSink(std::move(scope), std::move(id), size, std::move(root)));
}

ReplicaSink::ReplicaSink(QString scope, QString id, qint64 size, QString root)
    : _folder(scopeFolder(root, scope)),
      _id(std::move(id)),
      _size(size),
      _sync([this](qint64 offset) { _verified = offset; }) {}

ReplicaSink::~ReplicaSink() {
  // A sink dropped while its file is open still releases its part for pruning.
  if (_file) active().remove(_part);
}

void ReplicaSink::close() {
  if (_file) {
    _file->close();
    _file.reset();
  }
  // Done even without an open file, because doStart lists the part before the steps that can fail.
  if (!_part.isEmpty()) active().remove(_part);
}

qint64 ReplicaSink::doStart() {
  if (!makePrivateDir(_folder)) throw FileError(QStringLiteral("Не удалось создать папку ") + _folder);
  // The id becomes a file name, so it is checked before the path is built.
  if (!isMediaId(_id)) throw StateError(QStringLiteral("Неверный файл"));
  if (_part.isEmpty()) _part = QDir(_folder).filePath(_id + QStringLiteral(".part"));
  // Must come before prune, which could otherwise delete the very part about to be resumed.
  active().insert(_part);
  prune(_folder);
  _verified = 0;
  const QString offsetFile = _part + kVerifiedSuffix;
  if (QFileInfo::exists(offsetFile)) {
    bool ok = false;
    const qint64 parsed = readWholeFile(offsetFile).toLongLong(&ok);
    _verified = ok ? parsed : 0;
  }
  const QFileInfo info(_part);
  const qint64 length = info.exists() ? info.size() : 0;
  // An offset is valid only at a block boundary or at the full size. If blocks had 4 bytes and the
  // size were 10, then 4, 8 and 10 would stand, while 6 would restart from 0.
  if (_verified < 0 || _verified > length || _verified > _size ||
      (_verified != _size && _verified % TransferProtocol::kBlockSize != 0)) {
    _verified = 0;
  }
  if (_file) _file->close();
  _file.reset();
  _sync.reset(_verified);
  auto file = std::make_unique<QFile>(_part);
  if (!file->open(QIODevice::ReadWrite) || !makePrivate(*file) || !file->resize(_verified) ||
      !file->seek(_verified)) {
    throw FileError(replicaNotWritten(_part));
  }
  _file = std::move(file);
  return _verified;
}

QCoro::Task<qint64> ReplicaSink::start() {
  auto self = shared_from_this();
  auto job = _chain.run([self]() -> QCoro::Task<qint64> {
    auto settled = self->_sync.settle();
    co_await settled;
    co_return self->doStart();
  });
  co_return co_await job;
}

QCoro::Task<void> ReplicaSink::write(QByteArray bytes) {
  auto self = shared_from_this();
  auto job = _chain.run([self, bytes = std::move(bytes)]() -> QCoro::Task<void> {
    self->_sync.throwIfFailed();
    if (!self->_file) throw StateError(QStringLiteral("Часть файла закрыта"));
    if (self->_file->write(bytes) != bytes.size()) throw FileError(replicaNotWritten(self->_part));
    self->_sync.wrote(*self->_file);
    co_return;
  });
  co_await job;
}

QCoro::Task<void> ReplicaSink::verified(qint64 offset) {
  auto self = shared_from_this();
  // On a worker: the part's data reaches the disk, then the offset file names it. The next
  // blocks are written meanwhile.
  auto job = _chain.run([self, offset]() -> QCoro::Task<void> {
    self->_sync.throwIfFailed();
    if (!self->_file) throw StateError(QStringLiteral("Часть файла закрыта"));
    // The path is captured by value, so the worker writes the offset file without touching the
    // sink's members.
    auto started = self->_sync.start(*self->_file, offset, self->_chain,
                                     [path = self->_part + kVerifiedSuffix](qint64 at) { writeOffsetFile(path, at); });
    co_await started;
  });
  co_await job;
}

QCoro::Task<void> ReplicaSink::finish() {
  auto self = shared_from_this();
  auto job = _chain.run([self]() -> QCoro::Task<void> {
    auto settled = self->_sync.settle();
    co_await settled;
    // Closing comes before the check, so the file and its entry in the active set are released
    // even when a sync failed.
    self->close();
    self->_sync.throwIfFailed();
  });
  co_await job;
}

// Leaves both files for a later start and does not throw a sync failure.
QCoro::Task<void> ReplicaSink::pause() {
  auto self = shared_from_this();
  auto job = _chain.run([self]() -> QCoro::Task<void> {
    auto settled = self->_sync.settle();
    co_await settled;
    self->close();
  });
  co_await job;
}

QCoro::Task<void> ReplicaSink::discard() {
  auto self = shared_from_this();
  auto job = _chain.run([self]() -> QCoro::Task<void> {
    auto settled = self->_sync.settle();
    co_await settled;
    self->close();
    // Empty until the first start, so discarding a sink that never started deletes nothing.
    if (!self->_part.isEmpty()) {
      removeQuietly(self->_part);
      removeQuietly(self->_part + kVerifiedSuffix);
    }
    self->_verified = 0;
    co_return;
  });
  co_await job;
}

QCoro::Task<QByteArray> ReplicaSink::bytes() {
  auto self = shared_from_this();
  auto job = _chain.run([self]() -> QCoro::Task<QByteArray> {
    // A sink that was never started can still read a part left by an earlier one. The whole file
    // is loaded into memory.
    co_return readWholeFile(self->_part.isEmpty() ? QDir(self->_folder).filePath(self->_id + QStringLiteral(".part"))
                                                  : self->_part);
  });
  co_return co_await job;
}

QCoro::Task<void> clearReplicaParts(QString scope, QString root) {
  static const QRegularExpression partName(QStringLiteral("^[0-9a-f]{32}\\.part(?:\\.verified)?$"));
  const QString folder = scopeFolder(root, scope);
  if (!QFileInfo(folder).isDir()) co_return;
  for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort)) {
    QString path = info.filePath();
    // An offset file is looked up under its part's name, so the pair is kept or deleted together.
    if (path.endsWith(kVerifiedSuffix)) path.chop(kVerifiedSuffix.size());
    if (active().contains(path) || !partName.match(info.fileName()).hasMatch()) continue;
    removeQuietly(info.filePath());
  }
}

}  // namespace pelk
