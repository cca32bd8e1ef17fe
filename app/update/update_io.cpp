#include "update/update_io.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "awaitables.h"
#include "clock.h"
#include "crypto_worker.h"
#include "log.h"
#include "media/media_util.h"
#include "platform/net_platform.h"
#include "platform/private_files.h"

namespace pelk {
namespace {

constexpr qint64 kHeadMs = 30000;
constexpr qint64 kBlockGapMs = 60000;
constexpr qint64 kMaxErrorBytes = 64 << 10;

// Unpacks a zip into folder (which exists): regular files and folders only, every name
// relative and without "..". The library's error text, or empty on success.
QString unpackZip(const QString& zip, const QString& folder) {
  struct archive* in = archive_read_new();
  archive_read_support_format_zip(in);
  struct archive* out = archive_write_disk_new();
  // Names are checked below before the folder is put in front of them.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  QString error;
  const auto fail = [&error](struct archive* a) {
    const char* text = archive_error_string(a);
    error = text ? QString::fromUtf8(text) : QStringLiteral("архив повреждён");
  };
  const QByteArray zipPath = QFile::encodeName(zip);
  if (archive_read_open_filename(in, zipPath.constData(), 1 << 16) != ARCHIVE_OK) {
    fail(in);
  } else {
    struct archive_entry* entry = nullptr;
    while (error.isEmpty()) {
      const int r = archive_read_next_header(in, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        fail(in);
        break;
      }
      const QString name = QString::fromUtf8(archive_entry_pathname_utf8(entry) ? archive_entry_pathname_utf8(entry) : "");
      const auto type = archive_entry_filetype(entry);
      if (name.isEmpty() || name.startsWith(u'/') || name.split(u'/').contains(QStringLiteral("..")) ||
          (type != AE_IFREG && type != AE_IFDIR)) {
        error = QStringLiteral("в архиве недопустимый элемент «") + name + u'»';
        break;
      }
      // Never more than the owner's rights plus reading and running for others.
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
      const QByteArray target = QFile::encodeName(QDir(folder).filePath(name));
      archive_entry_set_pathname(entry, target.constData());
      if (archive_write_header(out, entry) != ARCHIVE_OK) {
        fail(out);
        break;
      }
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int b = archive_read_data_block(in, &block, &size, &offset);
        if (b == ARCHIVE_EOF) break;
        if (b != ARCHIVE_OK) {
          fail(in);
          break;
        }
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
          fail(out);
          break;
        }
      }
      if (error.isEmpty() && archive_write_finish_entry(out) != ARCHIVE_OK) fail(out);
    }
  }
  archive_read_free(in);
  archive_write_free(out);
  return error;
}

[[noreturn]] void cannotWrite(const QFile& file) {
  throw PelkError(QStringLiteral("не удалось записать ") + file.fileName() + QStringLiteral(": ") + file.errorString());
}

}  // namespace

UpdatePlace UpdatePlace::system() {
  UpdatePlace place;
  place.dir = QDir(appSupportDir()).filePath(QStringLiteral("update"));
  place.program = QCoreApplication::applicationFilePath();
  place.start = [](const QString& program, const QStringList& args, const QString& workDir) {
    return QProcess::startDetached(program, args, workDir);
  };
  place.quit = [] { QCoreApplication::exit(0); };
  return place;
}

QCoro::Task<QString> downloadRelease(HttpClient& http, QUrl uri, ReleaseFile file, std::function<void(double)> onProgress,
                                     QString dir) {
  checkUpdateAddress(uri);
  if (!makePrivateDir(dir)) throw PelkError(QStringLiteral("не удалось создать папку ") + dir);
  const QString path = QDir(dir).filePath(file.file);
  HttpStream stream(http.manager()->get(http.request(uri)));
  co_await stream.head(kHeadMs);
  const int status = stream.status();
  if (status != 200) {
    // The error page is read and dropped, a short one whole, a long one cut off.
    try {
      auto rest = stream.readAll(kBlockGapMs, kMaxErrorBytes);
      co_await std::move(rest);
    } catch (const std::exception&) {
    }
    throw UpdateException(QStringLiteral("Сервер не отдал файл обновления (") + QString::number(status) + u')');
  }
  QFile part(path + QStringLiteral(".part"));
  if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate) || !makePrivate(part)) cannotWrite(part);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  qint64 received = 0;
  try {
    while (true) {
      std::optional<QByteArray> block;
      try {
        auto next = stream.next(kBlockGapMs);
        block = co_await std::move(next);
      } catch (const TimeoutError&) {
        throw UpdateException(QStringLiteral("Скачивание обновления замерло — попробуйте ещё раз"));
      }
      if (!block) break;
      received += block->size();
      if (received > file.size) throw UpdateException(QStringLiteral("Файл обновления больше, чем сказано в списке версий"));
      if (part.write(*block) != block->size()) cannotWrite(part);
      hash.addData(*block);
      if (onProgress) onProgress(file.size > 0 ? double(received) / double(file.size) : 1.0);
    }
    if (!part.flush()) cannotWrite(part);
  } catch (...) {
    part.close();  // the partial file stays until the next clean-up
    throw;
  }
  part.close();
  if (received != file.size || QString::fromLatin1(hash.result().toHex()) != file.sha256) {
    part.remove();
    throw UpdateException(
        QStringLiteral("Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё раз"));
  }
  QFile::remove(path);
  if (!part.rename(path)) cannotWrite(part);
  co_return path;
}

