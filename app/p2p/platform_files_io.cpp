/*
 * Backs direct file transfers with the local disk: a source reads an offered file, and a sink
 * gathers a download in a partial file that gets its final name only in finish. Each sink
 * operation is a job on the sink's chain and holds a shared pointer to the sink while it runs.
 * Jobs that rewind, close or rename the file let the running sync settle first. The record passed
 * to the callback holds the target and the synced offset, and receiveSink takes it back to
 * continue the same partial file.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <unistd.h>

#include "block_sync.h"
#include "chain.h"
#include "media/download_files.h"
#include "media/media_util.h"
#include "media/mime.h"
#include "p2p_files.h"

namespace pelk {

namespace {

QString notWritten(const QString& path) { return QStringLiteral("Не удалось записать ") + path; }

class PathSource final : public TransferSource {
 public:
  PathSource(std::unique_ptr<QFile> file, qint64 size) : _file(std::move(file)), _size(size) {}
  qint64 size() const override { return _size; }
  // Seeks before each read, so offsets may come in any order. Near the end of the file the result
  // is shorter than length; an empty result throws only when the file also reports an error.
  QCoro::Task<QByteArray> read(qint64 offset, qint64 length) override {
    if (!_file->isOpen() || !_file->seek(offset)) {
      throw FileError(QStringLiteral("Не удалось прочитать ") + _file->fileName());
    }
    QByteArray out = _file->read(length);
    if (out.isNull() && _file->error() != QFileDevice::NoError) {
      throw FileError(QStringLiteral("Не удалось прочитать ") + _file->fileName());
    }
    co_return out;
  }
  void close() override { _file->close(); }

 private:
  std::unique_ptr<QFile> _file;
  qint64 _size;
};

// Must be owned by a shared_ptr, since the operations call shared_from_this. _verified is the
// offset a restart may trust; bytes written beyond it are dropped by the next start.
class PathSink final : public ReceiveSink, public std::enable_shared_from_this<PathSink> {
 public:
  PathSink(QString target, qint64 verified, RecordFn onRecord)
      : _target(std::move(target)), _verified(verified), _onRecord(std::move(onRecord)), _sync([this](qint64 offset) {
          _verified = offset;
          report();
        }) {}

  QCoro::Task<qint64> start() override {
    auto self = shared_from_this();
    auto job = _chain.run([self]() -> QCoro::Task<qint64> {
      // doStart replaces the file and resets the sync, so a sync begun in an earlier run has to
      // end before that.
      auto settled = self->_sync.settle();
      co_await settled;
      co_return self->doStart();
    });
    co_return co_await job;
  }
  QCoro::Task<void> write(QByteArray bytes) override {
    auto self = shared_from_this();
    auto job = _chain.run([self, bytes = std::move(bytes)]() -> QCoro::Task<void> {
      self->checkOpen();
      // A short write, as on a full disk, counts as a failure too.
      if (self->_file->write(bytes) != bytes.size()) throw FileError(notWritten(self->partial()));
      self->_sync.wrote(*self->_file);
      co_return;
    });
    co_await job;
  }
  QCoro::Task<void> verified(qint64 offset) override {
    auto self = shared_from_this();
    // The record names offset once the sync on a worker succeeded; the next blocks are
    // written meanwhile.
    auto job = _chain.run([self, offset]() -> QCoro::Task<void> {
      self->checkOpen();
      auto started = self->_sync.start(*self->_file, offset, self->_chain);
      co_await started;
    });
    co_await job;
  }
  QCoro::Task<void> finish() override {
    auto self = shared_from_this();
    auto job = _chain.run([self]() -> QCoro::Task<void> {
      if (self->_savedPath) co_return;  // made final already
      auto settled = self->_sync.settle();
      co_await settled;
      // Checked before the rename: after a failed sync the data keeps its partial name.
      self->_sync.throwIfFailed();
      self->doFinish();
    });
    co_await job;
  }
  // Keeps the partial file and _verified, so a later start resumes there. A sync failure is not
  // thrown here, unlike in finish.
  QCoro::Task<void> pause() override {
    auto self = shared_from_this();
    auto job = _chain.run([self]() -> QCoro::Task<void> {
      auto settled = self->_sync.settle();
      co_await settled;
      self->closeQuietly();
    });
    co_await job;
  }
  QCoro::Task<void> discard() override {
    auto self = shared_from_this();
    auto job = _chain.run([self]() -> QCoro::Task<void> {
      auto settled = self->_sync.settle();
      co_await settled;
      self->closeQuietly();
      self->_verified = 0;
      removeQuietly(self->partial());
      co_return;
    });
    co_await job;
  }
  std::optional<QString> savedPath() const override { return _savedPath; }

 private:
  QString partial() const { return _target + kPartialSuffix; }

  void report() {
    if (!_onRecord) return;
    Json record = Json::object();
    record["target"] = _target.toStdString();
    record["verified"] = _verified;
    _onRecord(record);
  }

  // A sync failure is thrown first, so the caller gets the real cause rather than the general
  // "stopped" error. _file is null before start and after pause, discard or finish.
  void checkOpen() {
    _sync.throwIfFailed();
    if (!_file) throw TransferException(QStringLiteral("Скачивание остановлено"), true);
  }

  qint64 doStart() {
    closeQuietly();
    const QFileInfo info(partial());
    const qint64 length = info.exists() ? info.size() : 0;
    // A partial file shorter than the record cannot hold what it claims, so the download restarts.
    // With verified 524288, a file of 700000 bytes is cut to 524288 and continued, while one of
    // 300000 starts again from 0.
    if (length < _verified || _verified < 0) _verified = 0;
    _sync.reset(_verified);
    (void)createExclusive(partial());  // a missing partial file comes back private
    auto file = std::make_unique<QFile>(partial());
    // ReadWrite keeps the existing content, where WriteOnly alone would truncate it. The resize
    // then drops the tail no sync has confirmed.
    if (!file->open(QIODevice::ReadWrite) || !file->resize(_verified) || !file->seek(_verified)) {
      throw FileError(notWritten(partial()));
    }
    _file = std::move(file);
    // Reported before any block arrives, so the owner has a record naming the target, and learns
    // of an offset that fell back to 0.
    report();
    return _verified;
  }

  void doFinish() {
    closeQuietly();
    // Never replace a file made meanwhile: the next free numbered name instead.
    for (int attempt = 0;; ++attempt) {
      const QString dir = QFileInfo(_target).absolutePath();
      const QString name = QFileInfo(_target).fileName();
      // exists follows links and misses a dangling one, so links are tested separately.
      const bool taken = QFileInfo::exists(_target) || QFileInfo(_target).isSymLink();
      // The first attempt must try _target directly: uniqueDownloadPath would skip it because this
      // download's own partial file still occupies that name.
      const QString final = attempt == 0 && !taken ? _target : uniqueDownloadPath(dir, name);
      try {
        renameNoReplace(partial(), final);
        _savedPath = final;
        return;
      } catch (const FileError&) {
        // Tries again only if the chosen name is now taken, meaning someone created it after the
        // check. Other failures, and the 101st attempt, pass the error on.
        if (attempt >= 100 || !(QFileInfo::exists(final) || QFileInfo(final).isSymLink())) throw;
      }
    }
  }

  void closeQuietly() {
    if (!_file) return;
    _file->close();
    _file.reset();
  }

  QString _target;
  qint64 _verified;
  RecordFn _onRecord;
  std::unique_ptr<QFile> _file;
  std::optional<QString> _savedPath;
  Chain _chain;
  P2pBlockSync _sync;
};

QString downloadsDir(const std::optional<QString>& folder) {
  const QString dir = downloadFolder(folder);
  if (!QDir().mkpath(dir)) throw FileError(QStringLiteral("Не удалось создать папку ") + dir);
  return dir;
}

}  // namespace

QString uniqueDownloadPath(const QString& directory, const QString& name) {
  const QFileInfo info(name);
  // Names without a base or an extension get the number at the end: "README" gives "README (1)",
  // ".profile" gives ".profile (1)". Otherwise only the last suffix is split off, so
  // "archive.tar.gz" gives "archive.tar (1).gz".
  const bool plain = info.completeBaseName().isEmpty() || info.suffix().isEmpty();
  const QString base = plain ? name : info.completeBaseName();
  const QString extension = plain ? QString() : QLatin1Char('.') + info.suffix();
  const QDir dir(directory);
  for (int n = 0;; ++n) {
    const QString candidate =
        dir.filePath(n == 0 ? name : base + QStringLiteral(" (%1)").arg(n) + extension);
    const auto taken = [](const QString& p) { return QFileInfo::exists(p) || QFileInfo(p).isSymLink(); };
    if (!taken(candidate) && !taken(candidate + kPartialSuffix)) return candidate;
  }
}

// Yields nothing when the dialog was cancelled or the path is not a regular file. The size noted
// here is the one shareThere and openShare later compare with.
QCoro::Task<std::optional<PickedShare>> pickShare(FileChooser choose) {
  auto chosen = choose(QStringLiteral("Файл — передать напрямую"));
  const QString path = co_await chosen;
  if (path.isEmpty()) co_return std::nullopt;
  const QFileInfo info(path);
  if (!info.isFile()) co_return std::nullopt;
  co_return PickedShare{info.absoluteFilePath(), info.fileName(), info.size(), mimeForName(info.fileName())};
}

bool shareThere(const QString& path, qint64 size) {
  const QFileInfo info(path);
  return info.isFile() && info.size() == size;
}

QCoro::Task<std::shared_ptr<TransferSource>> openShare(QString path, qint64 size) {
  if (!shareThere(path, size)) co_return std::shared_ptr<TransferSource>();
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) co_return std::shared_ptr<TransferSource>();
  co_return std::shared_ptr<TransferSource>(std::make_shared<PathSource>(std::move(file), size));
}

QCoro::Task<void> forgetShare(QString) { co_return; }

QCoro::Task<std::shared_ptr<ReceiveSink>> receiveSink(std::optional<QString> folder, QString name,
                                                      RecordFn onRecord, std::optional<Json> record) {
  std::optional<QString> target;
  qint64 verified = 0;
  if (record && record->is_object()) {
    auto t = record->find("target");
    if (t != record->end() && t->is_string()) target = QString::fromStdString(t->get<std::string>());
    auto v = record->find("verified");
    if (v != record->end() && v->is_number()) {
      const double d = v->get<double>();
      // Below 2^53 a double holds whole numbers exactly; a fraction is cut off, and other values
      // mean 0. Integers are read again as qint64 to avoid the detour through double.
      verified = std::isfinite(d) && d > 0 && d < 9007199254740992.0 ? qint64(d) : 0;
      if (v->is_number_integer()) verified = std::max<qint64>(0, v->get<qint64>());
    }
  }
  // Without its partial file the record is worthless: its offset is ignored and a new name is
  // chosen. An offset too large for the file is caught later, in doStart.
  if (target && !target->isEmpty() && QFileInfo::exists(*target + kPartialSuffix)) {
    co_return std::shared_ptr<ReceiveSink>(std::make_shared<PathSink>(*target, verified, std::move(onRecord)));
  }
  const QString dir = downloadsDir(folder);
  const QString safe = safeDownloadName(name);
  for (;;) {
    const QString candidate = uniqueDownloadPath(dir, safe);
    // Creating the partial file claims the name, so another download of the same name moves on to
    // the next number. If the claim fails, the search runs again.
    if (createExclusive(candidate + kPartialSuffix)) {
      co_return std::shared_ptr<ReceiveSink>(std::make_shared<PathSink>(candidate, 0, std::move(onRecord)));
    }
  }
}

}  // namespace pelk
