#pragma once
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QDBusConnection;

namespace pelk {

// The system's user authentication (fingerprint, face, device PIN) for unlocking the
// application. Errors may be thrown; the lock logs them and treats them as "no".
class Biometrics {
 public:
  virtual ~Biometrics() = default;
  // The name of the method the device offers, or nothing when it has none.
  virtual QCoro::Task<std::optional<QString>> available() = 0;
  // Shows the system prompt with `reason`; whether the user was authenticated.
  virtual QCoro::Task<bool> verify(QString reason) = 0;
  // Enrols the program; a credential reference (empty when the system keeps none), or
  // nothing when refused.
  virtual QCoro::Task<std::optional<QString>> enroll() = 0;

  // The desktop's authority on the system bus: it offers "системному паролю" while the unlock
  // action asks for a password and an authentication agent serves this login session
  // (XDG_SESSION_ID, else the one logind names: this process's, else the user's graphical
  // session). Each prompt is taken only when a quiet check just before says the action asks.
  static std::shared_ptr<Biometrics> system();
  // The same with the authority and logind on a bus a caller gives.
  static std::shared_ptr<Biometrics> systemAuthority(const QDBusConnection& bus);

  // The actions of the program's policy file: unlocking, and switching that way of unlocking on.
  static const QString kUnlockAction;
  static const QString kEnableAction;
};

}  // namespace pelk
