/*
 * Holds the signed-in account: it signs in, keeps the HTTP client and the realtime channel, loads
 * the data and hands server frames to the models. Sign-in by password, restoring a session and
 * switching accounts all end in the same steps: key and profile set, status announced, channel
 * started, data loaded. Account operations raise _accountBusy so that a forced logout does not cut
 * into them, and _resetLocal() raises _generation so that work begun for the former account can
 * tell it is outdated. Leaving an account runs in a strict order: farewell steps, channel, stored
 * session, local state.
 */
#include "state/client.h"

#include <QFileInfo>

#include "bytes.h"
#include "platform/pref_store.h"
#include "config/config.h"
#include "log.h"
#include "awaitables.h"
#include "spawn.h"
#include "state/e2e_model.h"
#include "state/runtime_config_model.h"
#include "state/users_model.h"
#include "state/vault_model.h"

namespace pelk {

namespace {

const QString kNoConnection = QStringLiteral("Нет соединения с сервером");
const QString kStarting = QStringLiteral("Шифрование ещё запускается — подождите секунду");

QCoro::Task<void> nothingToDo() { co_return; }

// Decrements the account-operation counter on every way out.
struct BusyGuard {
  int& count;
  // Guards nest and add up: a _logout() that goes on to switchAccount() holds two, which is why
  // firstLoad() is told how many belong to its caller.
  explicit BusyGuard(int& c) : count(c) { ++count; }
  ~BusyGuard() { --count; }
};

ApiError badResponse() {
  return ApiError(0, QStringLiteral("bad_response"), QStringLiteral("Сервер прислал непонятный ответ"));
}

// The server's password-derivation parameters: only the kind registration uses, with a
// count that neither makes the password cheap to guess nor hangs the program.
void checkKdf(const PreloginDto& p) {
  if (p.kdf != QLatin1String(PelkClient::kKdfName) || p.iterations < PelkClient::kMinIterations ||
      p.iterations > PelkClient::kMaxIterations || p.salt.size() < PelkClient::kMinSaltBytes) {
    throw ApiError(0, QStringLiteral("bad_response"),
                   QStringLiteral("Сервер предложил небезопасные параметры входа — вход отменён"));
  }
}

// Both sides are normalized, so two spellings of one address compare as equal.
bool sameServer(const QString& a, const QString& b) {
  return AppConfig::normalizeServer(a) == AppConfig::normalizeServer(b);
}

// Waits for a step that must not hold up its caller: the result is dropped, and so is an exception
// derived from std::exception.
template <typename T>
QCoro::Task<void> swallow(QCoro::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
  }
}

}  // namespace

// _sessions, _accounts and _cookies are built from *_secure and *_prefs, so those two must be
// declared ahead of them in the class: members are initialized in the order of declaration, not of
// this list.
PelkClient::PelkClient(std::shared_ptr<Prefs> prefs, DevCa devCa, std::shared_ptr<SecureStorage> secure,
                       QObject* parent)
    : QObject(parent),
      _prefs(std::move(prefs)),
      _devCa(std::move(devCa)),
      _secure(std::move(secure)),
      _sessions(*_secure),
      _accounts(*_secure, *_prefs),
      _cookies(*_secure) {
  _server = AppConfig::initialServer(_prefs->server());
  _users = std::make_unique<UsersModel>(*this);
  _vault = std::make_unique<VaultModel>(*this);
  _e2e = std::make_unique<E2eModel>(*this);
  _runtime = std::make_unique<RuntimeConfigModel>(_prefs, _devCa);
}

// The alive flag falls first, so a frame still queued in the message chain finds it down and does
// nothing. The channel is disposed before the encryption model is cleared.
PelkClient::~PelkClient() {
  *_alive = false;
  // Going away is no change to announce: what still listens would reach a client half torn down.
  blockSignals(true);
  _e2e->blockSignals(true);
  _catchUp.stop();
  QObject::disconnect(_frameSub);
  QObject::disconnect(_stateSub);
  QObject::disconnect(_unauthorizedSub);
  if (_realtime) _realtime->dispose();
  _e2e->clear();
}

// Returns without waiting for restore(), so the caller gets a client whose session may still be
// loading and learns the outcome through its notifications.
QCoro::Task<std::unique_ptr<PelkClient>> PelkClient::start() {
  auto prefs = co_await Prefs::open();
  const DevCa devCa = co_await AppConfig::loadDevCa();
  // Secrets are kept per profile, in the folder of its preferences; only the default profile
  // (no chosen folder) takes over what was kept before profiles had ids.
  const bool chosenProfile = !qEnvironmentVariableIsEmpty("PELK_PROFILE_DIR");
  std::shared_ptr<SecureStorage> secure = std::make_shared<ProfileSecureStorage>(
      createSecureStorage(), QFileInfo(PrefStore::defaultPath()).path(), !chosenProfile);
  auto client = std::make_unique<PelkClient>(prefs, devCa, secure);
  spawn(client->restore(), QStringLiteral("восстановление сеанса"));
  co_return client;
}

