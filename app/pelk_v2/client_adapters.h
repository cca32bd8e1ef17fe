#pragma once
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "providers/client_session.h"
#include "providers/runtime_scope.h"
#include "auth/client_auth_gateway.h"
#include "update/update_model.h"
#include "state/client_ports.h"

namespace pelk {

class PelkClient;
class Prefs;
class RuntimeConfigModel;

// The interface's view of the client session: starting until the client is made.
class ClientAdapter final : public ClientSession {
 public:
  void attach(PelkClient* client);
  PelkClient* client() const override { return _client; }
  AuthStatus status() const override;
  QString themeMode() const override;

 private:
  PelkClient* _client = nullptr;
};

// Sign-in and registration through the client session.
class ClientGateway final : public ClientAuthGateway {
 public:
  explicit ClientGateway(const ClientAdapter& session) : _session(session) {}

  QCoro::Task<void> login(QString server, QString username, QString password) override;
  QCoro::Task<void> registerAccount(QString server, QString username, QString displayName,
                                    QString password) override;
  QCoro::Task<void> confirm(QString code) override;
  void cancelCode() override;
  std::optional<QString> lastUsername() const override;
  QString server() const override;
  QString defaultServer() const override;
  std::optional<QString> pendingCodeHint() const override;

 private:
  PelkClient& client() const;
  const ClientAdapter& _session;
};

// The client's runtime-configuration model for the window's scope: the built-in values until
// the client is made.
class ClientRuntimeSource final : public RuntimeConfigSource {
 public:
  explicit ClientRuntimeSource(const ClientAdapter& session, QObject* parent = nullptr);
  RuntimeConfig config() const override;
  std::optional<QString> notice() const override;
  void dismissNotice() override;
  QCoro::Task<void> refresh() override;

 private:
  RuntimeConfigModel* model() const;
  const ClientAdapter& _session;
  RuntimeConfigModel* _followed = nullptr;
};

// Versions the server announces reach the update model while it lives.
class UpdateAnnouncements final : public UpdatePort {
 public:
  explicit UpdateAnnouncements(UpdateModel* model) : _model(model) {}
  QCoro::Task<void> onAnnounced(QString version) override;

 private:
  QPointer<UpdateModel> _model;
};

}  // namespace pelk
