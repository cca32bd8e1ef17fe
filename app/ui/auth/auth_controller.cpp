/*
 * Holds the state of the sign-in form: its step, its error text and whether a request is running.
 * submit validates the input, awaits the gateway and turns the outcome into a new step, an error
 * or a countdown; each visible change is announced through notify. While a request runs, steps
 * cannot be changed and a second submit returns at once.
 */
#include "auth/auth_controller.h"

#include <QPointer>
#include <QRegularExpression>
#include <algorithm>

#include "account_models.h"
#include "json.h"

namespace pelk {

const QString AuthController::kFailed =
    QStringLiteral("Не удалось войти. Проверьте соединение и попробуйте ещё раз.");

// The gateway is held by reference and must outlive the controller.
AuthController::AuthController(ClientAuthGateway& gateway, QObject* parent)
    : QObject(parent), _gateway(gateway) {}

void AuthController::notify() {
  if (!_disposed) emit changed();
}

QString AuthController::waitError(qint64 leftMs) {
  // Rounded up and never below 1, so the text does not reach zero while time is left: 4300 ms
  // reads as 5 seconds, 90000 ms as 1 minute 30.
  const qint64 s = std::max<qint64>(1, (leftMs + 999) / 1000);
  QString left = s < 60 ? QString::number(s) + QStringLiteral(" с") : QString::number(s / 60) + QStringLiteral(" мин");
  if (s >= 60 && s % 60) left += QLatin1Char(' ') + QString::number(s % 60) + QStringLiteral(" с");
  return QStringLiteral("Слишком много попыток, повторите через ") + left;
}

void AuthController::startWait(qint64 ms) {
  // Stored as an end time, so late ticks do not add up to a longer wait.
  _waitEnd = Clock::current().nowMs() + ms;
  showWait();
}

void AuthController::showWait() {
  if (!_waitEnd) return;
  const qint64 left = *_waitEnd - Clock::current().nowMs();
  if (left <= 0) {
    stopWait();
    _error.reset();
    notify();
    return;
  }
  _error = waitError(left);
  notify();
  // Next when the whole seconds left change.
  const qint64 step = left % 1000 ? left % 1000 : 1000;
  _waitTick.start(step, [this] { showWait(); });
}

void AuthController::stopWait() {
  _waitEnd.reset();
  _waitTick.stop();
}

void AuthController::select(SignInStep step) {
  if (_busy) return;
  _step = step;
  stopWait();
  _error.reset();
  notify();
}

void AuthController::back() {
  if (_busy) return;
  _gateway.cancelCode();
  select(SignInStep::login);
}

void AuthController::dispose() {
  _disposed = true;
  stopWait();
  disconnect(this, &AuthController::changed, nullptr, nullptr);
}

// Returns the first problem found, or nothing. The code step looks at the code alone; the name and
// repeat checks apply only to registration.
std::optional<QString> AuthController::validate(SignInStep step, const QString& code,
                                                const QString& displayName, const QString& password,
                                                const QString& repeat, const QString& username) {
  if (step == SignInStep::code) {
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}\\z"));
    if (!sixDigits.match(code.trimmed()).hasMatch()) return QStringLiteral("Введите шесть цифр из письма");
    return std::nullopt;
  }
  if (auto e = Rules::usernameError(username)) return e;
  if (password.size() < 8) return QStringLiteral("Пароль — не короче 8 знаков");
  if (step == SignInStep::register_) {
    if (auto e = Rules::displayNameError(displayName)) return e;
    if (repeat != password) return QStringLiteral("Пароли не совпадают");
  }
  return std::nullopt;
}

// The strings are taken by value because they must survive the suspension. All six share one type,
// so a swapped pair would still compile.
QCoro::Task<void> AuthController::submit(QString code, QString displayName, QString password, QString repeat,
                                         QString server, QString username) {
  if (_busy) co_return;
  stopWait();
  _error.reset();
  const QString name = Rules::normalizeUsername(username);
  if (auto e = validate(_step, code, displayName, password, repeat, name)) {
    _error = e;
    notify();
    co_return;
  }
  // Set before the first suspension, which is what keeps a second request out.
  _busy = true;
  notify();
  // The page may go away while the request runs: the controller is its child.
  QPointer<AuthController> self(this);
  const SignInStep step = _step;
  std::optional<QString> error;
  std::optional<qint64> wait;
  try {
    QCoro::Task<void> request = step == SignInStep::code ? _gateway.confirm(code.trimmed())
                                : step == SignInStep::register_
                                    ? _gateway.registerAccount(server, name, displayName.trimmed(), password)
                                    : _gateway.login(server, name, password);
    co_await std::move(request);
  } catch (const ApiError& e) {
    error = e.message();
    // A refusal that names its wait counts it down rather than keep a number that goes stale.
    if (e.status() == 429 && e.details() && e.details()->is_object()) {
      const auto ms = e.details()->find("retryAfterMs");
      if (ms != e.details()->end() && ms->is_number() && ms->get<double>() > 0) {
        // Capped at one day before the conversion, as a huge double would not fit the integer.
        wait = qint64(std::min(ms->get<double>(), 86400000.0));
      }
    }
  } catch (...) {
    error = kFailed;
  }
  // No member may be touched before this check.
  if (!self) co_return;
  if (error) {
    _error = error;
  } else if (step == SignInStep::login && _gateway.pendingCodeHint()) {
    _step = SignInStep::code;
  }
  _busy = false;
  if (wait) {
    // showWait replaces the error text and notifies by itself, so _busy has to be cleared first.
    startWait(*wait);
  } else {
    notify();
  }
}

}  // namespace pelk