DeviceInfo PelkClient::device() {
#ifdef Q_OS_WIN
  return DeviceInfo{QStringLiteral("Windows"), QStringLiteral("windows")};
#else
  return DeviceInfo{QStringLiteral("Linux"), QStringLiteral("linux")};
#endif
}

// Throws until _useServer() has run once, so callers need no null check.
Api& PelkClient::api() const {
  if (!_api) throw StateError(kNoConnection);
  return *_api;
}

ThemeMode PelkClient::themeMode() const {
  const QString mode = _prefs->themeMode();
  if (mode == QLatin1String("light")) return ThemeMode::light;
  if (mode == QLatin1String("dark")) return ThemeMode::dark;
  return ThemeMode::system;
}

void PelkClient::setThemeMode(ThemeMode mode) {
  const QString text = mode == ThemeMode::light  ? QStringLiteral("light")
                       : mode == ThemeMode::dark ? QStringLiteral("dark")
                                                 : QStringLiteral("system");
  spawn(_prefs->setThemeMode(text), QStringLiteral("настройки"));
  notify();
}

// Stands in for the profile until the server sends the real one. The session knows only the id and
// user name, so the name doubles as the display name.
MeDto PelkClient::provisional(const SavedSession& session) const {
  MeDto me;
  me.user.id = session.userId;
  me.user.username = session.username;
  me.user.displayName = session.username;
  return me;
}

void PelkClient::setMe(std::optional<MeDto> me) {
  _me = std::move(me);
  notify();
}

// ---- sign-in

void PelkClient::_useServer(const QString& server, std::optional<QString> token) {
  _runtime->useServer(server);
  // Disconnected before the client is replaced, so that a late refusal of the former token cannot
  // sign out the new session.
  QObject::disconnect(_unauthorizedSub);
  if (_api) {
    _api->close();
    // Requests in flight still hold the old client; it goes with this object.
    _api.release()->setParent(this);
  }
  _api = std::make_unique<Api>(QUrl(server), _devCa);
  _api->setToken(std::move(token));
  _unauthorizedSub = connect(_api.get(), &Api::unauthorized, this, [this] { forcedLogout(); });
}

// Ignored while an account operation runs, since that operation settles the sign-in state itself.
// Otherwise the session ends here without a request to the server, and the account stays in the
// saved list.
void PelkClient::forcedLogout() {
  if (_accountBusy == 0) spawn(_logout(false), QStringLiteral("выход"));
}

QCoro::Task<void> PelkClient::restore() {
  const auto saved = co_await _sessions.load();
  if (!saved) {
    _status = AuthStatus::loggedOut;
    notify();
    co_return;
  }
  co_await _accounts.upsert(*saved);
  co_await _accounts.rememberServer(saved->server);
  _server = saved->server;
  _useServer(_server, saved->token);
  // Key and profile are in place before loggedIn is announced, because listeners may read them at
  // once. The load comes last, so the home shows without waiting for the network.
  _vault->setKey(saved->vaultKey);
  _me = provisional(*saved);
  _status = AuthStatus::loggedIn;
  notify();
  _startRealtime(saved->token);
  co_await firstLoad(saved->server, saved->userId, 0);
}

// ownBusy is the number of busy guards the caller holds itself: 0 from restore(), 1 from
// switchAccount().
QCoro::Task<void> PelkClient::firstLoad(QString server, qint64 userId, int ownBusy) {
  bool unauthorized = false;
  try {
    co_await _loadAll();
  } catch (const ApiError& e) {
    if (e.status() == 401) {
      unauthorized = true;
    } else {
      // Kept as text for the view; it also makes _needsHttpRefresh() ask for another try while the
      // channel is online.
      _loadError = e.message();
      notify();
    }
  }
  if (unauthorized) {
    // The saved token no longer works: forget the account as well. A forced logout that
    // already runs finishes the local part.
    co_await _accounts.remove(server, userId);
    // A counter above ownBusy means another operation is under way. From switchAccount() a count
    // of 1 goes on to sign out, while 2 leaves the matter to the other one.
    if (_accountBusy <= ownBusy) co_await _logout(false);
  }
}

