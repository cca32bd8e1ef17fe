/*
 * Seals each message body once under a fresh key and sends that key to the chat's devices through
 * pairwise ratchet sessions; incoming keys are opened the same way. Work on the shared DeviceState
 * is passed to _locked as a job. Helpers such as _fanOut, _startSessions and _decryptFrom change
 * that state without saving it, so the calling job runs _save afterwards. The state must have been
 * set by start, or _s throws. A received key is looked for in the memory cache, then in the
 * history record, then through the session; keys opened through a session are resealed for history
 * and uploaded later in batches.
 */
#include "e2e_engine.h"

#include <algorithm>

#include "bytes.h"
#include "crypto_error.h"
#include "crypto_worker.h"
#include "labels.h"
#include "log.h"
#include "prim.h"
#include "safety_number.h"
#include "spawn.h"

namespace pelk {

namespace {

const QString kNotStarted = QStringLiteral("Шифрование ещё не запущено");
const QString kKeysPath = QStringLiteral("/api/devices/keys");

QString chatPath(qint64 chatId) { return QStringLiteral("/api/chats/") + QString::number(chatId); }

// An exception_ptr can't be inspected directly, so it is rethrown here and caught by type.
// Exceptions of other types give false, whatever fault is asked for.
bool isCrypto(const std::exception_ptr& e, CryptoFault fault) {
  try {
    std::rethrow_exception(e);
  } catch (const PelkCryptoException& c) {
    return c.fault() == fault;
  } catch (...) {
    return false;
  }
}

// count new one-time prekeys with ids from firstId on; touches no state, for a worker.
std::vector<OneTimePreKey> makeOneTime(qint64 firstId, int count) {
  std::vector<OneTimePreKey> made;
  // A negative count is clamped before the cast, which would otherwise turn it into a huge size;
  // the loop below then makes nothing.
  made.reserve(size_t(std::max(count, 0)));
  for (int i = 0; i < count; ++i) made.push_back(OneTimePreKey::generate(firstId + i));
  return made;
}

// Takes keys made from the state's next id on; then keeps the newest ones the state may hold.
void keepOneTime(DeviceState& s, const std::vector<OneTimePreKey>& made) {
  for (const OneTimePreKey& key : made) {
    s.oneTime[key.id()] = key;
    // The next id only moves up, so an id is not handed out again even after its key was used or
    // trimmed below.
    s.nextOneTimeId = std::max(s.nextOneTimeId, key.id() + 1);
  }
  while (qsizetype(s.oneTime.size()) > DeviceState::kMaxOneTime) s.oneTime.erase(s.oneTime.begin());
}

}  // namespace

// The device's own prekeys over the current state.
class E2eEngine::Store : public PreKeyStore {
 public:
  // Holds a reference, not a copy, so a Store must not outlive the state it was made from;
  // _decryptFrom makes one just for a single call.
  explicit Store(const DeviceState& s) : _s(s) {}
  std::optional<DhKeyPair> signedPreKey(qint64 id) const override {
    if (_s.signedPreKey.id() == id) return _s.signedPreKey.key();
    // The key before the last renewal still answers, so a handshake begun from a bundle fetched
    // before the renewal can be opened. Anything older gives nullopt.
    if (_s.previousSignedPreKey && _s.previousSignedPreKey->id() == id) return _s.previousSignedPreKey->key();
    return std::nullopt;
  }
  std::optional<DhKeyPair> oneTimePreKey(qint64 id) const override {
    auto it = _s.oneTime.find(id);
    if (it == _s.oneTime.end()) return std::nullopt;
    return it->second.key();
  }

