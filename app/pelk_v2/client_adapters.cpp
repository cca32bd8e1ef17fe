/*
 * Lets screens and providers exist before the client session does. ClientAdapter holds the client
 * pointer, null until attach(), and the gateway and the runtime source ask it again on each call
 * instead of keeping the client. Until then questions get a default answer, while the sign-in
 * actions fail with a StateError. The change signal sent by attach() is also what makes the
 * runtime source find its model.
 */
#include "pelk_v2/client_adapters.h"

#include "config/config.h"
#include "errors.h"
#include "state/client.h"
#include "state/runtime_config_model.h"

namespace pelk {

// The pointer is set before the signal, since listeners read the client while handling it.
void ClientAdapter::attach(PelkClient* client) {
  _client = client;
  connect(client, &PelkClient::changed, this, &ClientSession::changed);
  emit changed();
}

AuthStatus ClientAdapter::status() const { return _client ? _client->status() : AuthStatus::starting; }

// The system mode and a missing client give the same answer.
QString ClientAdapter::themeMode() const {
  if (!_client) return QStringLiteral("system");
  switch (_client->themeMode()) {
    case ThemeMode::light: return QStringLiteral("light");
    case ThemeMode::dark: return QStringLiteral("dark");
    case ThemeMode::system: break;
  }
  return QStringLiteral("system");
}

// Without a client, client() throws inside the coroutine, so the caller gets the StateError when
// it awaits the task.
QCoro::Task<void> ClientGateway::login(QString server, QString username, QString password) {
  auto task = client().login(std::move(server), std::move(username), std::move(password));
  co_await std::move(task);
}

QCoro::Task<void> ClientGateway::registerAccount(QString server, QString username, QString displayName,
                                                 QString password) {
  auto task = client().registerAccount(std::move(server), std::move(username), std::move(displayName),
                                       std::move(password));
  co_await std::move(task);
}

QCoro::Task<void> ClientGateway::confirm(QString code) {
  auto task = client().confirmLoginCode(std::move(code));
  co_await std::move(task);
}

void ClientGateway::cancelCode() {
  if (_session.client()) _session.client()->cancelPendingCode();
}

std::optional<QString> ClientGateway::lastUsername() const {
  return _session.client() ? _session.client()->prefs().lastUsername() : std::nullopt;
}

// A pending server wins over the client's current one, and the build's default is used when
// neither is there. With a pending "a" and a current "b" the answer is "a".
QString ClientGateway::server() const {
  const PelkClient* c = _session.client();
  if (c && c->pendingServer()) return *c->pendingServer();
  if (c && !c->server().isEmpty()) return c->server();
  return defaultServer();
}

QString ClientGateway::defaultServer() const { return AppConfig::defaultServer(); }

// Nothing is returned both without a client and when no code is awaited.
std::optional<QString> ClientGateway::pendingCodeHint() const {
  const PelkClient* c = _session.client();
  if (!c || !c->pendingCode()) return std::nullopt;
  return c->pendingCode()->emailHint;
}

PelkClient& ClientGateway::client() const {
  if (!_session.client()) throw StateError(QStringLiteral("Нет соединения с сервером"));
  return *_session.client();
}

ClientRuntimeSource::ClientRuntimeSource(const ClientAdapter& session, QObject* parent)
    : RuntimeConfigSource(parent), _session(session) {
  // The session signals every change of the client, not only its arrival. Remembering the followed
  // model keeps this to one connection; otherwise each change would add another and one runtime
  // update would be announced several times.
  connect(&session, &ClientSession::changed, this, [this] {
    RuntimeConfigModel* m = model();
    if (!m || m == _followed) return;
    _followed = m;
    connect(m, &RuntimeConfigModel::changed, this, &RuntimeConfigSource::changed);
    // With the model found, config() moves from the empty configuration to the model's, so
    // listeners must read it again.
    emit changed();
  });
}

RuntimeConfigModel* ClientRuntimeSource::model() const {
  return _session.client() ? &_session.client()->runtime() : nullptr;
}

RuntimeConfig ClientRuntimeSource::config() const { return model() ? model()->config() : RuntimeConfig::empty(); }

std::optional<QString> ClientRuntimeSource::notice() const { return model() ? model()->notice() : std::nullopt; }

void ClientRuntimeSource::dismissNotice() {
  if (model()) model()->dismissNotice();
}

// Completes at once when there is no client yet.
QCoro::Task<void> ClientRuntimeSource::refresh() {
  RuntimeConfigModel* m = model();
  if (!m) co_return;
  auto task = m->refresh();
  co_await std::move(task);
}

// An announcement that comes without an update model is dropped.
QCoro::Task<void> UpdateAnnouncements::onAnnounced(QString version) {
  if (!_model) co_return;
  auto announced = _model->onAnnounced(std::move(version));
  co_await std::move(announced);
}

}  // namespace pelk