// Returns nothing when the sign-in is complete, or the pending code when the server wants one;
// then confirmLoginCode() must follow. An error is thrown before _finish() changes the status.
QCoro::Task<std::optional<PendingCode>> PelkClient::login(QString server, QString username, QString password) {
  server = AppConfig::normalizeServer(server);
  _useServer(server, std::nullopt);
  _server = server;
  Api& api = this->api();
  username = Rules::normalizeUsername(username);
  QueryMap query;
  query.insert(QStringLiteral("username"), username);
  const PreloginDto params = PreloginDto::fromJson(co_await api.get(QStringLiteral("/api/auth/prelogin"), query));
  // Must stand before the derivation, because the server chooses these numbers and the password is
  // processed with them.
  checkKdf(params);
  const LoginKeys keys = co_await LoginKeys::derive(password, params.salt, int(params.iterations));
  const std::optional<QString> cookie = co_await _cookies.find(server, username);
  // The auth key derived from the password is sent, not the password. The vault key from the same
  // derivation is not part of the request.
  const Json request = LoginRequest{username, keys.authKey, device(), cookie}.toJson();
  const AuthResult result = AuthResult::fromJson(co_await api.post(QStringLiteral("/api/auth/login"), request));
  if (!result.codeRequired) {
    co_await _finish(server, result, keys);
    co_return std::nullopt;
  }
  if (!result.challengeId) throw badResponse();
  // The keys are kept along with the challenge, since _finish() needs the vault key once the code
  // is accepted.
  _pendingCode = PendingCode{server, *result.challengeId, result.emailHint.value_or(QString()), keys};
  notify();
  const PendingCode copy = *_pendingCode;  // a member named in co_return would be moved from
  co_return copy;
}

QCoro::Task<void> PelkClient::confirmLoginCode(QString code) {
  if (!_pendingCode) co_return;
  // Copied, because cancelPendingCode() may empty the member while the request is under way.
  const PendingCode pending = *_pendingCode;
  const Json body = CodeRequest{pending.challengeId, code}.toJson();
  const J answer = co_await api().post(QStringLiteral("/api/auth/login/confirm"), body);
  const AuthResult result = AuthResult::fromJson(answer);
  // Reset only after a readable answer: a mistyped code makes the request throw, and the same
  // challenge stays for another try.
  _pendingCode.reset();
  co_await _finish(pending.server, result, pending.keys);
}

void PelkClient::cancelPendingCode() {
  _pendingCode.reset();
  notify();
}

QCoro::Task<void> PelkClient::registerAccount(QString server, QString username, QString displayName,
                                              QString password) {
  server = AppConfig::normalizeServer(server);
  _useServer(server, std::nullopt);
  _server = server;
  Api& api = this->api();
  // The salt is made here and sent with the request, so that a later login gets the same
  // parameters back and derives the same keys.
  const QByteArray salt = randomBytes(kMinSaltBytes);
  const LoginKeys keys = co_await LoginKeys::derive(password, salt, int(kRegisterIterations));
  const AccountVault vault = AccountVault::generate();
  RegisterRequest request;
  request.username = Rules::normalizeUsername(username);
  request.displayName = displayName.trimmed();
  request.kdfSalt = salt;
  request.kdfIterations = kRegisterIterations;
  request.authKey = keys.authKey;
  // The vault is sealed with a key derived from the password before it goes out, and of the
  // identity only the public part is sent.
  request.vault = vault.seal(keys.vaultKey);
  request.identity = vault.identity().publicIdentity().bytes();
  request.device = device();
  const Json body = request.toJson();
  const J answer = co_await api.post(QStringLiteral("/api/auth/register"), body);
  co_await _finish(server, AuthResult::fromJson(answer), keys);
}

// The common end of login, code confirmation and registration. The session is stored before the
// status changes, so if saving throws, the client does not show itself as signed in.
QCoro::Task<void> PelkClient::_finish(QString server, AuthResult result, LoginKeys keys) {
  // A token without a profile, or a profile without a token, is no use: the session needs both.
  if (!result.token || !result.me) throw badResponse();
  const QString token = *result.token;
  const MeDto me = *result.me;
  api().setToken(token);
  const SavedSession session{server, token, me.user.id, me.user.username, keys.vaultKey};
  co_await _sessions.save(session);
  co_await _accounts.upsert(session);
  // A device cookie is kept under its server and user, and login() looks it up by server and name
  // and sends it along.
  if (result.deviceCookie) co_await _cookies.keep(server, me.user.id, me.user.username, *result.deviceCookie);
  co_await _accounts.rememberServer(server);
  _pendingServer.reset();
  spawn(_prefs->setServer(server), QStringLiteral("настройки"));
  spawn(_prefs->setLastUsername(me.user.username), QStringLiteral("настройки"));
  _server = server;
  _me = me;
  _vault->setKey(keys.vaultKey);
  _status = AuthStatus::loggedIn;
  notify();
  _startRealtime(token);
  co_await _loadAll();
}

