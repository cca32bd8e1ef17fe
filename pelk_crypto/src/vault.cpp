/*
 * Derives the login keys from a password and seals the account's identity and history key under
 * one of them. A vault goes through toJson and AES-GCM in seal, and open checks the frame before
 * it decrypts and parses.
 */
#include "vault.h"

#include "bytes.h"
#include "crypto_error.h"
#include "crypto_worker.h"
#include "labels.h"
#include "prim.h"

namespace pelk {

LoginKeys LoginKeys::deriveBlocking(const QString& password, QByteArrayView salt, int iterations) {
  const QByteArray seed = Prim::pbkdf2Blocking(utf8Bytes(password), salt, iterations);
  // The slow PBKDF2 runs once; the two info labels make separate keys from its seed.
  return LoginKeys{Prim::hkdf(seed, labels::kAuthKeyInfo, {}), Prim::hkdf(seed, labels::kVaultKeyInfo, {})};
}

QCoro::Task<LoginKeys> LoginKeys::derive(QString password, QByteArray salt, int iterations) {
  // The lambda owns copies of the arguments, so the pool worker does not read this coroutine's
  // variables.
  auto task = onWorker([password, salt, iterations] { return deriveBlocking(password, salt, iterations); });
  co_return co_await std::move(task);
}

AccountVault AccountVault::generate() {
  IdentityKeyPair identity = IdentityKeyPair::generate();
  return AccountVault(std::move(identity), randomBytes(32));
}

QByteArray AccountVault::seal(QByteArrayView vaultKey) const {
  const QByteArray nonce = randomBytes(Prim::kNonceSize);
  const QByteArray plaintext = QByteArray::fromStdString(toJson().dump());
  const QByteArray sealed = Prim::aesGcmSeal(vaultKey, nonce, plaintext, labels::kVaultMagic);
  return concat({QByteArrayView(labels::kVaultMagic), QByteArrayView(&kVersion, 1), nonce, sealed});
}

AccountVault AccountVault::open(QByteArrayView blob, QByteArrayView vaultKey) {
  // 33 is 4 magic, 1 version, 12 nonce and 16 tag bytes. The length test also guards the read of
  // blob[4] below.
  if (blob.size() < kMinSealedSize || blob.first(4) != QByteArrayView(labels::kVaultMagic)) {
    throw PelkCryptoException(CryptoFault::VaultDamaged);
  }
  if (blob[4] != kVersion) throw PelkCryptoException(CryptoFault::VaultOldKind);
  // The nonce starts at offset 5 and the ciphertext with its tag at 17, as seal lays them out.
  const QByteArray plaintext = Prim::aesGcmOpen(vaultKey, blob.sliced(5, Prim::kNonceSize),
                                                blob.sliced(5 + Prim::kNonceSize), labels::kVaultMagic);
  return fromJson(J::decode(plaintext));
}

Json AccountVault::toJson() const {
  Json out = Json::object();
  out["v"] = 2;
  out["identity"] = _identity.toJson();
  out["history"] = ss(b64e(_history));
  return out;
}

AccountVault AccountVault::fromJson(const J& j) {
  IdentityKeyPair identity = IdentityKeyPair::fromJson(j.obj("identity"));
  return AccountVault(std::move(identity), j.bytes("history"));
}

}  // namespace pelk
