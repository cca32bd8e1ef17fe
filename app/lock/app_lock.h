#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "clock.h"

namespace pelk {

class Biometrics;
class Prefs;

// The device's own privacy lock over the signed-in interface: a code-password kept only as
// a salted PBKDF2 digest in the preferences, a lock once the window has been away for the
// chosen time (when that time runs out, back or not: a window behind others is still seen),
// a manual lock, growing waits after repeated wrong codes and an optional
// unlock through the system's authentication. `changed` follows every change.
class AppLock : public QObject {
  Q_OBJECT
 public:
  using PrefsSource = std::function<std::shared_ptr<Prefs>()>;
  // `prefs` answers nullptr until the client is made; the lock starts locked when a code is
  // stored the first time it sees them.
  explicit AppLock(PrefsSource prefs = {}, std::shared_ptr<Biometrics> bio = nullptr, QObject* parent = nullptr);
  ~AppLock() override;

  // Reads the preferences from `prefs` from now on (the client session's, once it is made); a
  // stored code locks at once.
  void attach(PrefsSource prefs);

  // A code is stored ("lockHash" present).
  bool enabled() const;
  bool locked() const;
  // The system's authentication method, or nothing (also until the start-up probe answers).
  const std::optional<QString>& bioName() const { return _bioName; }
  bool bioEnabled() const;
  // Time left of the forced wait after wrong codes, in ms (0 when none).
  qint64 waitLeftMs() const;
  qint64 autoLockSeconds() const;
  QCoro::Task<void> setAutoLock(qint64 seconds);

  // Stores a new code (the caller checked its length) and clears failures and waits.
  QCoro::Task<void> setCode(QString code);
  // Whether the code matches; true when none is stored. Counts nothing.
  QCoro::Task<bool> check(QString code);
  // The lock screen's path: counts failures and starts waits.
  QCoro::Task<bool> unlock(QString code);
  QCoro::Task<bool> unlockWithBio();
  QCoro::Task<bool> enableBio();
  QCoro::Task<void> disableBio();
  void lockNow();
  // Switches the lock off; the auto-lock delay is kept.
  QCoro::Task<void> disable();

  // The window came to the front (`active`) or left it. Repeating a change changes nothing.
  void lifecycleChanged(bool active);
  // A system "back" while locked counts as handled.
  bool backHandled() const { return locked(); }

  // Method names as the screens show them, and whether a face stands for them.
  static QString bioLabel(const QString& name);
  static bool bioIsFace(const QString& name);
  // The forced wait left as the lock screen reads it ("30 с", "1 мин").
  static QString waitText(qint64 leftMs);

 signals:
  void changed();

 private:
  std::shared_ptr<Prefs> prefs() const;
  QCoro::Task<void> probe();
  QCoro::Task<void> succeed();
  // Arms the auto-lock for the end of the time away; stops it when nothing is to lock.
  void armAway();

  PrefsSource _prefs;
  std::shared_ptr<Biometrics> _bio;
  std::optional<QString> _bioName;
  mutable std::optional<bool> _locked;  // read from the preferences when first seen
  std::optional<qint64> _awaySince;
  ClockTimer _awayTimer;
};

}  // namespace pelk
