#include "modules.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

namespace pelk::modules {

namespace {

struct Opened {
  QLibrary* library = nullptr;  // never unloaded: its code may run until the process ends
  QString error;
};

QMutex& lock() {
  static QMutex m;
  return m;
}

// By file: a module opened from one folder stays open when another folder is asked later.
// Never destroyed, so the libraries it holds stay reachable until the process ends.
QHash<QString, Opened>& opened() {
  static auto* files = new QHash<QString, Opened>;
  return *files;
}

QString& buildFolder() {
  static QString folder;
  return folder;
}

}  // namespace

void setBuildFolder(const QString& folder) {
  QMutexLocker locked(&lock());
  buildFolder() = folder;
}

QStringList folders() {
  const QString chosen = qEnvironmentVariable("PELK_MODULE_DIR");
  if (!chosen.isEmpty()) return {chosen};
  QStringList out;
  if (QCoreApplication::instance()) out << QCoreApplication::applicationDirPath();
  QString build;
  {
    QMutexLocker locked(&lock());
    build = buildFolder();
  }
  if (!build.isEmpty() && !out.contains(build)) out << build;
  return out;
}

QString untrusted(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  if (canonical.isEmpty()) return path + QStringLiteral(": нет файла");
  const uid_t me = ::getuid();
  bool file = true;
  for (QString at = canonical;; at = QFileInfo(at).path(), file = false) {
    struct stat st {};
    if (::stat(QFile::encodeName(at).constData(), &st) != 0) return at + QStringLiteral(": нет доступа");
    if (file && !S_ISREG(st.st_mode)) return at + QStringLiteral(": не обычный файл");
    if (st.st_uid != me && st.st_uid != 0) return at + QStringLiteral(": владелец — другой пользователь");
    const bool sticky = !file && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) return at + QStringLiteral(": открыт на запись другим");
    if (at == QLatin1String("/")) return {};
  }
}

void* resolve(const QString& name, const char* symbol, QString* error) {
  const QString file = QStringLiteral("lib%1.so").arg(name);
  QString path;
  for (const QString& folder : folders()) {
    const QString candidate = folder + QLatin1Char('/') + file;
    if (QFileInfo::exists(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.isEmpty()) {
    if (error) *error = QStringLiteral("нет модуля %1").arg(name);
    return nullptr;
  }
  // Code that someone else could have put or changed never runs as this user.
  if (const QString why = untrusted(path); !why.isEmpty()) {
    if (error) *error = QStringLiteral("модуль %1 отклонён").arg(name);
    debugLog(QStringLiteral("модуль %1 отклонён").arg(name), why);
    return nullptr;
  }
  path = QFileInfo(path).canonicalFilePath();
  if (path.isEmpty()) {
    if (error) *error = QStringLiteral("нет модуля %1").arg(name);
    return nullptr;
  }
  QMutexLocker locked(&lock());
  auto it = opened().find(path);
  if (it == opened().end()) {
    Opened o;
    auto* library = new QLibrary(path);
    if (library->load()) {
      o.library = library;
    } else {
      o.error = QStringLiteral("модуль %1 не открывается").arg(name);
      debugLog(o.error, library->errorString());
      delete library;
    }
    it = opened().insert(path, o);
  }
  if (!it->library) {
    if (error) *error = it->error;
    return nullptr;
  }
  void* found = reinterpret_cast<void*>(it->library->resolve(symbol));
  if (!found && error) *error = QStringLiteral("модуль %1 без %2").arg(name, QString::fromLatin1(symbol));
  return found;
}

}  // namespace pelk::modules
