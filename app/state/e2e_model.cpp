/*
 * Runs the end-to-end engine of the signed-in account. An attempt builds it from a server
 * transport, a sealed state store and a copy of the vault, and installs it only after it has
 * started. Callers of start() share one running attempt, while untilReady() waits on a separate
 * completion that the end of an attempt or clear() resolves. clear() moves a run counter on, so an
 * attempt begun earlier cannot install its engine. Work that waits on an engine holds a shared
 * pointer to it, because a reset may drop the model's own at any wait.
 */
#include "state/e2e_model.h"

#include <QUrlQuery>

#include "bytes.h"
#include "config/config.h"
#include "labels.h"
#include "log.h"
#include "prim.h"
#include "spawn.h"
#include "state/client.h"
#include "state/vault_model.h"

namespace pelk {

namespace {
const QString kE2eStarting = QStringLiteral("Шифрование ещё запускается — подождите секунду");
const QString kE2eNoConnection = QStringLiteral("Нет соединения с сервером");
const QString kNoVaultKey = QStringLiteral("Нет ключа сейфа");
}  // namespace

// ---- transport

_ApiTransport::_ApiTransport(PelkClient& client) : _client(&client), _api(client.apiOrNull()) {}

// Compares the Api of the session with the client's current one on every request. The exception is
// raised inside the request coroutine, so the caller meets it when awaiting the task.
Api& _ApiTransport::api() const {
  if (!_client || !_api || _client->apiOrNull() != _api.data()) throw StateError(kE2eNoConnection);
  return *_api;
}

// The engine hands over path and query in one string, the Api takes them apart: "/x?after=5"
// becomes "/x" with after = 5. Without a "?" no query is passed.
QCoro::Task<J> _ApiTransport::get(QString path) {
  Api& api = this->api();
  const qsizetype mark = path.indexOf(QLatin1Char('?'));
  std::optional<QueryMap> query;
  if (mark >= 0) {
    query.emplace();
    for (const auto& [k, v] : QUrlQuery(path.mid(mark + 1)).queryItems(QUrl::FullyDecoded)) query->insert(k, v);
    path = path.left(mark);
  }
  auto request = api.get(path, query);
  co_return co_await std::move(request);
}

QCoro::Task<J> _ApiTransport::post(QString path, Json body) {
  auto request = api().post(path, body);
  co_return co_await std::move(request);
}

QCoro::Task<J> _ApiTransport::put(QString path, Json body) {
  auto request = api().put(path, body);
  co_return co_await std::move(request);
}

// ---- storage

QString _PrefsStorage::prefKey(const QString& server, qint64 userId) {
  return QStringLiteral("e2e.") + Prefs::uriComponent(AppConfig::normalizeServer(server)) + QLatin1Char('|') +
         QString::number(userId);
}

// The user id is part of the HKDF info, so one vault key still gives a different state key for
// each user id.
QByteArray _PrefsStorage::stateKey(const QByteArray& vaultKey, qint64 userId) {
  return Prim::hkdf(vaultKey, QByteArray(labels::kDeviceStateInfo) + QByteArray::number(userId),
                    QByteArray(labels::kDeviceStateSalt));
}

_PrefsStorage::_PrefsStorage(PelkClient& client, QString server, qint64 userId)
    : _prefs(client.prefsPtr()), _server(std::move(server)), _userId(userId) {
  // Without a vault key the object can be made, but save() throws and load() finds nothing it can
  // open.
  if (client.vault().hasKey()) _vaultKey = client.vault().key();
}

// The text is base64 of the nonce followed by the sealed JSON. A state that is damaged or sealed
// with another key is logged and reported as none, the same as no state at all.
QCoro::Task<std::optional<Json>> _PrefsStorage::load() {
  Prefs& prefs = *_prefs;
  // A state saved under the user id alone is taken up once; its key proves whose it is.
  std::optional<QString> text = prefs.text(prefKey(_server, _userId));
  if (!text) text = prefs.deviceState(_userId);
  if (!text) co_return std::nullopt;
  try {
    const QByteArray raw = b64d(*text, QStringLiteral("состояние"));
    // Must come before first(), which may not be asked for more bytes than there are.
    if (raw.size() < Prim::kNonceSize) throw FormatError(QStringLiteral("Повреждённые данные"));
    if (!_vaultKey) throw StateError(kNoVaultKey);
    const QByteArray key = stateKey(*_vaultKey, _userId);
    const QByteArray plain = Prim::aesGcmOpen(key, raw.first(Prim::kNonceSize), raw.mid(Prim::kNonceSize));
    co_return J::decode(plain).map();
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("состояние шифрования устройства не открылось"), errorText(e));
    co_return std::nullopt;
  }
}

QCoro::Task<void> _PrefsStorage::save(Json state) {
  if (!_vaultKey) throw StateError(kNoVaultKey);
  // AES-GCM must not see the same nonce twice under one key, so each save draws a new one and
  // stores it in front of the sealed bytes.
  const QByteArray nonce = randomBytes(Prim::kNonceSize);
  const QByteArray sealed =
      Prim::aesGcmSeal(stateKey(*_vaultKey, _userId), nonce, QByteArray::fromStdString(state.dump()));
  // Written only under the key with the server. load() looks there first, so after one save the
  // entry under the user id alone is no longer read.
  auto write = _prefs->setText(prefKey(_server, _userId), b64e(nonce + sealed));
  co_await std::move(write);
}

// ---- model

