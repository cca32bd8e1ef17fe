#pragma once
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

// What the sign-in flow needs of the client session. The client-backed gateway forwards
// each call to the session; tests use a fake.
class ClientAuthGateway {
 public:
  virtual ~ClientAuthGateway() = default;

  // Completes when the client is signed in or holds a pending e-mail code challenge.
  virtual QCoro::Task<void> login(QString server, QString username, QString password) = 0;
  // `register` is a keyword, hence the longer name.
  virtual QCoro::Task<void> registerAccount(QString server, QString username, QString displayName,
                                            QString password) = 0;
  virtual QCoro::Task<void> confirm(QString code) = 0;
  virtual void cancelCode() = 0;

  virtual std::optional<QString> lastUsername() const = 0;
  // The client's current server address (the server field's first text).
  virtual QString server() const = 0;
  // The address used when the server field is left empty (the field's hint).
  virtual QString defaultServer() const = 0;
  // The e-mail hint of the pending code challenge ("" when the server sent none);
  // none while no challenge is pending.
  virtual std::optional<QString> pendingCodeHint() const = 0;
};

}  // namespace pelk