QCoro::Task<void> PelkClient::rememberServer(QString server) {
  server = AppConfig::normalizeServer(server);
  co_await _accounts.rememberServer(server);
  spawn(_prefs->setServer(server), QStringLiteral("настройки"));
  // While signed in to another server the choice waits in _pendingServer: _server still names the
  // server of the present account, and _logout() uses it to remove the right entry. addAccount()
  // takes the choice over.
  if (_status == AuthStatus::loggedIn && AppConfig::normalizeServer(_server) != server) {
    _pendingServer = server;
  } else {
    _server = server;
    _pendingServer.reset();
  }
  notify();
}

QCoro::Task<void> PelkClient::updateProfile(QString displayName, QString bio) {
  Json body = Json::object();
  body["displayName"] = ss(displayName);
  body["bio"] = ss(bio);
  const J answer = co_await api().patch(QStringLiteral("/api/me"), body);
  _me = MeDto::fromJson(answer);
  notify();
}

QCoro::Task<void> PelkClient::setPictures(Json pictures) {
  const qint64 own = ownId();
  Api* api = &this->api();
  const QPointer<Api> guard(api);
  const MeDto me = MeDto::fromJson(co_await api->patch(QStringLiteral("/api/me"), pictures));
  // The answer counts only for the same account and the same HTTP client. The guard covers a
  // client that was destroyed and whose address was reused, which comparing pointers alone would
  // miss.
  if (ownId() != own || !guard || _api.get() != api) co_return;
  _me = me;
  _users->onUser(me.user);
  notify();
}

QCoro::Task<void> PelkClient::setProfileStyle(std::optional<Json> style) {
  Json body = Json::object();
  // An empty style is sent as an explicit null, so the field is present in the request and not
  // left out.
  body["style"] = style ? *style : Json();
  const J answer = co_await api().patch(QStringLiteral("/api/me"), body);
  _me = MeDto::fromJson(answer);
  _users->onUser(_me->user);
  notify();
}

// ---- realtime

void PelkClient::_startRealtime(const QString& token) {
  _catchUp.stop();
  QObject::disconnect(_frameSub);
  QObject::disconnect(_stateSub);
  if (_realtime) {
    _realtime->dispose();
    // The former channel is shut down but not deleted, since sendSignal() may still be waiting
    // inside it.
    _realtime.release()->setParent(this);
  }
  auto channel = std::make_unique<Realtime>(token, _devCa, api().wsUri());
  channel->setUnauthorizedCallback([this] { forcedLogout(); });
  _realtime = std::move(channel);
  _firstHello = true;
  QPointer<Realtime> current(_realtime.get());
  _frameSub = connect(_realtime.get(), &Realtime::frame, this, [this, current](const J& frame) {
    // Frames of a former channel are dropped, or they would reach the models of another session.
    if (current != _realtime.get()) return;
    const QString t = frame.strOrNull("t").value_or(QString());
    // Read before the flag is cleared on the next line, so that the hello frame itself still
    // counts as the first.
    const bool first = _firstHello;
    if (t == QLatin1String("hello")) _firstHello = false;
    // These four kinds wait for each other, because opening a message takes time and an edit or
    // reaction must not get ahead of it. Other frames are handled at once.
    const bool ordered = t == QLatin1String("message") || t == QLatin1String("message_edit") ||
                         t == QLatin1String("message_delete") || t == QLatin1String("reaction");
    // A job queued behind a slow one may start after this client is gone.
    auto alive = _alive;
    auto inTurn = [this, alive, frame, current] { return *alive ? _onFrame(frame, false, current) : nothingToDo(); };
    spawn(ordered ? _messageChain.run(inTurn) : _onFrame(frame, first, current), QStringLiteral("кадр ") + t);
  });
  _stateSub = connect(_realtime.get(), &Realtime::stateChanged, this, [this, current](RealtimeState state) {
    if (current != _realtime.get()) return;
    if (state == RealtimeState::online) _catchUp.stop();
    // Called on each change of state: while the channel is not online, chats are kept up to date
    // over HTTP.
    _scheduleHttpRefresh(current);
    if (state == RealtimeState::online && _media) _media->connectionReturned();
    notify();
  });
  _realtime->start();
}

QCoro::Task<void> PelkClient::_stopRealtime() {
  _catchUp.stop();
  _httpSynced = false;
  QObject::disconnect(_frameSub);
  QObject::disconnect(_stateSub);
  if (_realtime) {
    _realtime->dispose();
    _realtime.release()->setParent(this);
  }
  co_return;
}

