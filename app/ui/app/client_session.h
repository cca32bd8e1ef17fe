#pragma once
#include <QObject>
#include <QString>

namespace pelk {

// The sign-in status of the client session.
enum class AuthStatus { starting, loggedOut, loggedIn };

// What the interface root reads of the client session; it notifies on every change.
class ClientSession : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual AuthStatus status() const = 0;
  // "light", "dark", or anything else for following the system.
  virtual QString themeMode() const { return QStringLiteral("system"); }

 signals:
  void changed();
};

}  // namespace pelk
