#pragma once
// Fixed keys shared by the fuzz targets and the seed writer, so seeds made in one
// process open in another.
#include <QByteArray>

#include "identity.h"
#include "signal/session.h"

namespace pelk::fuzz {

inline QByteArray fixedBytes(char fill, int size = 32) { return QByteArray(size, fill); }

inline QByteArray messageKey() { return fixedBytes('\x42'); }
inline QByteArray historyKey() { return fixedBytes('\x43'); }
inline QByteArray vaultKey() { return fixedBytes('\x44'); }

inline IdentityKeyPair identity(char seed) {
  return IdentityKeyPair(SigningKeyPair::fromSeed(fixedBytes(seed)),
                         DhKeyPair::fromPrivate(fixedBytes(char(seed + 1))));
}
inline IdentityKeyPair alice() { return identity('\x10'); }
inline IdentityKeyPair bob() { return identity('\x20'); }

inline DhKeyPair bobSignedPreKey() { return DhKeyPair::fromPrivate(fixedBytes('\x30')); }
inline DhKeyPair bobOneTimePreKey() { return DhKeyPair::fromPrivate(fixedBytes('\x31')); }

// Bob's prekeys: signed prekey 1 and one-time prekey 7.
class BobPreKeys : public PreKeyStore {
 public:
  std::optional<DhKeyPair> signedPreKey(qint64 id) const override {
    if (id == 1) return bobSignedPreKey();
    return std::nullopt;
  }
  std::optional<DhKeyPair> oneTimePreKey(qint64 id) const override {
    if (id == 7) return bobOneTimePreKey();
    return std::nullopt;
  }
};

inline PreKeyBundle bobBundle() {
  PreKeyBundle b;
  b.identity = bob().publicIdentity();
  b.signedPreKeyId = 1;
  b.signedPreKey = bobSignedPreKey().publicKey();
  b.signedPreKeySignature = bob().sign().sign(SignedPreKey::signedBytes(b.signedPreKey));
  b.oneTimePreKeyId = 7;
  b.oneTimePreKey = bobOneTimePreKey().publicKey();
  return b;
}

// Input framing of the session target: messages as [u16 big-endian length][bytes].
inline QByteArray frame(const QList<QByteArray>& messages) {
  QByteArray out;
  for (const auto& m : messages) {
    const int n = std::min<int>(int(m.size()), 0xffff);
    out.append(char(n >> 8)).append(char(n & 0xff)).append(m.left(n));
  }
  return out;
}

}  // namespace pelk::fuzz
