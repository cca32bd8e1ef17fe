#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include "identity.h"
#include "json.h"

namespace pelk {

// The two keys a password yields: authKey goes to the server in place of the password,
// vaultKey seals the account vault and never leaves the device.
struct LoginKeys {
  QByteArray authKey;
  QByteArray vaultKey;

  // PBKDF2 of the password as typed, on a pool worker, then HKDF to the two keys.
  static QCoro::Task<LoginKeys> derive(QString password, QByteArray salt, int iterations);
  // The same on the calling thread, for workers.
  static LoginKeys deriveBlocking(const QString& password, QByteArrayView salt, int iterations);
};

// The account's identity and history key, kept on the server only as a sealed "PVLT" blob:
// "PVLT", version 0x02, 12-byte nonce, AES-256-GCM of the vault JSON with "PVLT" as associated data.
class AccountVault {
 public:
  static constexpr char kVersion = 0x02;
  static constexpr qsizetype kMinSealedSize = 33;

  AccountVault() = default;
  AccountVault(IdentityKeyPair identity, QByteArray history)
      : _identity(std::move(identity)), _history(std::move(history)) {}

  // A new identity and a new 32-byte history key.
  static AccountVault generate();

  const IdentityKeyPair& identity() const { return _identity; }
  const QByteArray& history() const { return _history; }

  // The sealed blob; a fresh nonce each time.
  QByteArray seal(QByteArrayView vaultKey) const;
  // "Сейф повреждён" for a short blob or one without the magic, "Сейф старого образца — его нужно
  // создать заново" for another version, the tag error for a wrong key or an altered blob.
  static AccountVault open(QByteArrayView blob, QByteArrayView vaultKey);

  // {"v": 2, "identity": …, "history": …}; "v" is not read back.
  Json toJson() const;
  static AccountVault fromJson(const J& j);

  bool operator==(const AccountVault& other) const = default;

 private:
  IdentityKeyPair _identity;
  QByteArray _history;
};

}  // namespace pelk
