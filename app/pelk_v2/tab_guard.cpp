#include "pelk_v2/tab_guard.h"

#include <QDir>
#include <QStandardPaths>

#include "platform/private_files.h"

namespace pelk {

QString appDataDir() {
  QString dir = qEnvironmentVariable("PELK_PROFILE_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  makePrivateDir(dir);
  return QDir(dir).absolutePath();
}

TabGuard::TabGuard(const QString& dir) : _lock(std::make_unique<QLockFile>(QDir(dir).filePath(QStringLiteral("pelk.lock")))) {
  // Never stale by age: only a dead holder frees the profile.
  _lock->setStaleLockTime(0);
}

QCoro::Task<bool> TabGuard::acquire() {
  if (_lock->isLocked()) co_return true;
  co_return _lock->tryLock(0);
}

bool TabGuard::held() const { return _lock->isLocked(); }

}  // namespace pelk
