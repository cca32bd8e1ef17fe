/*
 * Implements the key material of a device on OpenSSL: Ed25519 pairs that sign, X25519 pairs that
 * agree on a secret, and the identities and prekeys composed of them. Pairs hold raw 32-byte
 * arrays, and OpenSSL key objects are rebuilt from these for each operation, so no handle outlives
 * a call. An identity signs the public half of a signed prekey under a label, and a peer checks
 * that signature against the public identity before relying on the key. The JSON forms nest the
 * same way the types do, and each fromJson reads the fields its toJson writes.
 */
#include "identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bytes.h"
#include "clock.h"
#include "crypto_error.h"
#include "labels.h"
#include "ossl.h"

namespace pelk {

namespace {

// These deleters let unique_ptr release the OpenSSL objects on every way out, including the throws
// between creation and use.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One size serves the Ed25519 seed and public key, both X25519 keys and the shared secret.
constexpr qsizetype kKeySize = 32;
constexpr qsizetype kSignatureSize = 64;

using ossl::u;

void requireKeySize(QByteArrayView key, const char* what) { ossl::requireLength(key, kKeySize, what); }

Pkey rawPrivate(int type, QByteArrayView raw, const char* what) {
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, u(raw), size_t(raw.size())));
  if (!key) ossl::fail(what);
  return key;
}

QByteArray publicOf(const Pkey& key, const char* what) {
  QByteArray out(kKeySize, '\0');
  // Passed in as the room available and set by the call to the length written, which is why it is
  // checked again afterwards.
  size_t len = size_t(out.size());
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != size_t(kKeySize)) {
    ossl::fail(what);
  }
  return out;
}

// Reads a {"k", "p"} pair: both base64 byte fields of 32 bytes.
std::pair<QByteArray, QByteArray> readPair(const J& j) {
  // Both lengths are checked before a pair is built, so a record with a short or long key is
  // refused on reading and the message names the field.
  QByteArray k = j.bytes("k");
  QByteArray p = j.bytes("p");
  if (k.size() != kKeySize) throw FormatError(QStringLiteral("поле ") + j.pathOf("k") + QStringLiteral(": ожидалось 32 байта"));
  if (p.size() != kKeySize) throw FormatError(QStringLiteral("поле ") + j.pathOf("p") + QStringLiteral(": ожидалось 32 байта"));
  return {std::move(k), std::move(p)};
}

// Whether an Ed25519 public key is a canonical encoding (y < p; x = 0 only with the sign bit
// clear) of a point outside the eight of small order, under which any signature verifies.
// The library decodes a key without these checks.
bool acceptableSignKey(QByteArrayView key) {
  // Has to come first: the copy below reads exactly 32 bytes.
  if (key.size() != kKeySize) return false;
  unsigned char y[kKeySize];
  std::memcpy(y, key.data(), kKeySize);
  y[31] &= 0x7f;  // the sign of x; x = 0 (y = 1 or p - 1) is refused below with either sign
  // p = 2^255 - 19, little-endian: ed ff … ff 7f.
  const bool high = y[31] == 0x7f && std::all_of(y + 1, y + 31, [](unsigned char b) { return b == 0xff; });
  // With all higher bytes at their maximum, the lowest byte decides: 0xed is p itself, a second
  // spelling of 0, and is refused, while 0xec is p - 1 and goes on to the table.
  if (high && y[0] >= 0xed) return false;
  // The y of every small-order point: 0, 1, p - 1 and the two of order 8.
  static const unsigned char kSmall[][kKeySize] = {
      {0},
      {1},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
  };
  // The sign bit is already masked off, so one entry covers both signs. The five values stand for
  // all eight points: two for y = 0, one each for 1 and p - 1, and two for each y of order 8.
  for (const auto& small : kSmall) {
    if (std::memcmp(y, small, kKeySize) == 0) return false;
  }
  return true;
}

Json pairJson(const QByteArray& k, const QByteArray& p) {
  Json out = Json::object();
  out["k"] = ss(b64e(k));
  out["p"] = ss(b64e(p));
  return out;
}

}  // namespace

// --- SigningKeyPair ---

SigningKeyPair SigningKeyPair::generate() { return fromSeed(randomBytes(kKeySize)); }

