/*
 * Opens the account vault with the key set beforehand, or creates one and publishes its identity,
 * then derives from that same key the keys that seal user blobs. load suspends several times, and
 * after each wait that precedes a change of state it checks that key and connection are still the
 * ones it began with. If they were replaced, it ends quietly; if the connection is gone, it
 * throws. Sealing and opening blobs needs only the key and the user id, not an opened vault.
 */
#include "state/vault_model.h"

#include "bytes.h"
#include "crypto_error.h"
#include "labels.h"
#include "log.h"
#include "prim.h"
#include "state/client.h"

namespace pelk {

namespace {

const QString kVaultNoConnection = QStringLiteral("Нет соединения с сервером");

enum class VaultForm { current, older, newer, damaged };

// Looks only at the header: the magic, then the version byte at index 4, hence the minimum of 5
// bytes. A version that is neither current, 0x01 nor higher than the current one counts as
// damaged.
VaultForm formOf(const QByteArray& blob) {
  if (blob.size() < 5 || !blob.startsWith(labels::kVaultMagic)) return VaultForm::damaged;
  const char version = blob[4];
  if (version == AccountVault::kVersion) return VaultForm::current;
  if (version == 0x01) return VaultForm::older;
  if (version > AccountVault::kVersion) return VaultForm::newer;
  return VaultForm::damaged;
}

// Status 0 marks an error raised here rather than by the server; it also passes the 404 check in
// load and reaches the caller.
ApiError vaultRefused(const QString& message) { return ApiError(0, QStringLiteral("bad_response"), message); }

QCoro::Task<AccountVault> openCurrent(QByteArray blob, QByteArray key) {
  try {
    co_return AccountVault::open(blob, key);
  } catch (const PelkCryptoException& e) {
    // Only a failed decryption points to a wrong key and asks for a new sign-in; other faults keep
    // their own message.
    if (e.fault() != CryptoFault::DecryptFailed) throw vaultRefused(e.message());
    throw ApiError(401, QStringLiteral("unauthorized"), QStringLiteral("Сейф не открывается — войдите заново"));
  }
}

}  // namespace

const QByteArray& VaultModel::key() const {
  if (!_key) throw StateError(QStringLiteral("Нет ключа сейфа"));
  return *_key;
}

const AccountVault& VaultModel::account() const {
  if (!_account) throw StateError(QStringLiteral("Сейф не открыт"));
  return *_account;
}

void VaultModel::clear() {
  _key.reset();
  _account.reset();
  emit changed();
}

QCoro::Task<void> VaultModel::load(std::function<QCoro::Task<void>()> profileReady) {
  const QByteArray key = this->key();
  Api* api = _client.apiOrNull();
  if (!api) throw StateError(kVaultNoConnection);
  // Becomes null if the Api is destroyed during a wait. Comparing raw pointers alone could take a
  // new Api at the same address for the old one.
  const QPointer<Api> apiGuard(api);

  std::optional<AccountVault> vault;
  qint64 version = 0;
  try {
    const VaultDto dto = VaultDto::fromJson(co_await api->get(QStringLiteral("/api/vault")));
    version = dto.version;
    if (!dto.blob.isEmpty()) {
      // Only an absent vault or one of the known older form is replaced: a newer or a
      // damaged one stays on the server, since replacing it would lose the identity.
      switch (formOf(dto.blob)) {
        case VaultForm::current:
          vault = co_await openCurrent(dto.blob, key);
          break;
        case VaultForm::older:
          debugLog(QStringLiteral("сейф"), QStringLiteral("сейф старого образца — заводится заново"));
          break;
        case VaultForm::newer:
          throw vaultRefused(QStringLiteral("Сейф создан более новой версией Pelk — обновите программу"));
        case VaultForm::damaged:
          throw vaultRefused(cryptoFaultText(CryptoFault::VaultDamaged));
      }
    }
  } catch (const ApiError& e) {
    // 404 means that no vault exists yet, so the first one is written with version 0. An older
    // vault keeps the version just read: one read at 3 is replaced by a PUT carrying 3.
    if (e.status() != 404) throw;
    version = 0;
  }

  // Comes after the vault was read, so a refused vault throws before the profile step runs.
  if (profileReady) co_await profileReady();
  auto unchanged = [&] {
    if (!_client.apiOrNull()) throw StateError(kVaultNoConnection);
    return _key == key && apiGuard && _client.apiOrNull() == api;
  };
  if (!unchanged()) co_return;

  if (!vault) {
    AccountVault fresh = AccountVault::generate();
    const QByteArray sealed = fresh.seal(key);
    if (!unchanged()) co_return;
    bool conflict = false;
    try {
      const Json body = VaultDto{version, sealed}.toJson();
      const J answer = co_await api->put(QStringLiteral("/api/vault"), body);
      answer.integer("version");
      vault = std::move(fresh);
    } catch (const ApiError& e) {
      if (e.status() != 409 || !apiGuard) throw;
      // co_await is not allowed inside a catch handler, so the flag carries the conflict out of
      // it.
      conflict = true;
    }
    if (conflict) {
      // Another device published a vault meanwhile: use that one.
      const VaultDto dto = VaultDto::fromJson(co_await api->get(QStringLiteral("/api/vault")));
      vault = co_await openCurrent(dto.blob, key);
    }
  }
  if (!unchanged()) co_return;
  _account = vault;

  const QString identity = vault->identity().publicIdentity().base64String();
  const auto& me = _client.me();
  // The server already has this identity, so no PUT is needed.
  if (me && me->user.identity == identity) {
    emit changed();
    co_return;
  }
  Json body = Json::object();
  body["identity"] = ss(identity);
  const J answer = co_await api->put(QStringLiteral("/api/me/identity"), body);
  const MeDto profile = MeDto::fromJson(answer);
  if (!unchanged()) co_return;
  _client.setMe(profile);
  emit changed();
}

QByteArray VaultModel::blobKey(const QString& name) const {
  const QByteArray label(labels::kUserBlobLabel);
  // The name is part of the derivation, so "stickers" and "chats" get different keys from one
  // vault key.
  return Prim::hkdf(key(), label + '/' + name.toUtf8(), label);
}

QByteArray VaultModel::blobAad(const QString& name) const {
  return (name + QLatin1Char('|') + QString::number(_client.ownId())).toUtf8();
}

QCoro::Task<QByteArray> VaultModel::sealBlob(QString name, Json document) {
  // AES-GCM must not reuse a nonce under the same key, so each sealing draws a new one and puts it
  // in front for openBlob to split off.
  const QByteArray nonce = randomBytes(Prim::kNonceSize);
  const QByteArray plain = QByteArray::fromStdString(document.dump());
  co_return nonce + Prim::aesGcmSeal(blobKey(name), nonce, plain, blobAad(name));
}

QCoro::Task<Json> VaultModel::openBlob(QString name, QByteArray bytes) {
  // Must come before first(), which requires at least that many bytes.
  if (bytes.size() < Prim::kNonceSize) throw PelkCryptoException(CryptoFault::DamagedData);
  const QByteArray plain =
      Prim::aesGcmOpen(blobKey(name), bytes.first(Prim::kNonceSize), bytes.mid(Prim::kNonceSize), blobAad(name));
  co_return Json::parse(plain.toStdString());
}

}  // namespace pelk
