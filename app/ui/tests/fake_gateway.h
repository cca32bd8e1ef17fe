/*
 * Stands in for the sign-in gateway, with public fields that a test sets to steer it and reads to
 * see what happened. Login, registration and confirmation all pass through run(), which records
 * the call, waits if told to and then fails if told to. Only a login that gets through run() can
 * leave a pending code.
 */
#pragma once
#include <QStringList>
#include <functional>

#include "auth/client_auth_gateway.h"
#include "clock.h"

namespace pelk::testing {

// A gateway that records calls; a request can be held on the clock, fail, or ask for a code.
class FakeGateway : public ClientAuthGateway {
 public:
  // Each entry is the method's name followed by its arguments in order; the plain getters are not
  // recorded.
  QList<QStringList> calls;
  std::function<void()> fail;  // throws when set
  std::optional<QString> codeHint;  // set: a login leaves a pending challenge with this hint
  qint64 holdMs = 0;
  std::optional<QString> pending;
  std::optional<QString> last;
  QString current = QStringLiteral("https://pelk.example");

  QCoro::Task<void> login(QString server, QString username, QString password) override {
    const QStringList call{QStringLiteral("login"), server, username, password};
    auto task = run(call);
    co_await std::move(task);
    // Not reached when run() throws, so a failed login leaves pending as it was.
    if (codeHint) pending = codeHint;
  }
  QCoro::Task<void> registerAccount(QString server, QString username, QString name, QString password) override {
    const QStringList call{QStringLiteral("register"), server, username, name, password};
    auto task = run(call);
    co_await std::move(task);
  }
  // Leaves pending set; in this class only cancelCode() clears it.
  QCoro::Task<void> confirm(QString code) override {
    const QStringList call{QStringLiteral("confirm"), code};
    auto task = run(call);
    co_await std::move(task);
  }
  void cancelCode() override {
    calls.append({"cancelCode"});
    pending.reset();
  }
  std::optional<QString> lastUsername() const override { return last; }
  QString server() const override { return current; }
  QString defaultServer() const override { return QStringLiteral("https://default.example"); }
  std::optional<QString> pendingCodeHint() const override { return pending; }

 private:
  QCoro::Task<void> run(QStringList call) {
    // Recorded before the wait, so a test can see the call while it is still held.
    calls.append(call);
    if (holdMs > 0) {
      auto wait = sleepFor(holdMs);
      co_await std::move(wait);
    }
    if (fail) fail();
  }
};

}  // namespace pelk::testing