 private:
  const DeviceState& _s;
};

E2eEngine::E2eEngine(qint64 ownUserId, IdentityChanged onIdentityChanged, std::shared_ptr<E2eStorage> storage,
                     std::shared_ptr<E2eTransport> transport, AccountVault vault)
    : _ownUserId(ownUserId),
      _onIdentityChanged(std::move(onIdentityChanged)),
      _storage(std::move(storage)),
      _transport(std::move(transport)),
      _vault(std::move(vault)) {}

// The gate for code that needs a started engine: until _startJob has filled _state, this throws
// StateError. Methods that must work earlier, such as isVerified, test _state themselves.
DeviceState& E2eEngine::_s() {
  if (!_state) throw StateError(kNotStarted);
  return *_state;
}

const DeviceState& E2eEngine::_s() const {
  if (!_state) throw StateError(kNotStarted);
  return *_state;
}

qint64 E2eEngine::deviceId() const { return _s().device; }

// Lets a method that is not a coroutine, such as noteProfile, return a finished task when there is
// nothing to do.
QCoro::Task<void> E2eEngine::_nothing() { co_return; }

QCoro::Task<void> E2eEngine::_save() {
  // The JSON is built before the wait, so the write holds the state as it was at the call; changes
  // made while storage is busy need a _save of their own.
  Json state = _s().toJson();
  co_await _storage->save(std::move(state));
}

// --- start and maintenance ---

QCoro::Task<void> E2eEngine::start() {
  return _locked([this] { return _startJob(); });
}

// Continues with the saved state when it belongs to this device, user and identity, and otherwise
// creates a new one and registers its keys. The server's status is needed in both cases, so start
// fails when that request fails.
QCoro::Task<void> E2eEngine::_startJob() {
  // Both at once; the load is awaited even when the status fails.
  QString keysPath = kKeysPath;
  auto statusTask = _transport->get(std::move(keysPath));
  auto loadTask = _storage->load();
  std::exception_ptr statusError;
  std::optional<J> statusJson;
  try {
    statusJson = co_await std::move(statusTask);
  } catch (...) {
    statusError = std::current_exception();
  }
  std::optional<Json> saved = co_await std::move(loadTask);
  if (statusError) std::rethrow_exception(statusError);
  const DeviceKeysStatus status = DeviceKeysStatus::fromJson(*statusJson);

  std::optional<DeviceState> old;
  if (saved) {
    // A saved state that can't be parsed is treated like a missing one, so start goes on to create
    // a new state instead of failing.
    try {
      old = DeviceState::fromJson(J(*saved));
    } catch (const std::exception&) {
      old.reset();
    }
  }
  const QString ownIdentity = _vault.identity().publicIdentity().base64String();
  // All three must match. A saved state for another device id, account or identity key would hold
  // sessions and prekeys that peers do not connect with this device.
  if (old && old->device == status.deviceId && old->user == _ownUserId && old->identity == ownIdentity) {
    _state = std::move(old);
    const bool changed = co_await _maintain(status);
    if (changed) co_await _save();
    co_return;
  }
  // A replacing state never hands out an id again that peers may still hold for an old key.
  qint64 signedId = 1, firstOneTime = 1;
  // With a saved signed prekey 4 and a previous one 3, signedId becomes 5; if the server reports
  // 7, the line after this block raises it to 8. One-time ids go past both the saved counter and
  // the highest key still held.
  if (old) {
    signedId = old->signedPreKey.id() + 1;
    if (old->previousSignedPreKey) signedId = std::max(signedId, old->previousSignedPreKey->id() + 1);
    firstOneTime = std::max<qint64>(1, old->nextOneTimeId);
    for (const auto& [id, key] : old->oneTime) firstOneTime = std::max(firstOneTime, id + 1);
  }
  if (status.signedPreKeyId) signedId = std::max(signedId, *status.signedPreKeyId + 1);
  _state = DeviceState::create(status.deviceId, _vault.identity(), _ownUserId, signedId, firstOneTime);
  // Saved before the upload, so the server never hands out keys whose private halves are lost.
  co_await _save();
  std::vector<OneTimePreKey> all;
  for (const auto& [id, key] : _state->oneTime) all.push_back(key);
  // Asks the server to replace its one-time keys, because the private halves of those uploaded for
  // an earlier state are not in this one.
  co_await _upload(std::move(all), true, true);
}

QCoro::Task<void> E2eEngine::maintain() {
  return _locked([this] { return _maintainJob(); });
}

QCoro::Task<void> E2eEngine::_maintainJob() {
  // Called only for its check: an engine that was not started throws here, before a request goes
  // out.
  _s();
  QString keysPath = kKeysPath;
  const J answer = co_await _transport->get(std::move(keysPath));
  const DeviceKeysStatus status = DeviceKeysStatus::fromJson(answer);
  co_await _maintain(status);
  co_await _save();
}

// Brings the server's key set and the local one back in line, and returns true when local keys
// were renewed or refilled. It runs inside a job of start or maintain, so it calls _save and
// _upload directly.
QCoro::Task<bool> E2eEngine::_maintain(DeviceKeysStatus status) {
  DeviceState& s = _s();
  // The server has no keys for this device, so the full set goes up again. No key changed locally,
  // hence false.
  if (!status.registered) {
    std::vector<OneTimePreKey> all;
    for (const auto& [id, key] : s.oneTime) all.push_back(key);
    co_await _upload(std::move(all), true, true);
    co_return false;
  }
  bool renewed = false;
  std::vector<OneTimePreKey> none;
  if (Clock::current().nowMs() - s.signedPreKey.createdAt() > kRenewAfterMs) {
    // The current key has to be copied before it is overwritten, or handshakes already on their
    // way to it could not be opened. The key that was previous until now is dropped here.
    s.previousSignedPreKey = s.signedPreKey;
    s.signedPreKey = SignedPreKey::generate(_vault.identity(), s.signedPreKey.id() + 1);
    renewed = true;
    // Saved first: if the upload then fails, the new key is kept and the id comparison in the
    // branch below sends it at the next maintenance.
    co_await _save();
    co_await _upload(std::move(none), true);
  } else if (!status.signedPreKeyId || *status.signedPreKeyId != s.signedPreKey.id()) {
    // The server holds no signed prekey or one with another id, for instance after a failed
    // upload. The current key is sent again without making a new one.
    co_await _upload(std::move(none), true);
  }
  bool refilled = false;
  if (status.oneTimeLeft < kRefillBelow) {
    // The count is the server's word: a negative one still makes at most a full set.
    const int count = int(kOneTimeTarget - std::clamp<qint64>(status.oneTimeLeft, 0, kOneTimeTarget));
    // First id and count are copied into the lambda, so the worker makes keys without touching
    // engine state; the result is merged only after the wait, back in this coroutine.
    auto making = onWorker([first = _s().nextOneTimeId, count] { return makeOneTime(first, count); });
    std::vector<OneTimePreKey> made = co_await making;
    keepOneTime(_s(), made);
    refilled = true;
    // As with the signed prekey, the private halves are stored before the server can give the
    // public ones to anybody.
    co_await _save();
    co_await _upload(std::move(made), false);
  }
  co_return renewed || refilled;
}

// Sends the keys in pieces of at most kUploadPiece, one request after another. A failure stops the
// loop, and the pieces before it stay uploaded.
QCoro::Task<void> E2eEngine::_upload(std::vector<OneTimePreKey> keys, bool withSignedPreKey, bool replace) {
  const qsizetype total = qsizetype(keys.size());
  // The lower bound of 1 makes the loop run once for an empty list, which is how a signed prekey
  // is uploaded alone. A list of two and a half pieces takes three requests.
  for (qsizetype offset = 0; offset < std::max<qsizetype>(total, 1); offset += kUploadPiece) {
    DeviceKeysUpload upload;
    if (offset == 0 && withSignedPreKey) {
      const SignedPreKey& spk = _s().signedPreKey;
      upload.signedPreKey = SignedPreKeyDto{spk.id(), spk.key().publicKey(), spk.signature()};
    }
    for (qsizetype i = offset; i < std::min(total, offset + kUploadPiece); ++i) {
      upload.oneTimePreKeys.push_back(OneTimePreKeyDto{keys[size_t(i)].id(), keys[size_t(i)].key().publicKey()});
    }
    // Only the first piece may replace; with the flag on later ones, each would wipe out the keys
    // sent just before it.
    upload.replaceOneTime = offset == 0 && replace;
    Json body = upload.toJson();
    QString path = kKeysPath;
    co_await _transport->put(std::move(path), std::move(body));
  }
}

// --- identities and verification ---

void E2eEngine::_noteIdentity(qint64 userId, const IdentityPublic& identity) {
  // Compares the identity with the one last seen for this user. On a change the verification is
  // withdrawn, the time is noted for the interface and sessions under the old identity are
  // removed. The caller must save.
  DeviceState& s = _s();
  const QString text = identity.base64String();
  auto seen = s.seen.find(userId);
  // The first identity seen for a user is simply recorded: there is nothing to compare it with, so
  // no change is reported.
  if (seen == s.seen.end()) {
    s.seen[userId] = text;
    return;
  }
  if (seen->second == text) return;
  seen->second = text;
  const bool wasVerified = s.verified.erase(userId) > 0;
  // The engine's own user gets no change mark, though the verification, the sessions and the
  // callback are handled as for others.
  if (userId != _ownUserId) s.changed[userId] = Clock::current().nowMs();
  // The colon belongs to the prefix: without it user 1 would also match the sessions of "12:5".
  const QString prefix = QString::number(userId) + QLatin1Char(':');
  for (auto it = s.sessions.begin(); it != s.sessions.end();) {
    SessionRecord& r = it->second;
    if (!it->first.startsWith(prefix)) {
      ++it;
      continue;
    }
    // Sessions under the old identity go; one just opened under the new one stays.
    const bool oldCurrent = r.current && !(r.current->peerIdentity == identity);
    std::erase_if(r.previous, [&](const DeviceSessionPtr& d) { return !(d->peerIdentity == identity); });
    // A record whose current session is under the old identity goes whole. Otherwise it goes only
    // when clearing the previous list left it empty.
    if (oldCurrent || r.isEmpty()) {
      it = s.sessions.erase(it);
    } else {
      ++it;
    }
  }
  // The callback runs when the state in memory is already updated but not yet saved, and learns
  // whether a verification was lost.
  if (_onIdentityChanged) _onIdentityChanged(userId, wasVerified);
}

QCoro::Task<void> E2eEngine::noteProfile(UserPublic profile) {
  // A profile without an identity, or one that arrives before start, is ignored and does not
  // throw.
  if (!profile.identity || !_state) return _nothing();
  return _locked([this, profile = std::move(profile)] { return _noteProfileJob(profile); });
}

QCoro::Task<void> E2eEngine::_noteProfileJob(UserPublic profile) {
  DeviceState& s = _s();
  // Copied before the call, since _noteIdentity overwrites the entry in place. Profiles arrive
  // often with the same identity, and comparing before and after saves a write for those.
  const std::optional<QString> before =
      s.seen.count(profile.id) ? std::optional<QString>(s.seen[profile.id]) : std::nullopt;
  _noteIdentity(profile.id, IdentityPublic::fromBase64(*profile.identity));
  const auto after = s.seen.find(profile.id);
  if (!before || after == s.seen.end() || after->second != *before) co_await _save();
}

std::optional<qint64> E2eEngine::identityChangedAt(qint64 userId) const {
  if (!_state) return std::nullopt;
  auto it = _state->changed.find(userId);
  if (it == _state->changed.end()) return std::nullopt;
  return it->second;
}

QCoro::Task<void> E2eEngine::acknowledgeIdentity(qint64 userId) {
  return _locked([this, userId] { return _acknowledgeJob(userId); });
}

// Clears only the change mark. The verification lost with the old identity does not come back;
// setVerified has to be called again for that.
QCoro::Task<void> E2eEngine::_acknowledgeJob(qint64 userId) {
  if (_s().changed.erase(userId) > 0) co_await _save();
}

bool E2eEngine::isVerified(qint64 userId, const std::optional<QString>& identity) const {
  if (!_state || !identity) return false;
  auto it = _state->verified.find(userId);
  // The verified entry stores the identity text itself, so an entry for one key says nothing about
  // another: a user with a different identity counts as unverified.
  return it != _state->verified.end() && it->second == *identity;
}

QCoro::Task<void> E2eEngine::setVerified(qint64 userId, QString identity, bool on) {
  return _locked([this, userId, identity = std::move(identity), on] { return _setVerifiedJob(userId, identity, on); });
}

QCoro::Task<void> E2eEngine::_setVerifiedJob(qint64 userId, QString identity, bool on) {
  DeviceState& s = _s();
  if (on) {
    s.verified[userId] = identity;
    // seen moves to the verified text too, so _noteIdentity compares later identities with this
    // one. Switching verification off leaves seen and the change mark alone.
    s.seen[userId] = identity;
    s.changed.erase(userId);
  } else {
    s.verified.erase(userId);
  }
  co_await _save();
}

// The cached list has no expiry in this file: it serves until it is dropped here, after which
// _devicesOf asks the server again.
void E2eEngine::forgetDevices(qint64 chatId) { _deviceCache.erase(chatId); }

QCoro::Task<QString> E2eEngine::safetyNumber(qint64 userId, const QString& identity) const {
  // Own identity and peer text are copied and passed by value to a static coroutine, so the task
  // depends neither on the caller's string nor on the engine staying alive.
  IdentityPublic own = _vault.identity().publicIdentity();
  QString peer = identity;
  return _safetyDigits(std::move(own), _ownUserId, userId, std::move(peer));
}

QCoro::Task<QByteArray> E2eEngine::safetyQr(qint64 userId, const QString& identity) const {
  IdentityPublic own = _vault.identity().publicIdentity();
  QString peer = identity;
  return _safetyQr(std::move(own), _ownUserId, userId, std::move(peer));
}

QCoro::Task<QString> E2eEngine::_safetyDigits(IdentityPublic own, qint64 ownId, qint64 peerId, QString peer) {
  // Parsed inside the coroutine, so an exception for malformed text comes out of the awaited task
  // and not out of the call that made it.
  IdentityPublic other = IdentityPublic::fromBase64(peer);
  co_return co_await SafetyNumber::digits(std::move(own), ownId, peerId, std::move(other));
}

QCoro::Task<QByteArray> E2eEngine::_safetyQr(IdentityPublic own, qint64 ownId, qint64 peerId, QString peer) {
  IdentityPublic other = IdentityPublic::fromBase64(peer);
  co_return co_await SafetyNumber::qr(std::move(own), ownId, peerId, std::move(other));
}

// --- sending and fan-out ---

MessageContext E2eEngine::contextOf(const MessageDto& message) {
  // Sealing and opening must use the same three values. The message id is not among them, because
  // send seals the content before the server has answered with an id.
  return {message.chatId, message.senderId, message.clientId};
}

QCoro::Task<MessageDto> E2eEngine::send(qint64 chatId, QString clientId, std::vector<qint64> mentions,
                                        QByteArray content) {
  MessageContext context{chatId, _ownUserId, std::move(clientId)};
  return _deliver(std::move(context), std::move(content), std::nullopt, std::move(mentions));
}

QCoro::Task<MessageDto> E2eEngine::edit(std::vector<qint64> mentions, MessageDto message, QByteArray content) {
  MessageContext context = contextOf(message);
  return _deliver(std::move(context), std::move(content), message.id, std::move(mentions));
}

// Body, key and history record are sealed once and reused by every attempt; only the key envelopes
// for the devices are made anew. The loop has no end condition: it leaves by returning the stored
// message or by throwing.
QCoro::Task<MessageDto> E2eEngine::_deliver(MessageContext context, QByteArray content, std::optional<qint64> editing,
                                            std::vector<qint64> mentions) {
  const QByteArray key = randomBytes(32);
  const QByteArray body = MessageCrypto::seal(key, content, context);
  // The hash ties the key to this body. The receiving side checks it in _openThroughSession and
  // refuses a key that came with another message.
  const QByteArray payload = MessageKeyPayload{key, Prim::sha256(body)}.bytes();
  // The same message key sealed under the account's history key, so it can later be opened by
  // _messageKey without a ratchet session.
  const QByteArray history = HistoryCrypto::seal(_vault.history(), key, context);
  const qint64 chatId = context.chatId;
  for (int attempt = 1;; ++attempt) {
    DeviceKeys keys = co_await _lockedFanOut(chatId, payload);
    std::vector<qint64> stale;
    try {
      QString path = chatPath(chatId) + QStringLiteral("/messages");
      Json request;
      if (editing) {
        path += QLatin1Char('/') + QString::number(*editing);
        request = EditMessageRequest{body, std::move(keys), history, mentions}.toJson();
      } else {
        request = SendMessageRequest{context.clientId, body, std::move(keys), history, mentions}.toJson();
      }
      std::optional<J> answer;
      if (editing) {
        answer = co_await _transport->put(std::move(path), std::move(request));
      } else {
        answer = co_await _transport->post(std::move(path), std::move(request));
      }
      MessageDto stored = MessageDto::fromJson(*answer);
      // Cached under the id and edit time from the server's answer, which is what a later
      // messageKey call for this message will look up.
      _remember(stored, key);
      co_return stored;
    } catch (const ApiError& e) {
      // Only the code "devices" means that the envelopes did not fit the chat's devices and is
      // worth another round; other errors go straight to the caller. With a limit of 3, the third
      // such refusal ends in the 409 below.
      if (e.code() != QLatin1String("devices")) throw;
      if (attempt >= kDeliveryTries) {
        throw ApiError(409, QStringLiteral("devices"),
                       QStringLiteral("Не удалось зашифровать для всех устройств собеседников — попробуйте ещё раз"));
      }
      forgetDevices(chatId);
      if (e.details() && e.details()->is_object()) {
        // Devices named under either key lose their sessions, so the next fan-out opens new ones
        // from bundles. Missing details leave the list empty, and then only the device list is
        // fetched again.
        for (const char* k : {"extra", "reset"}) {
          auto it = e.details()->find(k);
          if (it == e.details()->end()) continue;
          for (qint64 id : _deviceIds(*it)) stale.push_back(id);
        }
      }
    }
    // Done after the handler because C++ does not allow co_await inside a catch block; that is
    // also why stale is declared outside the try.
    if (!stale.empty()) co_await _lockedDropSessions(std::move(stale));
  }
}

QCoro::Task<DeviceKeys> E2eEngine::_lockedFanOut(qint64 chatId, QByteArray payload) {
  return _locked([this, chatId, payload = std::move(payload)] { return _fanOutJob(chatId, payload); });
}

QCoro::Task<DeviceKeys> E2eEngine::_fanOutJob(qint64 chatId, QByteArray payload) {
  DeviceMap devices = co_await _devicesOf(chatId);
  DeviceKeys sealed = co_await _fanOut(std::move(devices), std::move(payload));
  // The advanced ratchets are stored before the envelopes are returned for sending. Otherwise a
  // restart could go back to an earlier ratchet position and use its message keys a second time.
  co_await _save();
  co_return sealed;
}

std::vector<qint64> E2eEngine::_deviceIds(const Json& value) {
  std::vector<qint64> out;
  // Tolerates odd error details: anything but an array gives an empty list, and elements that are
  // not numbers are skipped.
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_number_integer()) {
      if (auto n = wholeNumber(v)) out.push_back(*n);
    } else if (v.is_number_float()) {
      out.push_back(qint64(v.get<double>()));
    }
  }
  return out;
}