// Routes a frame by its "t" field; a kind with no branch here is ignored. Models that are optional
// are tested first, so a frame for one that is not set has no effect.
QCoro::Task<void> PelkClient::_onFrame(J frame, bool firstHello, QPointer<Realtime> channel) {
  const QString t = frame.strOrNull("t").value_or(QString());
  if (t == QLatin1String("hello")) {
    if (auto me = frame.objOrNull("me")) _me = MeDto::fromJson(*me);
    // The offset is local time minus server time: 5000 here and 4200 there give 800.
    if (auto now = frame.intOrNull("now")) _clockOffsetMs = Clock::current().nowMs() - *now;
    notify();
    // The refresh is left out only when this is the channel's first hello, encryption and chats
    // are ready and _httpSynced is not set. A later hello means a reconnection, where messages may
    // have been missed, so it resumes encryption and refreshes.
    const bool skip = _e2e->ready() && chatsLoaded() && firstHello && !_httpSynced;
    if (!firstHello) _e2e->resume();
    if (!skip) co_await _refreshConnection(channel);
  } else if (t == QLatin1String("message") || t == QLatin1String("message_edit")) {
    if (_chats) co_await _chats->onMessage(MessageDto::fromJson(frame.obj("m")), t == QLatin1String("message_edit"));
  } else if (t == QLatin1String("message_delete")) {
    if (_chats) _chats->onDelete(frame.integer("chatId"), frame.integer("id"));
  } else if (t == QLatin1String("media_deleted")) {
    if (_media) co_await _media->forget(frame.str("id"));
  } else if (t == QLatin1String("read")) {
    if (_chats) _chats->onRead(frame.integer("chatId"), frame.integer("userId"), frame.integer("upTo"));
  } else if (t == QLatin1String("typing")) {
    if (_chats) {
      _chats->onTyping(frame.integer("chatId"), frame.integer("userId"),
                       frame.strOrNull("kind").value_or(QStringLiteral("text")));
    }
  } else if (t == QLatin1String("presence")) {
    _users->onPresence(frame.integer("userId"), frame.boolean("online"), frame.intOrNull("lastSeenAt"));
  } else if (t == QLatin1String("chat")) {
    if (_chats) _chats->onChat(ChatDto::fromJson(frame.obj("chat")));
  } else if (t == QLatin1String("chat_gone")) {
    if (_groups) co_await _groups->onGone(frame.integer("chatId"));
  } else if (t == QLatin1String("reaction")) {
    if (_chats) {
      std::optional<ReactionDto> reaction;
      if (auto r = frame.objOrNull("reaction")) reaction = ReactionDto::fromJson(*r);
      co_await _chats->onReaction(frame.integer("chatId"), frame.integer("messageId"), frame.integer("userId"),
                                  reaction);
    }
  } else if (t == QLatin1String("signal")) {
    const qint64 chat = frame.integer("chatId");
    const qint64 from = frame.integer("from");
    const qint64 device = frame.integer("fromDevice");
    const QByteArray payload = frame.bytes("payload");
    // Signals have a chain of their own: they keep their order among themselves without waiting
    // for messages.
    spawn(_signalChain.run([this, chat, from, device, payload] { return _openSignal(chat, from, device, payload); }),
          QStringLiteral("сигнал"));
  } else if (t == QLatin1String("vault")) {
    // The vault is loaded before the encryption model is told, so that it works with the new
    // content.
    co_await _vault->load();
    co_await _e2e->onVaultChanged();
  } else if (t == QLatin1String("release")) {
    if (_updates) co_await _updates->onAnnounced(frame.strOrNull("version").value_or(QString()));
  } else if (t == QLatin1String("runtime_config")) {
    _runtime->onAnnounced(frame.intOrNull("revision").value_or(0));
  } else if (t == QLatin1String("user_blob")) {
    const QString name = frame.str("name");
    if (name == QLatin1String("stickers") && _stickers) co_await _stickers->load();
    if (name == QLatin1String("chats") && _folders) co_await _folders->load();
  } else if (t == QLatin1String("user")) {
    const UserPublic user = UserPublic::fromJson(frame.obj("user"));
    if (_me && user.id == _me->user.id) {
      // Only the public part is replaced; the private fields of the own profile stay as they are.
      MeDto me = *_me;
      me.user = user;
      _me = me;
      notify();
    }
    _users->onUser(user);
    co_await _e2e->noteProfile(user);
  }
}