// The seed is kept as the private half and the public key is computed from it, so the same seed
// gives the same pair.
SigningKeyPair SigningKeyPair::fromSeed(QByteArrayView seed) {
  requireKeySize(seed, "зерно Ed25519");
  const Pkey key = rawPrivate(EVP_PKEY_ED25519, seed, "Ed25519");
  return SigningKeyPair(seed.toByteArray(), publicOf(key, "Ed25519"));
}

QByteArray SigningKeyPair::sign(QByteArrayView message) const {
  requireKeySize(_seed, "зерно Ed25519");
  const Pkey key = rawPrivate(EVP_PKEY_ED25519, _seed, "Ed25519");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  QByteArray out(kSignatureSize, '\0');
  size_t len = size_t(out.size());
  // No digest is named because Ed25519 does its own hashing; it also needs the whole message in
  // one call, so there is no update step.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u(message),
                     size_t(message.size())) != 1 ||
      len != size_t(kSignatureSize)) {
    ossl::fail("Ed25519");
  }
  return out;
}

// A malformed key or signature gives false, the same answer as a signature that does not match, so
// callers have one refusal to handle.
bool SigningKeyPair::verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
  if (!acceptableSignKey(publicKey) || signature.size() != kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(publicKey), size_t(publicKey.size())));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), u(signature), size_t(signature.size()), u(message),
                                   size_t(message.size())) == 1;
  // A refused signature leaves entries in OpenSSL's per-thread error queue; clearing them keeps a
  // later, unrelated failure on this thread from reporting them.
  ERR_clear_error();
  return ok;
}

Json SigningKeyPair::toJson() const { return pairJson(_seed, _public); }

SigningKeyPair SigningKeyPair::fromJson(const J& j) {
  auto [k, p] = readPair(j);
  return SigningKeyPair(std::move(k), std::move(p));
}

bool SigningKeyPair::operator==(const SigningKeyPair& other) const {
  // The comparison goes through bytesEqual so that its time does not show where two seeds differ.
  return bytesEqual(_seed, other._seed) && bytesEqual(_public, other._public);
}

// --- DhKeyPair ---

DhKeyPair DhKeyPair::generate() { return fromPrivate(randomBytes(kKeySize)); }

// The private bytes are stored as given. X25519 fixes the bits it needs during the computation, so
// any 32 bytes serve as a private key.
DhKeyPair DhKeyPair::fromPrivate(QByteArrayView priv) {
  requireKeySize(priv, "закрытый ключ X25519");
  const Pkey key = rawPrivate(EVP_PKEY_X25519, priv, "X25519");
  return DhKeyPair(priv.toByteArray(), publicOf(key, "X25519"));
}

// Both sides reach the same 32 bytes, each from its own private key and the other's public key. A
// peer key of the wrong length and one that yields no usable secret are reported as different
// faults.
QByteArray DhKeyPair::agree(QByteArrayView peerPublicKey) const {
  if (peerPublicKey.size() != kKeySize) throw PelkCryptoException(CryptoFault::X25519KeyLength);
  requireKeySize(_private, "закрытый ключ X25519");
  const Pkey mine = rawPrivate(EVP_PKEY_X25519, _private, "X25519");
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(peerPublicKey), size_t(kKeySize)));
  if (!peer) ossl::fail("X25519");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) ossl::fail("X25519");
  QByteArray out(kKeySize, '\0');
  size_t len = size_t(out.size());
  // The library refuses an all-zero result (a low-order peer key) by failing the derive itself.
  const bool derived = EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) == 1 &&
                       len == size_t(kKeySize);
  // The failure is reported as a fault code instead, so the library's own entries are dropped
  // before the throw.
  ERR_clear_error();
  static const QByteArray zeros(kKeySize, '\0');
  // The comparison with zeros holds the rule here as well: an all-zero result would be the same
  // whatever the private key, so it is never returned as a secret.
  if (!derived || bytesEqual(out, zeros)) throw PelkCryptoException(CryptoFault::InvalidPublicKey);
  return out;
}

Json DhKeyPair::toJson() const { return pairJson(_private, _public); }

DhKeyPair DhKeyPair::fromJson(const J& j) {
  auto [k, p] = readPair(j);
  return DhKeyPair(std::move(k), std::move(p));
}

bool DhKeyPair::operator==(const DhKeyPair& other) const {
  return bytesEqual(_private, other._private) && bytesEqual(_public, other._public);
}

// --- IdentityPublic ---

QByteArray IdentityPublic::bytes() const { return concat({QByteArrayView("\x01", 1), _sign, _dh}); }