QCoro::Task<void> E2eEngine::_lockedDropSessions(std::vector<qint64> deviceIds) {
  return _locked([this, deviceIds = std::move(deviceIds)] { return _dropSessionsJob(deviceIds); });
}

QCoro::Task<void> E2eEngine::_dropSessionsJob(std::vector<qint64> deviceIds) {
  DeviceState& s = _s();
  for (auto it = s.sessions.begin(); it != s.sessions.end();) {
    // The device part of "user:device", compared as a whole number.
    const QString device = it->first.section(QLatin1Char(':'), 1);
    bool ok = false;
    const qint64 id = device.toLongLong(&ok);
    // Comparing numbers keeps id 12 from matching "5:123". The user part is not looked at, since
    // the server names the devices by id alone.
    if (ok && std::find(deviceIds.begin(), deviceIds.end(), id) != deviceIds.end()) {
      it = s.sessions.erase(it);
    } else {
      ++it;
    }
  }
  co_await _save();
}

QCoro::Task<DeviceMap> E2eEngine::_devicesOf(qint64 chatId) {
  auto it = _deviceCache.find(chatId);
  // A copy: co_return of a non-local lvalue moves from it, which would empty the cache.
  if (it != _deviceCache.end()) co_return DeviceMap(it->second);
  QString path = chatPath(chatId) + QStringLiteral("/devices");
  const J answer = co_await _transport->get(std::move(path));
  DeviceMap map = parseDeviceMap(answer.raw("devices"));
  _deviceCache[chatId] = map;
  co_return map;
}