// A signal that comes before encryption is ready is dropped, not queued. One that does not open or
// decode is logged and goes no further.
QCoro::Task<void> PelkClient::_openSignal(qint64 chatId, qint64 from, qint64 device, QByteArray payload) {
  if (!_e2e->ready()) co_return;
  auto engine = _e2e->enginePtr();
  if (!engine) throw ApiError(503, QStringLiteral("server_error"), kStarting);
  // The engine outlives this client: it may be gone when the signal is open.
  QPointer<PelkClient> self(this);
  const auto plain = co_await engine->openSignal(from, device, payload);
  if (!self) co_return;
  if (!plain) {
    debugLog(QStringLiteral("сигнал"),
             QStringLiteral("сигнал от %1/%2 не открылся").arg(from).arg(device));
    co_return;
  }
  PeerSignal signal;
  try {
    signal.payload = PeerSignal::decode(*plain, chatId);
  } catch (const FormatError& e) {
    debugLog(QStringLiteral("сигнал"), e.message());
    co_return;
  }
  // Set from the frame after decoding, so receivers get the chat, peer and device the server
  // named.
  signal.chat = chatId;
  signal.peer = from;
  signal.device = device;
  emit signalReceived(signal);
}

// Returns false when there was no device to seal the signal for, true when it was handed to the
// channel, and throws when there is no connection.
QCoro::Task<bool> PelkClient::sendSignal(qint64 chatId, qint64 to, Json payload, std::optional<qint64> device,
                                         std::optional<QString> hint) {
  auto engine = _e2e->enginePtr();
  if (!engine) throw ApiError(503, QStringLiteral("server_error"), kStarting);
  const QByteArray plain = PeerSignal::encode(payload, chatId);
  const auto sealed = co_await engine->sealSignal(chatId, to, device, plain);
  if (sealed.empty()) co_return false;
  if (!_realtime) throw ApiError(0, QStringLiteral("network"), QStringLiteral("Нет связи с сервером"));
  // Guarded, since the client may replace its channel during the wait.
  QPointer<Realtime> channel(_realtime.get());
  bool sent = true;
  try {
    const Json frame = Frame::signalSendFrame(chatId, to, sealed, hint);
    co_await channel->sendWhenOnline(frame);
  } catch (const std::exception&) {
    sent = false;
  }
  if (!sent) throw ApiError(0, QStringLiteral("network"), QStringLiteral("Нет связи с сервером — попробуйте ещё раз"));
  co_return true;
}

// ---- loading and catch-up

QCoro::Task<void> PelkClient::_loadAll() {
  // Callers that come while a load is running share it and get the same result or the same error.
  if (!_loadTask) _loadTask = SharedResult<void>::start(_load());
  auto op = _loadTask;
  std::exception_ptr error;
  try {
    co_await op->wait();
  } catch (...) {
    error = std::current_exception();
  }
  // Reset only if it is still this load: during the wait _resetLocal() may have taken it out and a
  // new one may have begun.
  if (_loadTask == op) _loadTask.reset();
  if (error) std::rethrow_exception(error);
}

// The last test covers a channel that was deleted meanwhile: its guard reads null, and if no
// channel exists now either, the two nulls would compare as equal.
bool PelkClient::stale(qint64 g, const QPointer<Realtime>& c, bool hadChannel) const {
  return _generation != g || _realtime.get() != c.data() || (hadChannel && !c);
}

// Loads in the order of need: profile and vault together, then encryption, then chats, then the
// rest. After the waits it checks that account and channel are still the ones it began with and
// otherwise stops without touching the models.
QCoro::Task<void> PelkClient::_load() {
  const qint64 g = _generation;
  const QPointer<Realtime> c(_realtime.get());
  const bool had = bool(c);
  Api& api = this->api();

  // The lambda captures nothing and takes its values as parameters: a coroutine copies parameters
  // into its frame, whereas captures would vanish with the temporary lambda at its first wait.
  auto profile = SharedResult<void>::start([](PelkClient* self, Api* api, qint64 g, QPointer<Realtime> c,
                                          bool had) -> QCoro::Task<void> {
    const J answer = co_await api->get(QStringLiteral("/api/me"));
    if (self->stale(g, c, had)) co_return;
    self->_me = MeDto::fromJson(answer);
    self->_users->onUser(self->_me->user);
    self->notify();
  }(this, &api, g, c, had));
  std::shared_ptr<SharedResult<void>> vault;
  if (!_e2e->ready()) {
    // The vault load starts at once, but gets a way to wait for the profile at the point where it
    // needs it.
    vault = SharedResult<void>::start(_vault->load([profile] { return profile->wait(); }));
  }
  co_await profile->wait();
  if (vault) co_await vault->wait();

  if (stale(g, c, had)) co_return;
  if (!_e2e->ready()) co_await _e2e->start();
  if (stale(g, c, had)) co_return;
  if (_chats) co_await _chats->load();
  if (stale(g, c, had)) co_return;
  if (_stickers) spawn(_stickers->load(), QStringLiteral("стикеры"));
  if (_folders) spawn(_folders->load(), QStringLiteral("папки"));
  if (_groups && _chats) {
    for (const ChatDto& chat : _chats->chatList()) _groups->onChat(chat);
  }
  if (stale(g, c, had)) co_return;
  // The error is cleared only here, once the whole load has succeeded.
  _loadError.reset();
  _httpSynced = true;
  notify();
}

