#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "clock.h"
#include "data/prefs.h"
#include "e2e_engine.h"
#include "e2e_interfaces.h"
#include "vault.h"
#include "awaitables.h"

namespace pelk {

class PelkClient;
class Api;

// The engine's way to the server over the client's Api of the session it was made in. Once
// the client replaced that Api (another account or server) or is gone, every request fails
// as without a connection, so a lingering engine never speaks for the next account.
class _ApiTransport : public E2eTransport {
 public:
  explicit _ApiTransport(PelkClient& client);
  QCoro::Task<J> get(QString path) override;
  QCoro::Task<J> post(QString path, Json body) override;
  QCoro::Task<J> put(QString path, Json body) override;

 private:
  Api& api() const;

  QPointer<PelkClient> _client;
  QPointer<Api> _api;
};

// The device state in the preferences, sealed with a key made from the vault key. Kept per
// server and user, so accounts with the same user id on two servers keep their own keys.
// Holds the preferences and the vault key of its account: an engine that outlives its
// session or client still seals its own state with its own key.
class _PrefsStorage : public E2eStorage {
 public:
  _PrefsStorage(PelkClient& client, QString server, qint64 userId);
  QCoro::Task<std::optional<Json>> load() override;
  QCoro::Task<void> save(Json state) override;

  // "e2e." + the URI-encoded normalized server + "|" + the user id.
  static QString prefKey(const QString& server, qint64 userId);
  static QByteArray stateKey(const QByteArray& vaultKey, qint64 userId);

 private:
  std::shared_ptr<Prefs> _prefs;
  std::optional<QByteArray> _vaultKey;
  QString _server;
  qint64 _userId;
};

// Holder of the end-to-end engine of the signed-in account.
class E2eModel : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kMaintainMs = 21600LL * 1000;

  explicit E2eModel(PelkClient& client) : _client(client) {}

  E2eEngine* engine() const { return _engine.get(); }
  std::shared_ptr<E2eEngine> enginePtr() const { return _engine; }
  bool ready() const { return _engine && _engine->state(); }

  QCoro::Task<void> start();
  QCoro::Task<void> untilReady();
  void clear();
  QCoro::Task<void> onVaultChanged();
  void resume();
  QCoro::Task<void> flushHistory();
  QCoro::Task<void> noteProfile(UserPublic user);
  void forgetDevices(qint64 chatId);
  QCoro::Task<void> acknowledgeIdentity(qint64 userId);
  bool isVerified(const UserPublic& user) const;
  QCoro::Task<void> setVerified(UserPublic user, bool on);

 signals:
  void changed();

 private:
  QCoro::Task<void> attempt();

  PelkClient& _client;
  std::shared_ptr<E2eEngine> _engine;
  AccountVault _engineVault;  // the vault the engine was started with
  ClockTimer _maintenance;
  std::shared_ptr<SharedResult<void>> _running;
  std::shared_ptr<Completion> _waiters;
  bool _failed = false;
  quint64 _run = 0;  // moved on by clear(): a start begun before it is stale
};

}  // namespace pelk