// Works in two passes: first sessions are opened where none is current, then the payload is
// encrypted for each device. The ratchets move on here without being saved, so the caller must
// save before the result is sent.
QCoro::Task<E2eEngine::SealedMap> E2eEngine::_fanOut(DeviceMap devices, QByteArray payload) {
  const qint64 ownDevice = _s().device;
  // Only this very device is left out; other devices of the same user get their envelope like
  // those of the other members.
  auto isSelf = [&](qint64 user, qint64 device) { return user == _ownUserId && device == ownDevice; };
  std::vector<std::pair<qint64, std::vector<qint64>>> toOpen;
  for (const auto& [user, ids] : devices) {
    for (qint64 device : ids) {
      if (isSelf(user, device)) continue;
      auto r = _s().sessions.find(DeviceState::sessionKey(user, device));
      if (r != _s().sessions.end() && r->second.current) continue;
      // Missing devices are grouped by user, so that one bundle request covers all of a user's
      // devices.
      auto group = std::find_if(toOpen.begin(), toOpen.end(), [u = user](const auto& g) { return g.first == u; });
      if (group == toOpen.end()) {
        toOpen.push_back({user, {device}});
      } else {
        group->second.push_back(device);
      }
    }
  }
  for (auto& [user, ids] : toOpen) co_await _startSessions(user, std::move(ids));

  SealedMap out;
  const IdentityPublic own = _vault.identity().publicIdentity();
  for (const auto& [user, ids] : devices) {
    for (qint64 device : ids) {
      if (isSelf(user, device)) continue;
      // Looked up again and not kept from the first pass, because _startSessions adds and erases
      // records in between.
      auto r = _s().sessions.find(DeviceState::sessionKey(user, device));
      // A device whose bundle was missing or refused still has no session. It is left out and does
      // not block the message for the others.
      if (r == _s().sessions.end() || !r->second.current) continue;
      out.emplace_back(device, SessionCipher::encrypt(*r->second.current, own, payload));
    }
  }
  co_return out;
}

