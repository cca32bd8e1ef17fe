#pragma once
#include <QString>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace pelk {

// Shows a file selected in the desktop's file manager.
class FileReveal {
 public:
  virtual ~FileReveal() = default;
  // Raises StateError when no file manager answers.
  virtual QCoro::Task<void> reveal(QString path) = 0;

  static FileReveal& current();
  // Replaces the platform's (tests install a fake); returns the one it replaces.
  static std::shared_ptr<FileReveal> use(std::shared_ptr<FileReveal> reveal);
};

// org.freedesktop.FileManager1.ShowItems on the session bus.
class DbusFileReveal : public FileReveal {
 public:
  QCoro::Task<void> reveal(QString path) override;
};

}  // namespace pelk
