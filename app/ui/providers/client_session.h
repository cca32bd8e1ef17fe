#pragma once
#include <QObject>
#include <QString>

#include "state/client_status.h"

namespace pelk {

class PelkClient;

// What the interface root reads of the client session; it notifies on every change.
class ClientSession : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual AuthStatus status() const = 0;
  // "light", "dark", or anything else for following the system.
  virtual QString themeMode() const { return QStringLiteral("system"); }
  // The client session with its models, once it is made; none in tests of single screens.
  virtual PelkClient* client() const { return nullptr; }

 signals:
  void changed();
};

}  // namespace pelk