QCoro::Task<void> E2eEngine::_startSessions(qint64 userId, std::vector<qint64> deviceIds) {
  // For user 5 and devices 12 and 13 the request is /api/users/5/bundles?devices=12,13.
  QStringList ids;
  for (qint64 d : deviceIds) ids << QString::number(d);
  QString path = QStringLiteral("/api/users/") + QString::number(userId) + QStringLiteral("/bundles?devices=") +
                 ids.join(QLatin1Char(','));
  const J answer = co_await _transport->get(std::move(path));
  const std::vector<J> bundles = answer.objList("bundles");
  // At most one bundle for each device asked for; a longer list is refused whole.
  if (bundles.size() > deviceIds.size()) throw FormatError(QStringLiteral("поле bundles: больше наборов ключей, чем устройств"));
  for (const J& item : bundles) {
    const PreKeyBundleDto dto = PreKeyBundleDto::fromJson(item);
    // A bundle for another user or a device not asked for is not ours to use.
    if (dto.userId != userId || std::find(deviceIds.begin(), deviceIds.end(), dto.deviceId) == deviceIds.end()) {
      debugLog(QStringLiteral("шифрование"), QStringLiteral("чужой набор ключей отклонён"));
      continue;
    }
    PreKeyBundle bundle;
    bundle.signedPreKeyId = dto.signedPreKey.id;
    bundle.signedPreKey = dto.signedPreKey.key;
    bundle.signedPreKeySignature = dto.signedPreKey.signature;
    // The one-time prekey is optional in the answer; without it the bundle's fields keep their
    // defaults and the session is started from the signed prekey.
    if (dto.oneTimePreKey) {
      bundle.oneTimePreKeyId = dto.oneTimePreKey->id;
      bundle.oneTimePreKey = dto.oneTimePreKey->key;
    }
    // The handler is inside the loop: a bundle that fails its cryptographic checks is logged and
    // costs only its own device a session.
    try {
      bundle.identity = IdentityPublic::fromBytes(dto.identity);
      DeviceSessionPtr session = SessionCipher::start(bundle, _vault.identity());
      // The identity counts only once its signature over the signed prekey verified.
      _noteIdentity(userId, bundle.identity);
      // Comes after _noteIdentity, which may erase this device's record when the identity changed;
      // the index then creates a fresh one for the new session.
      _s().sessions[DeviceState::sessionKey(userId, dto.deviceId)].promote(session);
    } catch (const PelkCryptoException& e) {
      debugLog(QStringLiteral("шифрование"), e.message());
    }
  }
}

QCoro::Task<bool> E2eEngine::reachable(qint64 chatId, qint64 userId) {
  auto has = [userId](const DeviceMap& m) {
    return std::any_of(m.begin(), m.end(), [&](const auto& e) { return e.first == userId && !e.second.empty(); });
  };
  // A cached yes is enough, but a no is checked once more against a fresh list, since the user may
  // have added a device after the list was cached.
  if (has(co_await _devicesOf(chatId))) co_return true;
  forgetDevices(chatId);
  co_return has(co_await _devicesOf(chatId));
}

// --- message keys and history ---

E2eEngine::CachedKeyId E2eEngine::_cacheId(const MessageDto& message) {
  // An edit seals its body under a new key while the message id stays, so the edit time has to be
  // part of the cache id. Messages never edited use 0.
  return {message.id, message.editedAt.value_or(0)};
}