QCoro::Task<void> E2eModel::start() {
  // A call during a running attempt joins it and gets the same result or exception.
  if (!_running) _running = SharedResult<void>::start(attempt());
  auto op = _running;
  try {
    co_await op->wait();
  } catch (...) {
    // After clear() a newer start may have put its own attempt here; only the one waited for is
    // removed.
    if (_running == op) _running.reset();
    throw;
  }
  if (_running == op) _running.reset();
}

namespace {
// A detached engine job keeps its engine alive until it ends, even after a reset drops it.
QCoro::Task<void> holding(std::shared_ptr<E2eEngine> engine, QCoro::Task<void> job) {
  co_await std::move(job);
}

void spawnHeld(const std::shared_ptr<E2eEngine>& engine, QCoro::Task<void> job, const QString& what) {
  spawn(holding(engine, std::move(job)), what);
}
}  // namespace

QCoro::Task<void> E2eModel::attempt() {
  _failed = false;
  // Compared after the wait below: a different number means clear() ran in between.
  const quint64 run = _run;
  const qint64 userId = _client.ownId();
  auto transport = std::make_shared<_ApiTransport>(_client);
  auto storage = std::make_shared<_PrefsStorage>(_client, _client.server(), userId);
  const AccountVault vault = _client.vault().account();
  // The engine can call back, and its start can return, after the model is gone, so members are
  // touched only once this is known to be set.
  QPointer<E2eModel> self(this);
  auto engine = std::make_shared<E2eEngine>(
      userId, [self](qint64, bool) { if (self) emit self->changed(); }, storage, transport, vault);
  try {
    co_await engine->start();
  } catch (...) {
    // A reset or the model's end during the start leaves nothing to report here.
    if (!self || run != self->_run) throw;
    _failed = true;
    // The member is emptied before the waiters are completed, so one that calls untilReady() again
    // on waking gets a new completion, not the finished one.
    if (_waiters) std::exchange(_waiters, nullptr)->complete(std::current_exception());
    throw;
  }
  // An engine started for an account that was left since must not come back.
  if (!self || run != _run) throw StateError(QStringLiteral("сброс"));
  _engine = engine;
  _engineVault = vault;
  spawnHeld(engine, engine->flushHistory(), QStringLiteral("история"));
  // A weak pointer, so the timer does not keep a dropped engine alive. The interval is 21600 *
  // 1000 ms, six hours.
  std::weak_ptr<E2eEngine> weak = engine;
  _maintenance.startRepeating(kMaintainMs, [weak] {
    if (auto e = weak.lock()) {
      spawnHeld(e, e->maintain(), QStringLiteral("ключи устройства"));
      spawnHeld(e, e->flushHistory(), QStringLiteral("история"));
    }
  });
  emit changed();
  if (_waiters) std::exchange(_waiters, nullptr)->complete();
}

// Does not start anything: with no attempt made yet it waits for one. After a failed attempt it
// throws at once, until the next attempt resets the flag.
QCoro::Task<void> E2eModel::untilReady() {
  if (ready()) co_return;
  if (_failed) throw StateError(QStringLiteral("шифрование не запустилось"));
  if (!_waiters) _waiters = Completion::make();
  auto waiters = _waiters;
  co_await waiters->wait();
}

void E2eModel::clear() {
  // A running attempt is not cancelled. It notices the new number after its wait and ends with an
  // exception.
  ++_run;
  _maintenance.stop();
  _engine.reset();
  _running.reset();
  _failed = false;
  if (_waiters) {
    // Waiters get an error instead of hanging on an engine that will not come.
    std::exchange(_waiters, nullptr)->complete(std::make_exception_ptr(StateError(QStringLiteral("сброс"))));
  }
  emit changed();
}

QCoro::Task<void> E2eModel::onVaultChanged() {
  if (!_engine || !_client.vault().isOpen()) co_return;
  const AccountVault& vault = _client.vault().account();
  // Only the identity and the history part matter to the running engine. If both are equal byte
  // for byte it stays, which avoids a needless restart.
  const bool sameIdentity =
      bytesEqual(_engineVault.identity().publicIdentity().bytes(), vault.identity().publicIdentity().bytes());
  if (sameIdentity && bytesEqual(_engineVault.history(), vault.history())) co_return;
  clear();
  co_await start();
}

void E2eModel::resume() {
  if (_engine) spawnHeld(_engine, _engine->flushHistory(), QStringLiteral("история"));
}

QCoro::Task<void> E2eModel::flushHistory() {
  if (auto engine = _engine) co_await engine->flushHistory();
}

QCoro::Task<void> E2eModel::noteProfile(UserPublic user) {
  if (auto engine = _engine) co_await engine->noteProfile(user);
}

void E2eModel::forgetDevices(qint64 chatId) {
  if (_engine) _engine->forgetDevices(chatId);
}

QCoro::Task<void> E2eModel::acknowledgeIdentity(qint64 userId) {
  if (auto engine = _engine) co_await engine->acknowledgeIdentity(userId);
  emit changed();
}

bool E2eModel::isVerified(const UserPublic& user) const {
  return _engine && _engine->isVerified(user.id, user.identity);
}

QCoro::Task<void> E2eModel::setVerified(UserPublic user, bool on) {
  // Nothing to verify without an identity. A missing engine throws here, unlike in the calls
  // above, so the caller learns that the mark was not stored.
  if (!user.identity) co_return;
  auto engine = _engine;
  if (!engine) throw ApiError(503, QStringLiteral("server_error"), kE2eStarting);
  co_await engine->setVerified(user.id, *user.identity, on);
  emit changed();
}

}  // namespace pelk
