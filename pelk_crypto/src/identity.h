#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <functional>
#include <optional>

#include "json.h"

namespace pelk {

// Ed25519 signing pair: the 32-byte seed and its public key. JSON {"k": seed, "p": public}.
class SigningKeyPair {
 public:
  SigningKeyPair() = default;
  static SigningKeyPair generate();
  // FormatError when the seed is not 32 bytes.
  static SigningKeyPair fromSeed(QByteArrayView seed);

  const QByteArray& seed() const { return _seed; }
  const QByteArray& publicKey() const { return _public; }
  bool isNull() const { return _seed.isEmpty(); }

  // 64-byte Ed25519 signature.
  QByteArray sign(QByteArrayView message) const;
  // False for a key that is not 32 bytes, a signature that is not 64 bytes, or any failure.
  static bool verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

  Json toJson() const;
  static SigningKeyPair fromJson(const J& j);
  bool operator==(const SigningKeyPair& other) const;

 private:
  SigningKeyPair(QByteArray seed, QByteArray pub) : _seed(std::move(seed)), _public(std::move(pub)) {}
  QByteArray _seed;
  QByteArray _public;
};

// X25519 agreement pair. The private bytes are kept as generated (unclamped).
// JSON {"k": private, "p": public}.
class DhKeyPair {
 public:
  DhKeyPair() = default;
  static DhKeyPair generate();
  // FormatError when the private key is not 32 bytes.
  static DhKeyPair fromPrivate(QByteArrayView privateKey);

  const QByteArray& privateKey() const { return _private; }
  const QByteArray& publicKey() const { return _public; }
  bool isNull() const { return _private.isEmpty(); }

  // 32-byte X25519 shared secret. Refuses a peer key that is not 32 bytes with
  // "Открытый ключ X25519 — 32 байта" and a low-order one with "Недопустимый открытый ключ".
  QByteArray agree(QByteArrayView peerPublicKey) const;

  Json toJson() const;
  static DhKeyPair fromJson(const J& j);
  bool operator==(const DhKeyPair& other) const;

 private:
  DhKeyPair(QByteArray priv, QByteArray pub) : _private(std::move(priv)), _public(std::move(pub)) {}
  QByteArray _private;
  QByteArray _public;
};

// Public half of an account identity: Ed25519 key and X25519 key; 65 bytes on the wire
// (0x01, Ed25519, X25519).
class IdentityPublic {
 public:
  static constexpr qsizetype kSize = 65;
  static constexpr char kVersion = 0x01;

  IdentityPublic() = default;
  IdentityPublic(QByteArray signKey, QByteArray dhKey) : _sign(std::move(signKey)), _dh(std::move(dhKey)) {}

  const QByteArray& signKey() const { return _sign; }
  const QByteArray& dhKey() const { return _dh; }

  QByteArray bytes() const;
  QString base64String() const;
  // "Повреждённый ключ личности" for a length other than 65 or a first byte other than 0x01.
  static IdentityPublic fromBytes(QByteArrayView bytes);
  // FormatError for text that is not base64, then as fromBytes.
  static IdentityPublic fromBase64(const QString& text);

  bool operator==(const IdentityPublic& other) const;
  size_t hash() const;

 private:
  QByteArray _sign;
  QByteArray _dh;
};

inline size_t qHash(const IdentityPublic& id, size_t seed = 0) { return id.hash() ^ seed; }

// The account identity. JSON {"sign": …, "dh": …}.
class IdentityKeyPair {
 public:
  IdentityKeyPair() = default;
  IdentityKeyPair(SigningKeyPair sign, DhKeyPair dh) : _sign(std::move(sign)), _dh(std::move(dh)) {}
  static IdentityKeyPair generate();

  const SigningKeyPair& sign() const { return _sign; }
  const DhKeyPair& dh() const { return _dh; }
  IdentityPublic publicIdentity() const { return IdentityPublic(_sign.publicKey(), _dh.publicKey()); }

  Json toJson() const;
  static IdentityKeyPair fromJson(const J& j);
  bool operator==(const IdentityKeyPair& other) const = default;

 private:
  SigningKeyPair _sign;
  DhKeyPair _dh;
};

// A device's medium-term agreement key, signed by the account identity.
// JSON {"id", "key", "sig", "at"}.
class SignedPreKey {
 public:
  SignedPreKey() = default;
  SignedPreKey(qint64 id, DhKeyPair key, QByteArray signature, qint64 createdAtMs)
      : _id(id), _key(std::move(key)), _signature(std::move(signature)), _createdAt(createdAtMs) {}
  // A new pair signed with the identity, stamped with the clock's time.
  static SignedPreKey generate(const IdentityKeyPair& identity, qint64 id);
  // Whether signature is the identity's signature over this public key; never throws.
  static bool verify(const IdentityPublic& identity, QByteArrayView publicKey, QByteArrayView signature);
  // The bytes a signed prekey's signature covers: the label, then the public key.
  static QByteArray signedBytes(QByteArrayView publicKey);

  qint64 id() const { return _id; }
  const DhKeyPair& key() const { return _key; }
  const QByteArray& signature() const { return _signature; }
  qint64 createdAt() const { return _createdAt; }

  Json toJson() const;
  static SignedPreKey fromJson(const J& j);
  bool operator==(const SignedPreKey& other) const = default;

 private:
  qint64 _id = 0;
  DhKeyPair _key;
  QByteArray _signature;
  qint64 _createdAt = 0;
};

// A single-use agreement key. JSON {"id", "key"}.
class OneTimePreKey {
 public:
  OneTimePreKey() = default;
  OneTimePreKey(qint64 id, DhKeyPair key) : _id(id), _key(std::move(key)) {}
  static OneTimePreKey generate(qint64 id);

  qint64 id() const { return _id; }
  const DhKeyPair& key() const { return _key; }

  Json toJson() const;
  static OneTimePreKey fromJson(const J& j);
  bool operator==(const OneTimePreKey& other) const = default;

 private:
  qint64 _id = 0;
  DhKeyPair _key;
};

// Another device's published keys, as the engine builds them from a server bundle.
struct PreKeyBundle {
  IdentityPublic identity;
  qint64 signedPreKeyId = 0;
  QByteArray signedPreKey;           // 32 bytes
  QByteArray signedPreKeySignature;  // 64 bytes
  std::optional<qint64> oneTimePreKeyId;
  std::optional<QByteArray> oneTimePreKey;  // present exactly when the id is
};

}  // namespace pelk

template <>
struct std::hash<pelk::IdentityPublic> {
  size_t operator()(const pelk::IdentityPublic& id) const noexcept { return id.hash(); }
};