// True for the present channel when it is not online, or when it is online but the last load
// failed.
bool PelkClient::_needsHttpRefresh(Realtime* channel) const {
  return channel && channel == _realtime.get() && (channel->state() != RealtimeState::online || _loadError);
}

void PelkClient::_scheduleHttpRefresh(QPointer<Realtime> channel) {
  // One timer or one refresh at a time. As _refreshConnection() calls this again at its end, the
  // refreshes repeat every kCatchUpMs until they are no longer needed.
  if (!_needsHttpRefresh(channel) || _catchUp.active() || _refreshTask) return;
  _catchUp.start(kCatchUpMs, [this, channel] {
    // Asked again when the timer fires, because the channel may have come online or been replaced.
    if (_needsHttpRefresh(channel)) spawn(_refreshConnection(channel), QStringLiteral("обновление чатов"));
  });
}

QCoro::Task<void> PelkClient::_refreshConnection(QPointer<Realtime> channel) {
  if (!_refreshTask) _refreshTask = SharedResult<void>::start(_refresh(channel));
  auto op = _refreshTask;
  co_await op->wait();
  if (_refreshTask == op) _refreshTask.reset();
  _scheduleHttpRefresh(channel);
}

QCoro::Task<void> PelkClient::_refresh(QPointer<Realtime> channel) {
  auto current = [this, channel] { return channel && channel == _realtime.get(); };
  std::optional<ApiError> apiError;
  std::optional<QString> otherError;
  try {
    // With everything loaded, only the missed messages are fetched; otherwise the full load is
    // tried again.
    if (_e2e->ready() && chatsLoaded()) {
      if (_chats) co_await _chats->catchUp();
    } else {
      co_await _loadAll();
    }
  } catch (const ApiError& e) {
    apiError = e;
  } catch (const std::exception& e) {
    otherError = errorText(e);
  }
  if (!apiError && !otherError) {
    if (current()) {
      _httpSynced = true;
      notify();
    }
    co_return;
  }
  if (!current()) co_return;
  // Before the chats first open the user sees the error; later the old content stays on screen and
  // the refresh quietly tries again.
  const bool early = !_e2e->ready() || !chatsLoaded();
  if (apiError) {
    // The running account operation deals with its own failures, so a 401 here must not start a
    // second sign-out.
    if (_accountBusy > 0) co_return;
    if (apiError->status() == 401) {
      forcedLogout();
      co_return;
    }
    _httpSynced = false;
    if (early) _loadError = apiError->message();
  } else {
    debugLog(QStringLiteral("обновление чатов"), *otherError);
    _httpSynced = false;
    if (early) _loadError = QStringLiteral("Не удалось открыть чаты. Повторяем подключение…");
  }
  notify();
}

// ---- accounts

QCoro::Task<void> PelkClient::_resetLocal() {
  auto load = std::exchange(_loadTask, nullptr);
  auto refresh = std::exchange(_refreshTask, nullptr);
  // Raised before the waits, so that the load and refresh already running find themselves outdated
  // and stop. They are waited for before anything is cleared, or they could fill the emptied
  // models again.
  ++_generation;
  if (load) co_await swallow(load->wait());
  if (refresh) co_await swallow(refresh->wait());
  _pendingServer.reset();
  _pendingCode.reset();
  _loadError.reset();
  _clockOffsetMs = 0;
  if (_api) _api->setToken(std::nullopt);
  _me.reset();
  _e2e->clear();
  _vault->clear();
  if (_stickers) _stickers->clear();
  if (_folders) _folders->clear();
  if (_chats) _chats->clear();
  if (_groups) _groups->clear();
  _users->clear();
  if (_media) _media->clear();
}

