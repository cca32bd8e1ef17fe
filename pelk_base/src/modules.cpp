#include "modules.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>

#include "log.h"

#ifndef PELK_MODULE_BUILD_DIR
#define PELK_MODULE_BUILD_DIR ""
#endif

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
QHash<QString, Opened>& opened() {
  static QHash<QString, Opened> files;
  return files;
}

}  // namespace

QStringList folders() {
  const QString chosen = qEnvironmentVariable("PELK_MODULE_DIR");
  if (!chosen.isEmpty()) return {chosen};
  QStringList out;
  if (QCoreApplication::instance()) out << QCoreApplication::applicationDirPath();
  const QString build = QStringLiteral(PELK_MODULE_BUILD_DIR);
  if (!build.isEmpty() && !out.contains(build)) out << build;
  return out;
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
