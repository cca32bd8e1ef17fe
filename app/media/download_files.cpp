/*
 * Turns a proposed name and a stream of pieces into a file in the download folder, and examines,
 * reads or shows what is stored there. A save cleans the name, claims a free one by creating its
 * partial file, writes the pieces there and renames at the end, so the final name appears once the
 * content has been written out. A save from one byte array takes the same path as a one-piece
 * stream.
 */
#include "download_files.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <sys/stat.h>

#include "media_util.h"

namespace pelk {

QString safeDownloadName(const QString& name) {
  static const QRegularExpression reserved(QStringLiteral("[\\\\/:*?\"<>|\\x00-\\x1f]"));
  static const QRegularExpression dots(QStringLiteral("^\\.+|[. ]+\\z"));
  static const QRegularExpression device(
      QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\\.|$)"),
      QRegularExpression::CaseInsensitiveOption);
  QString out = QString(name).replace(reserved, QStringLiteral("_")).trimmed();
  // Stripping comes before the device test because it can uncover a reserved name: "..con.txt"
  // becomes "con.txt" and then "_con.txt". A name of dots alone ends up empty and takes the
  // fallback.
  out.remove(dots);
  if (out.isEmpty()) out = QStringLiteral("файл");
  if (device.match(out).hasMatch()) out.prepend(QLatin1Char('_'));
  if (out.size() > 160) {
    const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
    // The extension survives the cut: 140 characters plus at most 20 keep the limit of 160, so 200
    // characters ending in ".pdf" become 144.
    const QString ext = dot < 0 ? QString() : out.mid(dot).left(20);
    out = out.left(140) + ext;
  }
  return out;
}

QString downloadFolder(const std::optional<QString>& chosen) {
  if (chosen && !chosen->isEmpty()) return *chosen;
  QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return QDir(base).filePath(QStringLiteral("Pelk"));
}

QCoro::Task<QString> saveDownloadStream(QString name, QCoro::AsyncGenerator<QByteArray> stream,
                                        std::optional<QString> chosen, Cancellation cancellation) {
  const QString safe = safeDownloadName(name);
  const QString folder = downloadFolder(chosen);
  if (!QDir().mkpath(folder)) throw FileError(QStringLiteral("Не удалось создать папку ") + folder);
  const QFileInfo info(safe);
  // The split is at the last dot, so the number goes before the final extension: "a.tar.gz" is
  // followed by "a.tar (1).gz".
  const QString stem = info.completeBaseName().isEmpty() ? safe : info.completeBaseName();
  const QString ext = info.completeBaseName().isEmpty() || info.suffix().isEmpty()
                          ? QString()
                          : QLatin1Char('.') + info.suffix();
  QString target, partial;
  for (int i = 0;; ++i) {
    const QString candidate =
        i == 0 ? safe : stem + QStringLiteral(" (") + QString::number(i) + QLatin1Char(')') + ext;
    target = QDir(folder).filePath(candidate);
    partial = target + QStringLiteral(".pelkpart");
    // exists() follows links and gives false for a dangling one, so links are tested separately;
    // otherwise such a name would count as free.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) continue;
    if (createExclusive(partial)) break;  // a taken partial name belongs to another save
  }
  bool failed = false;
  std::exception_ptr error;
  try {
    if (cancellation) cancellation->check();
    // Declared inside the try block, so an exception closes the file before the partial is deleted
    // below.
    QFile out(partial);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      throw FileError(QStringLiteral("Не удалось записать ") + partial);
    }
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      if (cancellation) cancellation->check();
      // Refers to the value held by the generator, valid until the iterator advances.
      const QByteArray& piece = *it;
      if (out.write(piece) != piece.size()) throw FileError(QStringLiteral("Не удалось записать ") + partial);
      co_await ++it;
    }
    if (cancellation) cancellation->check();
    // QFile buffers writes, so a full disk may show up first here; the rename must wait until this
    // succeeds.
    if (!out.flush()) throw FileError(QStringLiteral("Не удалось записать ") + partial);
    out.close();
    const QString taken =
        QStringLiteral("Файл с таким именем уже появился в папке. Повторите скачивание.");
    if (QFileInfo::exists(target)) throw StateError(taken);
    if (cancellation) cancellation->commit();
    try {
      renameNoReplace(partial, target);
    } catch (const FileError&) {
      // Another program can take the name between the check above and the rename; that is reported
      // as a name clash, while other failures pass through.
      if (QFileInfo::exists(target)) throw StateError(taken);
      throw;
    }
  } catch (...) {
    failed = true;
    error = std::current_exception();
  }
  removeQuietly(partial);
  if (failed) std::rethrow_exception(error);
  co_return target;
}

namespace {
QCoro::AsyncGenerator<QByteArray> onePiece(QByteArray bytes) { co_yield bytes; }
}  // namespace

QCoro::Task<QString> saveDownload(QString name, QByteArray bytes, std::optional<QString> chosen,
                                  Cancellation cancellation) {
  auto pieces = onePiece(std::move(bytes));
  co_return co_await saveDownloadStream(std::move(name), std::move(pieces), std::move(chosen),
                                        std::move(cancellation));
}

QCoro::Task<bool> fileExists(QString path) { co_return QFileInfo(path).isFile(); }

QCoro::Task<std::optional<FileFingerprint>> fingerprint(QString path) {
  co_return co_await hashFile(std::move(path));
}

QCoro::Task<std::optional<FileStamp>> fileStamp(QString path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
    co_return std::nullopt;
  }
  const auto ms = [](const timespec& t) { return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  // The status-change time moves even when a program sets the modification time back, so the later
  // of the two reveals such an edit to Downloads::openable.
  co_return FileStamp{std::max(ms(st.st_mtim), ms(st.st_ctim)), qint64(st.st_size)};
}

QCoro::Task<QByteArray> readDownload(QString path) { co_return readWholeFile(path); }

QCoro::Task<void> openDownloadFolder(std::optional<QString> chosen) {
  const QString folder = downloadFolder(chosen);
  if (!QDir().mkpath(folder) || !QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
    throw StateError(QStringLiteral("Не удалось открыть папку"));
  }
  co_return;
}

QString persistedPath(const QString& path) { return path; }

}  // namespace pelk
