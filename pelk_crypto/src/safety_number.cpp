/*
 * Turns two identities into something users can compare: each side is reduced to a 32-byte
 * fingerprint by iterated SHA-512, and the pair is then rendered as sorted decimal digits or
 * packed unsorted for a QR code. The blocking functions do the work, and the coroutines keep those
 * hash rounds off the calling thread.
 */
#include "safety_number.h"

#include "bytes.h"
#include "crypto_worker.h"
#include "ossl.h"
#include "prim.h"

#include <openssl/evp.h>

#include <memory>

namespace pelk {

namespace {

// Six groups of five bytes, each read as a 40-bit number modulo 100000, as 5 digits.
QString digitsOf(const QByteArray& fingerprint) {
  QString out;
  out.reserve(30);
  for (int group = 0; group < 6; ++group) {
    quint64 value = 0;
    // Builds the value big-endian: bytes 00 00 01 86 A1 give 100001, which modulo 100000 is 1 and
    // prints as 00001. Six groups use the first 30 bytes of the fingerprint.
    for (int i = 0; i < 5; ++i) value = (value << 8) | uchar(fingerprint[group * 5 + i]);
    out += QStringLiteral("%1").arg(value % 100000, 5, 10, QLatin1Char('0'));
  }
  return out;
}

}  // namespace

QByteArray SafetyNumber::fingerprint(const IdentityPublic& identity, qint64 userId) {
  const QByteArray id = identity.bytes();
  QByteArray h = Prim::sha512(concat({QByteArrayView("\0\0", 2), id, QByteArray::number(userId)}));
  // One digest context for all rounds: a fresh one per round costs more than the hashing.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) ossl::fail("SHA-512");
  unsigned char* state = ossl::u(h.data());
  for (int i = 0; i < kIterations; ++i) {
    unsigned int len = 0;
    // The 64-byte state is read before the final call overwrites it in place, so each round hashes
    // the previous digest plus the identity.
    if (EVP_DigestInit_ex2(ctx.get(), EVP_sha512(), nullptr) != 1 || EVP_DigestUpdate(ctx.get(), state, 64) != 1 ||
        EVP_DigestUpdate(ctx.get(), id.constData(), size_t(id.size())) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), state, &len) != 1) {
      ossl::fail("SHA-512");
    }
  }
  return h.left(32);
}

QString SafetyNumber::digitsBlocking(const IdentityPublic& own, qint64 ownId, qint64 peerId,
                                     const IdentityPublic& peer) {
  const QString a = digitsOf(fingerprint(own, ownId));
  const QString b = digitsOf(fingerprint(peer, peerId));
  // Both strings have 30 digits, so text order is numeric order and either side builds the same
  // result.
  return a <= b ? a + b : b + a;
}

QByteArray SafetyNumber::qrBlocking(const IdentityPublic& own, qint64 ownId, qint64 peerId,
                                    const IdentityPublic& peer) {
  // The peer's own payload has the two fingerprints swapped, so a comparison must cross them.
  return concat({QByteArrayView("\x01", 1), fingerprint(own, ownId), fingerprint(peer, peerId)});
}

QCoro::Task<QString> SafetyNumber::digits(IdentityPublic own, qint64 ownId, qint64 peerId, IdentityPublic peer) {
  auto task = onWorker([own, ownId, peerId, peer] { return digitsBlocking(own, ownId, peerId, peer); });
  co_return co_await std::move(task);
}

QCoro::Task<QByteArray> SafetyNumber::qr(IdentityPublic own, qint64 ownId, qint64 peerId, IdentityPublic peer) {
  auto task = onWorker([own, ownId, peerId, peer] { return qrBlocking(own, ownId, peerId, peer); });
  co_return co_await std::move(task);
}

}  // namespace pelk