void E2eEngine::_remember(const MessageDto& message, const QByteArray& key) {
  CachedKey bytes;
  // A key that does not fill the fixed-size slot exactly is not cached; the message still opens,
  // just without this shortcut.
  if (key.size() != qsizetype(bytes.size())) return;
  std::copy(key.begin(), key.end(), bytes.begin());
  const CachedKeyId id = _cacheId(message);
  if (_keyCache.isEmpty()) {
    _keyCache.reserve(kKeyCacheSize);
    _keyOrder.reserve(size_t(kKeyCacheSize));
  }
  auto it = _keyCache.find(id);
  // An entry that is already there is overwritten in place. Its id must not enter _keyOrder twice,
  // or a later eviction would remove it too early.
  if (it != _keyCache.end()) {
    *it = bytes;
    return;
  }
  if (_keyOrder.size() < size_t(kKeyCacheSize)) {
    _keyOrder.push_back(id);
  } else {
    // Once full, _keyOrder works as a ring. With three slots holding a, b, c and _keyNext at 0,
    // adding d evicts a and moves _keyNext to 1, so b goes next. The order is that of insertion;
    // reading a key does not keep it longer.
    _keyCache.remove(_keyOrder[_keyNext]);
    _keyOrder[_keyNext] = id;
    _keyNext = (_keyNext + 1) % _keyOrder.size();
  }
  _keyCache.insert(id, bytes);
}

std::optional<QByteArray> E2eEngine::_cached(const MessageDto& message) const {
  auto it = _keyCache.constFind(_cacheId(message));
  if (it == _keyCache.constEnd()) return std::nullopt;
  // Returns a copy of the bytes, which stays valid when the entry is evicted.
  return QByteArray(it->data(), qsizetype(it->size()));
}

// Tests a key by really opening the body with it. Only a cryptographic failure means no; other
// exceptions pass through.
bool E2eEngine::_opensBody(const QByteArray& key, const MessageDto& message) const {
  try {
    MessageCrypto::open(key, message.body, contextOf(message));
    return true;
  } catch (const PelkCryptoException&) {
    return false;
  }
}

QCoro::Task<std::optional<QByteArray>> E2eEngine::messageKey(MessageDto message) {
  return _messageKey(std::move(message));
}

// Tries the cheap sources first and the session last, because opening through a session changes
// the ratchet. Returns nullopt when there is nothing to open or no source applies, but a failure
// in the session step is thrown.
QCoro::Task<std::optional<QByteArray>> E2eEngine::_messageKey(MessageDto message) {
  if (message.deleted || message.body.isEmpty()) co_return std::nullopt;
  if (auto hit = _cached(message)) co_return hit;
  if (message.history) {
    try {
      const QByteArray key = HistoryCrypto::open(_vault.history(), *message.history, contextOf(message));
      // A record of an earlier version of the message does not open this body.
      if (_opensBody(key, message)) {
        _remember(message, key);
        co_return key;
      }
    } catch (const PelkCryptoException&) {
    }
  }
  // Both fields are required: _openThroughSession dereferences them without a check of its own.
  if (message.key && message.senderDevice) {
    QCoro::Task<QByteArray> job = _lockedOpen(std::move(message));
    co_return co_await _withGapReport(std::move(job));
  }
  co_return std::nullopt;
}

QCoro::Task<QByteArray> E2eEngine::_lockedOpen(MessageDto message) {
  return _locked([this, message = std::move(message)] { return _openThroughSession(message); });
}

QCoro::Task<QByteArray> E2eEngine::_openThroughSession(MessageDto message) {
  // Checked again inside the job, because another call may have opened the same message while this
  // one waited. A ratchet message key is used up by decryption, so a second try through the
  // session would fail.
  if (auto hit = _cached(message)) co_return std::move(*hit);
  DeviceState& s = _s();
  const MessageContext context = contextOf(message);
  // Keys opened earlier but not yet uploaded are still in the state. They help after a restart,
  // when the memory cache is empty and the server has no history record yet.
  if (auto pending = s.pendingHistory.find(message.chatId); pending != s.pendingHistory.end()) {
    for (const auto& [messageId, record] : pending->second) {
      if (messageId != message.id) continue;
      try {
        const QByteArray key = HistoryCrypto::open(_vault.history(), record, context);
        if (!_opensBody(key, message)) continue;
        _remember(message, key);
        co_return key;
      } catch (const PelkCryptoException&) {
      }
    }
  }
  const QByteArray plain = _decryptFrom(message.senderId, *message.senderDevice, *message.key);
  const MessageKeyPayload payload = MessageKeyPayload::parse(plain);
  // The key opened correctly but was made for a different body, so it is neither cached nor
  // written to history.
  if (!payload.matches(message.body)) throw PelkCryptoException(CryptoFault::KeyForOtherMessage);
  _remember(message, payload.key);
  auto& list = s.pendingHistory[message.chatId];
  // An earlier record of the same message, such as one from before an edit, is removed first, so
  // the list holds one record per message id.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.first == message.id; }),
             list.end());
  list.emplace_back(message.id, HistoryCrypto::seal(_vault.history(), payload.key, context));
  // The moved ratchet and the new history record are stored in one write. Were only the ratchet
  // stored, a restart would lose a key that can't be decrypted from the envelope again.
  co_await _save();
  _scheduleHistoryUpload();
  co_return payload.key;
}