QCoro::Task<InstallResult> installRelease(QString path, UpdatePlace place) {
  const QFileInfo program(place.program);
  const QString oldFolder = program.absolutePath();
  {
    QFile probe(QDir(oldFolder).filePath(QStringLiteral(".pelk-write-test")));
    const bool writable = probe.open(QIODevice::WriteOnly | QIODevice::Truncate) && (probe.close(), probe.remove());
    if (!writable) {
      throw UpdateException(QStringLiteral("В папку ") + QDir::toNativeSeparators(oldFolder) +
                            QStringLiteral(" нельзя писать без прав администратора. Перенесите папку Pelk, например, в "
                                           "«Документы» — или поставьте новую версию вручную"));
    }
  }
  // The folder is named after the package without ".zip"; a package of another name would name
  // itself, and a verified package is never deleted.
  if (!path.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive)) {
    throw PelkError(QStringLiteral("не удалось создать папку ") + path + QStringLiteral(": на этом месте файл"));
  }
  const QString unpacked = path.left(path.size() - 4);
  QDir(unpacked).removeRecursively();
  if (!QDir().mkpath(unpacked)) throw PelkError(QStringLiteral("не удалось создать папку ") + unpacked);
  auto unpacking = onWorker([path, unpacked] { return unpackZip(path, unpacked); });
  const QString error = co_await std::move(unpacking);
  if (!error.isEmpty()) throw UpdateException(QStringLiteral("Не удалось распаковать обновление: ") + error.trimmed());
  const QString next = QDir(unpacked).filePath(program.fileName());
  if (!QFileInfo(next).isFile()) throw UpdateException(QStringLiteral("В архиве обновления нет программы Pelk"));
  const QStringList args{QStringLiteral("--finish-update"), oldFolder, QString::number(QCoreApplication::applicationPid())};
  if (!place.start(next, args, unpacked)) throw PelkError(QStringLiteral("не удалось запустить ") + next);
  place.quit();
  co_return InstallResult::started;
}

QCoro::Task<void> cleanupUpdates(QString dir) {
  for (int round = 0; round < 10; ++round) {
    if (!QFileInfo::exists(dir)) co_return;
    if (QDir(dir).removeRecursively()) co_return;
    co_await sleepFor(3000);
  }
}

namespace {

// rename(2): replaces a file at `to` in one step.
bool renameOver(const QString& from, const QString& to) {
  return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// The folders of path's parent chain (up to and without root) that do not exist yet, deepest
// first.
QStringList missingFolders(const QString& root, const QString& path) {
  QStringList out;
  for (QString dir = QFileInfo(path).absolutePath(); dir.size() > root.size() && !QFileInfo::exists(dir);
       dir = QFileInfo(dir).absolutePath()) {
    out << dir;
  }
  return out;
}

}  // namespace

bool placeUpdate(const QString& from, const QString& to) {
  const QDir here(from), target(to);
  const QString fresh = QStringLiteral(".pelk-new"), aside = QStringLiteral(".pelk-old");
  QStringList files;
  QDirIterator walk(here.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (walk.hasNext()) files << here.relativeFilePath(walk.next());
  files.sort();

  struct Step {
    QString into;
    bool copied = false, movedAside = false, placed = false;
  };
  std::vector<Step> steps;
  QStringList madeFolders;  // in the order made, so removed backwards
  // Every old file goes back and every new one goes away: the folder is the old version again.
  const auto undo = [&] {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      if (step->movedAside) {
        renameOver(step->into + aside, step->into);
      } else if (step->placed) {
        QFile::remove(step->into);
      }
      if (step->copied) QFile::remove(step->into + fresh);
    }
    for (auto folder = madeFolders.crbegin(); folder != madeFolders.crend(); ++folder) QDir().rmdir(*folder);
    return false;
  };

  // The new files are copied in beside their places first; nothing old is touched yet.
  for (const QString& name : files) {
    Step step{target.filePath(name)};
    const QStringList missing = missingFolders(target.absolutePath(), step.into);
    for (auto folder = missing.crbegin(); folder != missing.crend(); ++folder) {
      if (!QDir().mkdir(*folder)) return undo();
      madeFolders << *folder;
    }
    QFile::remove(step.into + fresh);
    step.copied = QFile::copy(here.filePath(name), step.into + fresh);
    steps.push_back(step);
    if (!step.copied) return undo();
  }
  // Then each old file is moved aside and the new one takes its place.
  for (Step& step : steps) {
    const QFileInfo old(step.into);
    if (old.exists() || old.isSymLink()) {
      if (old.isDir() && !old.isSymLink()) return undo();  // a folder in the way is not ours to move
      QFile::remove(step.into + aside);
      if (!renameOver(step.into, step.into + aside)) return undo();
      step.movedAside = true;
    }
    if (!renameOver(step.into + fresh, step.into)) return undo();
    step.copied = false;
    step.placed = true;
  }
  for (const Step& step : steps) {
    if (step.movedAside) QFile::remove(step.into + aside);
  }
  return true;
}

int finishUpdate(const QString& oldFolder, qint64 oldPid) {
  // The old program quits right after starting this one; a minute is plenty.
  for (int i = 0; i < 600 && oldPid > 0 && (::kill(pid_t(oldPid), 0) == 0 || errno == EPERM); ++i) {
    QThread::msleep(100);
  }
  const bool placed = placeUpdate(QCoreApplication::applicationDirPath(), oldFolder);
  if (!placed) std::fprintf(stderr, "pelk: обновление не удалось поставить в %s\n", QFile::encodeName(oldFolder).constData());
  // The old folder's program starts either way: updated, or as it was.
  const QString program = QDir(oldFolder).filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
  const bool started = QProcess::startDetached(program, {}, oldFolder);
  return placed && started ? 0 : 1;
}

}  // namespace pelk
