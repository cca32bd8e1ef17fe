#pragma once
#include <QObject>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "auth/client_auth_gateway.h"
#include "clock.h"

namespace pelk {

// `register` is a keyword, hence the trailing underscore.
enum class SignInStep { login, register_, code };

// The sign-in flow: current step, busy flag and the one error text. Validates what was
// typed for the step, then reaches the client only through the gateway.
class AuthController : public QObject {
  Q_OBJECT
 public:
  explicit AuthController(ClientAuthGateway& gateway, QObject* parent = nullptr);

  static const QString kFailed;  // shown for every failure that is not a server's refusal

  SignInStep step() const { return _step; }
  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }
  ClientAuthGateway& gateway() const { return _gateway; }

  void select(SignInStep step);
  void back();
  // All six texts raw from the page's fields.
  QCoro::Task<void> submit(QString code, QString displayName, QString password, QString repeat,
                           QString server, QString username);
  void dispose();

  // The error of a refusal that asks to wait leftMs more, as it reads at that moment.
  static QString waitError(qint64 leftMs);

  // The first rule that the fields of `step` break, or none.
  static std::optional<QString> validate(SignInStep step, const QString& code, const QString& displayName,
                                         const QString& password, const QString& repeat,
                                         const QString& username);

 signals:
  void changed();

 private:
  void notify();
  // Shows a refusal's wait counting down until it ends, then no error.
  void startWait(qint64 ms);
  void showWait();
  void stopWait();

  ClientAuthGateway& _gateway;
  SignInStep _step = SignInStep::login;
  bool _busy = false;
  std::optional<QString> _error;
  bool _disposed = false;
  std::optional<qint64> _waitEnd;
  ClockTimer _waitTick;
};

}  // namespace pelk