QString IdentityPublic::base64String() const { return b64e(bytes()); }

// Reverses bytes(): the version at 0, the signing key at 1 to 32 and the X25519 key at 33 to 64.
// The size is tested first because the index and the slices after it rely on it. The X25519 half
// gets its own check in DhKeyPair::agree, when it is used.
IdentityPublic IdentityPublic::fromBytes(QByteArrayView bytes) {
  if (bytes.size() != kSize || bytes[0] != kVersion || !acceptableSignKey(bytes.sliced(1, kKeySize))) {
    throw PelkCryptoException(CryptoFault::DamagedIdentity);
  }
  return IdentityPublic(bytes.sliced(1, kKeySize).toByteArray(), bytes.sliced(1 + kKeySize, kKeySize).toByteArray());
}

IdentityPublic IdentityPublic::fromBase64(const QString& text) {
  return fromBytes(b64d(text, QStringLiteral("ключ личности")));
}

bool IdentityPublic::operator==(const IdentityPublic& other) const { return bytesEqual(bytes(), other.bytes()); }

// Hashes the same bytes that equality compares, so equal identities get equal hashes, as hash
// containers require.
size_t IdentityPublic::hash() const { return ::qHash(bytes()); }

// --- IdentityKeyPair ---

IdentityKeyPair IdentityKeyPair::generate() {
  SigningKeyPair sign = SigningKeyPair::generate();
  return IdentityKeyPair(std::move(sign), DhKeyPair::generate());
}

Json IdentityKeyPair::toJson() const {
  Json out = Json::object();
  out["sign"] = _sign.toJson();
  out["dh"] = _dh.toJson();
  return out;
}

// Each half is read by its own type, so the length checks of readPair apply to all four keys.
IdentityKeyPair IdentityKeyPair::fromJson(const J& j) {
  return IdentityKeyPair(SigningKeyPair::fromJson(j.obj("sign")), DhKeyPair::fromJson(j.obj("dh")));
}

// --- prekeys ---

QByteArray SignedPreKey::signedBytes(QByteArrayView publicKey) {
  // The label ties the signature to this purpose: one made by the same identity key over other
  // data does not pass for a prekey signature. Signing and verifying both build their input here,
  // so a change to it invalidates signatures already made.
  return concat({QByteArrayView(labels::kSignedPreKey), publicKey});
}

SignedPreKey SignedPreKey::generate(const IdentityKeyPair& identity, qint64 id) {
  DhKeyPair key = DhKeyPair::generate();
  // Signed while key is still whole; the next statement moves it into the record.
  QByteArray signature = identity.sign().sign(signedBytes(key.publicKey()));
  return SignedPreKey(id, std::move(key), std::move(signature), Clock::current().nowMs());
}

// Takes bare public values, so a prekey received from a peer can be checked without building a
// SignedPreKey, which needs the private half.
bool SignedPreKey::verify(const IdentityPublic& identity, QByteArrayView publicKey, QByteArrayView signature) {
  return SigningKeyPair::verify(identity.signKey(), signedBytes(publicKey), signature);
}

Json SignedPreKey::toJson() const {
  Json out = Json::object();
  out["id"] = _id;
  out["key"] = _key.toJson();
  out["sig"] = ss(b64e(_signature));
  out["at"] = _createdAt;
  return out;
}

SignedPreKey SignedPreKey::fromJson(const J& j) {
  const qint64 id = j.integer("id");
  DhKeyPair key = DhKeyPair::fromJson(j.obj("key"));
  QByteArray sig = j.bytes("sig");
  // A record without "at" is accepted and gets creation time 0, the oldest a non-negative time can
  // be.
  return SignedPreKey(id, std::move(key), std::move(sig), j.intOrNull("at").value_or(0));
}

// Unlike a signed prekey, it carries no signature and no creation time, only the id and the pair.
OneTimePreKey OneTimePreKey::generate(qint64 id) { return OneTimePreKey(id, DhKeyPair::generate()); }

Json OneTimePreKey::toJson() const {
  Json out = Json::object();
  out["id"] = _id;
  out["key"] = _key.toJson();
  return out;
}

OneTimePreKey OneTimePreKey::fromJson(const J& j) {
  const qint64 id = j.integer("id");
  return OneTimePreKey(id, DhKeyPair::fromJson(j.obj("key")));
}

}  // namespace pelk