QByteArray E2eEngine::_decryptFrom(qint64 userId, qint64 deviceId, const QByteArray& bytes) {
  DeviceState& s = _s();
  const QString key = DeviceState::sessionKey(userId, deviceId);
  // Present only when the bytes start a session; ordinary ratchet messages carry no sender
  // identity, and the handshake checks below are skipped for them.
  const std::optional<IdentityPublic> sender = SessionCipher::senderIdentity(bytes);
  // The index creates an empty record for a device not met before. Both the success and the
  // failure path remove it again if no session came of it.
  SessionRecord& record = s.sessions[key];
  // Whether a handshake message belongs to a session this device already holds.
  bool knownHandshake = false;
  if (sender) {
    // The 32 bytes at offset 69 are the initiator's ephemeral key. Together with the sender's
    // identity they tell a repeated message of a held session from a new handshake.
    const QByteArray eph = bytes.mid(69, 32);
    std::vector<DeviceSessionPtr> all = record.previous;
    if (record.current) all.push_back(record.current);
    knownHandshake = std::any_of(all.begin(), all.end(), [&](const DeviceSessionPtr& d) {
      return d->initiatorEphemeral && bytesEqual(*d->initiatorEphemeral, eph) && d->peerIdentity == *sender;
    });
  }
  try {
    SessionDecrypted d = SessionCipher::decrypt(_vault.identity(), record, Store(s), bytes);
    // A one-time prekey serves a single handshake, so its private half goes as soon as that
    // handshake has opened, and not before: a failed attempt must not use it up.
    if (d.oneTimePreKeyId) s.oneTime.erase(*d.oneTimePreKeyId);
    // From here on record must not be used: this line, and _noteIdentity after it, may erase the
    // entry it refers to.
    if (record.isEmpty()) s.sessions.erase(key);
    // A handshake's identity counts only once the handshake opened: a forged header changes nothing.
    if (sender) _noteIdentity(userId, *sender);
    return std::move(d.plaintext);
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    // Any handshake this device cannot open leaves the sender with a dead session: report it too.
    if (isCrypto(e, CryptoFault::NoSession) || isCrypto(e, CryptoFault::SignedPreKeyReplaced) ||
        isCrypto(e, CryptoFault::OneTimePreKeySpent) ||
        (sender && !knownHandshake && isCrypto(e, CryptoFault::DecryptFailed))) {
      // Only a mark: this method is not a coroutine and can't wait for the network, so
      // _withGapReport sends the report. A plain DecryptFailed within a held session is not
      // marked, since one damaged or repeated message does not mean the session is lost.
      _noSession.insert(deviceId);
    }
    auto it = s.sessions.find(key);
    if (it != s.sessions.end() && it->second.isEmpty()) s.sessions.erase(it);
    throw;
  }
}

