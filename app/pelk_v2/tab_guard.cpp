#include "pelk_v2/tab_guard.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "platform/private_files.h"

namespace pelk {

QString appDataDir() {
  QString dir = qEnvironmentVariable("PELK_PROFILE_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  makePrivateDir(dir);
  return QDir(dir).absolutePath();
}

TabGuard::TabGuard(const QString& dir)
    : _path(QDir(dir).filePath(QStringLiteral("pelk.lock"))), _lock(std::make_unique<QLockFile>(_path)) {
  // Never stale by age: only a dead holder frees the profile.
  _lock->setStaleLockTime(0);
}

QCoro::Task<bool> TabGuard::acquire() {
  if (_lock->isLocked()) co_return true;
  if (!_lock->tryLock(0)) co_return false;
  // The lock file is made with the umask's mode; like everything in the profile it is ours alone.
  QFile::setPermissions(_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  co_return true;
}

bool TabGuard::held() const { return _lock->isLocked(); }

}  // namespace pelk