// Has to come before the channel stops and the token is dropped, since its steps may still need
// both. The waits for onLeave and for the history have time limits, and std::exception failures
// are ignored, so a dead connection does not block leaving.
QCoro::Task<void> PelkClient::leaveAccount(bool flush) {
  if (onReset) co_await swallow(onReset());
  if (onLeave) co_await swallow(withTimeout(onLeave(), kLeaveWaitMs));
  if (flush) {
    try {
      co_await withTimeout(_e2e->flushHistory(), kFlushWaitMs);
    } catch (const std::exception&) {
    }
  }
}

QCoro::Task<void> PelkClient::_logout(bool remote) {
  // Server and user are noted first: _resetLocal() clears the profile, and both are needed
  // afterwards to remove the account.
  const QString server = _server;
  const std::optional<qint64> userId = _me ? std::optional<qint64>(_me->user.id) : std::nullopt;
  BusyGuard busy(_accountBusy);
  co_await leaveAccount(remote);
  if (remote && _api) co_await swallow(_api->post(QStringLiteral("/api/auth/logout")));
  co_await _stopRealtime();
  co_await _sessions.clear();
  co_await _resetLocal();
  // Only a sign-out with remote set removes the account from the saved list and moves on to
  // another one; a forced one ends at the sign-in screen.
  if (remote && userId) {
    co_await _accounts.remove(server, *userId);
    const QList<SavedSession> list = co_await _accounts.list();
    for (const SavedSession& entry : list) {
      // The id alone does not identify an account: user 7 on another server is a different one and
      // may be switched to.
      if (entry.userId == *userId && sameServer(entry.server, server)) continue;
      bool switched = true;
      try {
        co_await switchAccount(entry);
      } catch (const std::exception& e) {
        debugLog(QStringLiteral("смена аккаунта"), errorText(e));
        switched = false;
      }
      if (!switched && _status != AuthStatus::loggedIn) {
        _status = AuthStatus::loggedOut;
        notify();
      }
      // One other account is tried and no more, whether the switch worked or not.
      co_return;
    }
  }
  _status = AuthStatus::loggedOut;
  notify();
}

QCoro::Task<void> PelkClient::logout(bool remote) { co_await _logout(remote); }

QCoro::Task<void> PelkClient::switchAccount(SavedSession session) {
  const QString server = AppConfig::normalizeServer(session.server);
  // Switching to the account already in use changes nothing and must not tear down its connection.
  if (_status == AuthStatus::loggedIn && ownId() == session.userId && AppConfig::normalizeServer(_server) == server) {
    co_return;
  }
  BusyGuard busy(_accountBusy);
  co_await leaveAccount(true);
  co_await _stopRealtime();
  const SavedSession saved{server, session.token, session.userId, session.username, session.vaultKey};
  // Stored before the local state is cleared, so a program closed halfway restores the account
  // that was chosen.
  co_await _sessions.save(saved);
  co_await _accounts.upsert(saved);
  co_await _resetLocal();
  spawn(_prefs->setServer(server), QStringLiteral("настройки"));
  spawn(_prefs->setLastUsername(saved.username), QStringLiteral("настройки"));
  _server = server;
  _useServer(server, saved.token);
  // The token is tried before the account shows: a dead one never brings up its home. A
  // server that does not answer soon holds the switch no longer: the account shows, and a
  // 401 of its first load signs it out.
  const qint64 g = _generation;
  bool refused = false;
  try {
    co_await withTimeout(api().get(QStringLiteral("/api/me")), kTokenTryMs);
  } catch (const ApiError& e) {
    // Only a 401 counts as a refusal; with another API error, such as a 500, the account is shown
    // and firstLoad() tries again.
    refused = e.status() == 401;
  }
  if (_generation != g) co_return;  // another switch or a logout took over meanwhile
  if (refused) {
    co_await _accounts.remove(server, saved.userId);
    // The new session was stored above, so the sign-out is needed to clear it again; the account
    // has already left the saved list.
    co_await _logout(false);
    co_return;
  }
  _vault->setKey(saved.vaultKey);
  _me = provisional(saved);
  _status = AuthStatus::loggedIn;
  notify();
  _startRealtime(saved.token);
  // The 1 stands for the guard held by this call, so that firstLoad() does not take it for another
  // operation.
  co_await firstLoad(server, saved.userId, 1);
}

// Leaves the present account for the sign-in screen without removing it from the saved list, so it
// can be switched back to.
QCoro::Task<void> PelkClient::addAccount() {
  // Read first, because _resetLocal() clears the pending server.
  const std::optional<QString> pending = _pendingServer;
  BusyGuard busy(_accountBusy);
  co_await leaveAccount(true);
  co_await _stopRealtime();
  co_await _sessions.clear();
  co_await _resetLocal();
  if (pending) _server = *pending;
  _status = AuthStatus::loggedOut;
  notify();
}

}  // namespace pelk
