#pragma once
#include <QPointer>
#include <QWidget>
#include <optional>

#include <qcoro/qcorotask.h>

class QVBoxLayout;

namespace pelk {

class AppLock;
class HomeController;

// The code-password block of the security page: switch the lock on and off, change the
// code, the auto-lock delay, unlocking through the system and locking at once.
class LockSection : public QWidget {
  Q_OBJECT
 public:
  LockSection(AppLock& lock, QWidget* header, QWidget* parent = nullptr);

  // "Через 5 минут вне Pelk" and the like.
  static QString afterText(qint64 seconds);

  QCoro::Task<void> setUp(bool change);
  QCoro::Task<void> turnOff();
  QCoro::Task<void> chooseAutoLock();
  QCoro::Task<void> toggleBio(bool on);

 private:
  void rebuild();

  QPointer<AppLock> _lock;
  QVBoxLayout* _rows;
};

// Asks for the current code; true only when it matched. Counts no failures.
QCoro::Task<bool> confirmLockCode(QWidget* from, AppLock& lock);
// Asks for a new code twice; nothing when cancelled.
QCoro::Task<std::optional<QString>> askNewLockCode(QWidget* from, bool change);

}  // namespace pelk
