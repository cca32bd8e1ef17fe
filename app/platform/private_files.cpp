#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace pelk {

bool makePrivateDir(const QString& path) {
  const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  // The missing folders, deepest last.
  QStringList missing;
  for (QString at = target; !QFileInfo::exists(at); at = QFileInfo(at).path()) {
    missing.prepend(at);
    if (QFileInfo(at).path() == at) break;
  }
  for (const QString& dir : missing) {
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) return false;
  }
  const QByteArray native = QFile::encodeName(target);
  struct stat st {};
  if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // mkdir's mode passes through the umask; a folder of another user is left as it is.
  if (st.st_uid == ::getuid() && (st.st_mode & 0777) != 0700) ::chmod(native.constData(), 0700);
  return true;
}

bool makePrivate(QFileDevice& file) {
  return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace pelk
