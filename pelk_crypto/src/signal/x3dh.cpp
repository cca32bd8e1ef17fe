/*
 * Computes the X3DH shared secret on both sides: each makes three or four Diffie-Hellman
 * agreements and feeds them to one HKDF. The two sides must use the same order and the same choice
 * of one-time prekey, or their secrets differ.
 */
#include "x3dh.h"

#include "crypto_error.h"
#include "labels.h"
#include "prim.h"

namespace pelk {

namespace {

// HKDF over F (32 bytes of 0xFF) and the agreement outputs, zero salt.
QByteArray kdf(std::initializer_list<QByteArray> outputs) {
  // With 32-byte agreements the material is 128 bytes for three and 160 for four.
  QByteArray material(32, char(0xFF));
  for (const auto& dh : outputs) material += dh;
  return Prim::hkdf(material, QByteArrayView(labels::kX3dhInfo), QByteArray(32, '\0'), 32);
}

}  // namespace

X3dhResult X3dh::initiate(const PreKeyBundle& bundle, const IdentityKeyPair& own) {
  if (!SignedPreKey::verify(bundle.identity, bundle.signedPreKey, bundle.signedPreKeySignature)) {
    throw PelkCryptoException(CryptoFault::PeerSignatureMismatch);
  }
  DhKeyPair ephemeral = DhKeyPair::generate();
  const QByteArray dh1 = own.dh().agree(bundle.signedPreKey);
  const QByteArray dh2 = ephemeral.agree(bundle.identity.dhKey());
  const QByteArray dh3 = ephemeral.agree(bundle.signedPreKey);
  QByteArray secret;
  if (bundle.oneTimePreKey) {
    secret = kdf({dh1, dh2, dh3, ephemeral.agree(*bundle.oneTimePreKey)});
  } else {
    secret = kdf({dh1, dh2, dh3});
  }
  return {secret, associatedData(own.publicIdentity(), bundle.identity), std::move(ephemeral)};
}

QByteArray X3dh::respond(QByteArrayView ephemeralPublic, const IdentityPublic& initiator,
                         const IdentityKeyPair& own, const std::optional<DhKeyPair>& oneTime,
                         const DhKeyPair& signedPreKey) {
  // Each agreement mirrors the one of the same name in initiate, with private and public halves
  // swapped: dh1 there is identity with signed prekey, here signed prekey with identity.
  const QByteArray dh1 = signedPreKey.agree(initiator.dhKey());
  const QByteArray dh2 = own.dh().agree(ephemeralPublic);
  const QByteArray dh3 = signedPreKey.agree(ephemeralPublic);
  if (oneTime) return kdf({dh1, dh2, dh3, oneTime->agree(ephemeralPublic)});
  return kdf({dh1, dh2, dh3});
}

QByteArray X3dh::associatedData(const IdentityPublic& first, const IdentityPublic& second) {
  return first.bytes() + second.bytes();
}

}  // namespace pelk