template <typename T>
QCoro::Task<T> E2eEngine::_withGapReport(QCoro::Task<T> operation) {
  std::exception_ptr error;
  std::optional<T> result;
  try {
    // The operation is awaited to its end first, so the reports that follow are sent outside its
    // job and do not hold up others.
    result.emplace(co_await std::move(operation));
  } catch (...) {
    error = std::current_exception();
  }
  // Taken and cleared before the first wait, so devices marked by another call during the reports
  // are not wiped by this one.
  const QList<qint64> ids = _noSession.values();
  _noSession.clear();
  for (qint64 id : ids) co_await _reportNoSession(id);
  // Rethrown only after the reports, so the caller sees the original failure and the peer device
  // still hears of it.
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

QCoro::Task<void> E2eEngine::_reportNoSession(qint64 deviceId) {
  if (deviceId <= 0 || !_state || deviceId == _state->device) co_return;
  if (_reported.contains(deviceId)) co_return;
  // Marked before the request, so a second failure during the wait does not send the report twice.
  _reported.insert(deviceId);
  bool retryLater = false;
  try {
    Json body = Json::object();
    body["device"] = deviceId;
    QString path = QStringLiteral("/api/devices/no-session");
    co_await _transport->post(std::move(path), std::move(body));
  } catch (const ApiError& e) {
    // Status 0 and the 5xx range are worth another try: after a 503 the mark is removed and the
    // next failure reports again, while after a 404 it stays.
    retryLater = e.status() == 0 || e.status() >= 500;
  } catch (const std::exception&) {
    retryLater = true;
  }
  if (retryLater) _reported.remove(deviceId);
}

void E2eEngine::_scheduleHistoryUpload() {
  // A timer already running covers this record too: messages opened within the delay go out
  // together.
  if (_historyTimer.active()) return;
  std::weak_ptr<E2eEngine> weak = weak_from_this();
  // Remembered now, because later an expired pointer alone could not tell an engine never owned by
  // a shared_ptr from one that is already gone.
  const bool shared = !weak.expired();
  _historyTimer.start(kHistoryDelayMs, [this, weak, shared] {
    // Makes the timer fire once and lets the next opened message start it again.
    _historyTimer.stop();
    if (!shared) {
      spawn(flushHistory(), QStringLiteral("история"));
      return;
    }
    if (auto self = weak.lock()) {
      // The task keeps the engine alive until the upload ends.
      spawn(_flushHeld(std::move(self)), QStringLiteral("история"));
    }
  });
}

QCoro::Task<void> E2eEngine::flushHistory() { return _flushHistory(); }

QCoro::Task<void> E2eEngine::_flushHeld(std::shared_ptr<E2eEngine> self) { co_await self->_flushHistory(); }

QCoro::Task<E2eEngine::Snapshot> E2eEngine::_lockedSnapshot() {
  return _locked([this] { return _snapshotJob(); });
}

QCoro::Task<E2eEngine::Snapshot> E2eEngine::_snapshotJob() {
  Snapshot out;
  // The records are copied so that the upload can run outside _locked; messages can be opened
  // while the requests are under way.
  for (const auto& [chat, list] : _s().pendingHistory) {
    if (!list.empty()) out.emplace_back(chat, list);
  }
  co_return out;
}

QCoro::Task<void> E2eEngine::_lockedForgetHistory(qint64 chatId, std::vector<qint64> messageIds) {
  return _locked([this, chatId, ids = std::move(messageIds)] { return _forgetHistoryJob(chatId, ids); });
}

QCoro::Task<void> E2eEngine::_forgetHistoryJob(qint64 chatId, std::vector<qint64> messageIds) {
  DeviceState& s = _s();
  auto it = s.pendingHistory.find(chatId);
  if (it != s.pendingHistory.end()) {
    auto& l = it->second;
    l.erase(std::remove_if(l.begin(), l.end(),
                           [&](const auto& p) {
                             // Removes just the ids that were sent; records of other messages
                             // added during the upload wait for the next flush.
                             return std::find(messageIds.begin(), messageIds.end(), p.first) != messageIds.end();
                           }),
            l.end());
    if (l.empty()) s.pendingHistory.erase(it);
  }
  co_await _save();
}

// Each chat is handled on its own, so a failure in one does not stop the rest. A chat's records
// are forgotten only after all its pieces went through; if a later piece fails, the whole list is
// kept and sent again.
QCoro::Task<void> E2eEngine::_flushHistory() {
  const Snapshot snapshot = co_await _lockedSnapshot();
  for (const auto& [chat, list] : snapshot) {
    bool done = true;
    try {
      for (qsizetype offset = 0; offset < qsizetype(list.size()); offset += kHistoryPiece) {
        Json items = Json::array();
        for (qsizetype i = offset; i < std::min(qsizetype(list.size()), offset + kHistoryPiece); ++i) {
          items.push_back(HistoryItem{list[size_t(i)].first, list[size_t(i)].second}.toJson());
        }
        Json body = Json::object();
        body["items"] = std::move(items);
        QString path = chatPath(chat) + QStringLiteral("/history");
        co_await _transport->put(std::move(path), std::move(body));
      }
    } catch (const ApiError& e) {
      // A 404 counts as finished: the server no longer takes history for this chat, and keeping
      // the records would repeat the request at every flush. After other errors, such as a 500,
      // they stay.
      done = e.status() == 404;
    } catch (const std::exception&) {
      done = false;
    }
    if (!done) continue;
    std::vector<qint64> sent;
    for (const auto& p : list) sent.push_back(p.first);
    co_await _lockedForgetHistory(chat, std::move(sent));
  }
}

// --- reactions and signals ---

QByteArray E2eEngine::_reactionKey(const QByteArray& messageKey, qint64 userId) {
  // The user id goes into the derivation, so two users' reactions to one message have different
  // keys, and an envelope passed off under another user's id does not open.
  const QByteArray info = QByteArray(labels::kReactionLabel) + QByteArray::number(userId);
  return Prim::hkdf(messageKey, info, {}, 32);
}

QByteArray E2eEngine::sealReaction(const QByteArray& messageKey, qint64 userId, const QString& text) {
  const QByteArray nonce = randomBytes(Prim::kNonceSize);
  // The layout is one byte 0x01, the nonce, then the ciphertext with its tag; openReaction cuts at
  // the same offsets.
  return concat({QByteArrayView("\x01", 1), nonce,
                 Prim::aesGcmSeal(_reactionKey(messageKey, userId), nonce, text.toUtf8())});
}

QString E2eEngine::openReaction(const QByteArray& messageKey, qint64 userId, const QByteArray& envelope) {
  // The size is tested first, since reading byte 0 and the slices below need it. An envelope of
  // exactly the minimum size is accepted and holds an empty text.
  if (envelope.size() < 1 + Prim::kNonceSize + Prim::kTagSize || envelope[0] != 0x01) {
    throw PelkCryptoException(CryptoFault::DamagedReaction);
  }
  const QByteArray plain = Prim::aesGcmOpen(_reactionKey(messageKey, userId), QByteArrayView(envelope).sliced(1, 12),
                                            QByteArrayView(envelope).sliced(13));
  return QString::fromUtf8(plain);
}

namespace {

std::vector<qint64> signalTargets(const DeviceMap& map, qint64 userId, std::optional<qint64> deviceId) {
  std::vector<qint64> out;
  for (const auto& [user, ids] : map) {
    if (user != userId) continue;
    for (qint64 d : ids) {
      // Without a device id all of the user's devices are taken; with one, the result has that
      // device or nothing.
      if (!deviceId || *deviceId == d) out.push_back(d);
    }
  }
  return out;
}

}  // namespace

QCoro::Task<E2eEngine::SealedMap> E2eEngine::sealSignal(qint64 chatId, qint64 userId, std::optional<qint64> deviceId,
                                                        QByteArray payload) {
  return _locked([this, chatId, userId, deviceId, payload = std::move(payload)] {
    return _sealSignalJob(chatId, userId, deviceId, payload);
  });
}

QCoro::Task<E2eEngine::SealedMap> E2eEngine::_sealSignalJob(qint64 chatId, qint64 userId,
                                                            std::optional<qint64> deviceId, QByteArray payload) {
  std::vector<qint64> targets = signalTargets(co_await _devicesOf(chatId), userId, deviceId);
  // An empty result may come from an outdated cached list, so it is fetched once more. If the
  // device is still missing, the caller gets an empty map and no exception.
  if (targets.empty()) {
    forgetDevices(chatId);
    targets = signalTargets(co_await _devicesOf(chatId), userId, deviceId);
  }
  DeviceMap only;
  only.emplace_back(userId, std::move(targets));
  SealedMap sealed = co_await _fanOut(std::move(only), std::move(payload));
  co_await _save();
  co_return sealed;
}

QCoro::Task<bool> E2eEngine::hasDeviceNow(qint64 chatId, qint64 userId, qint64 deviceId) {
  // Dropped first, because the question is about the present moment and a cached list could still
  // name a device that was removed.
  forgetDevices(chatId);
  const DeviceMap map = co_await _devicesOf(chatId);
  co_return !signalTargets(map, userId, deviceId).empty();
}

QCoro::Task<std::optional<QByteArray>> E2eEngine::openSignal(qint64 userId, qint64 deviceId, QByteArray bytes) {
  QCoro::Task<std::optional<QByteArray>> job = _locked([this, userId, deviceId, bytes = std::move(bytes)] {
    return _openSignalJob(userId, deviceId, bytes);
  });
  // The job answers a failed decryption with nullopt, but _decryptFrom has marked the device by
  // then, so the sender is still told about a lost session.
  return _withGapReport(std::move(job));
}

QCoro::Task<std::optional<QByteArray>> E2eEngine::_openSignalJob(qint64 userId, qint64 deviceId, QByteArray bytes) {
  std::optional<QByteArray> plain;
  try {
    plain = _decryptFrom(userId, deviceId, bytes);
  } catch (const PelkCryptoException&) {
    co_return std::nullopt;
  }
  // Opening moved the ratchet and may have used up a one-time prekey, so the state is stored
  // before the plaintext is handed out.
  co_await _save();
  co_return plain;
}

}  // namespace pelk
