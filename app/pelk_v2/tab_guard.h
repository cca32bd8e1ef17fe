#pragma once
#include <QLockFile>
#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

namespace pelk {

// The profile's app-data folder: $PELK_PROFILE_DIR when set (a second profile on one
// machine), else the system's application data folder. Created when missing.
QString appDataDir();

// One running copy per profile: a lock file in the app-data folder, held while the
// process lives and freed by the system when it dies.
class TabGuard {
 public:
  explicit TabGuard(const QString& dir);
  // True when this process holds the profile (again, if it already did).
  QCoro::Task<bool> acquire();
  bool held() const;

 private:
  QString _path;
  std::unique_ptr<QLockFile> _lock;
};

}  // namespace pelk
