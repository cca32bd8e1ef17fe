/*
 * Builds a self-signed P-256 certificate and its private key as PEM text, plus the SHA-256
 * fingerprint of the certificate. LanIdentity::generate draws a random scalar and serial, and
 * buildLanCertificate turns them into DER. It signs the certificate body through
 * signP256Deterministic, so the same scalar, serial and time give the same bytes. The der helpers
 * write ASN.1 by hand, from the inside out, because each length prefix needs its finished content.
 * OpenSSL supplies the curve and big-number arithmetic, and its failures surface as exceptions.
 */
#include "lan_tls.h"

#include <QCryptographicHash>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace pelk {

namespace der {

// Lengths below 128 take one byte. Longer ones take 0x80 plus the count of length bytes, then the
// length big-endian without leading zeros: 200 gives 81 C8, 300 gives 82 01 2C.
QByteArray tlv(quint8 tag, const QByteArray& content) {
  QByteArray out(1, char(tag));
  const qsizetype n = content.size();
  if (n < 128) {
    out.append(char(n));
  } else {
    QByteArray length;
    for (qsizetype v = n; v > 0; v >>= 8) length.prepend(char(v & 0xff));
    out.append(char(0x80 + length.size()));
    out.append(length);
  }
  return out + content;
}

QByteArray seq(const QList<QByteArray>& items) { return tlv(0x30, items.join()); }
// Joins the items in the order given, while DER wants the members of a SET OF sorted, so a caller
// passing several must sort them first. The certificate name passes just one.
QByteArray set(const QList<QByteArray>& items) { return tlv(0x31, items.join()); }

// The first two arcs share one number, 40 * first + second, so 1.2 becomes 2A. Each number is then
// written in 7-bit groups, high group first, with the top bit set on all but the last: 840 = 6 *
// 128 + 72 gives 86 48.
QByteArray oid(const QList<quint64>& arcs) {
  QByteArray content;
  const auto base128 = [&content](quint64 v) {
    QByteArray groups(1, char(v & 0x7f));
    for (v >>= 7; v > 0; v >>= 7) groups.prepend(char(0x80 | (v & 0x7f)));
    content.append(groups);
  };
  base128(40 * arcs.value(0) + arcs.value(1));
  for (qsizetype i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  return tlv(0x06, content);
}

QByteArray unsignedBytes(const QByteArray& number) {
  qsizetype i = 0;
  while (i < number.size() && number[i] == 0) ++i;
  return number.mid(i);
}

// Left-pads to exactly 32 bytes, since a big-endian number keeps its value only when the zeros go
// in front. Surplus leading zeros are dropped before the length check.
QByteArray fixed(const QByteArray& number) {
  const QByteArray bytes = unsignedBytes(number);
  if (bytes.size() > 32) throw std::invalid_argument("number longer than 32 bytes");
  return QByteArray(32 - bytes.size(), '\0') + bytes;
}

// DER integers are signed and minimal. A leading zero goes only if the next byte has its top bit
// clear, and one is added if the first byte would read as negative: 00 7F becomes 7F, 00 80 stays,
// 80 becomes 00 80.
QByteArray intBytes(const QByteArray& bytes) {
  qsizetype i = 0;
  while (i + 1 < bytes.size() && bytes[i] == 0 && !(quint8(bytes[i + 1]) & 0x80)) ++i;
  QByteArray content = bytes.mid(i);
  if (!content.isEmpty() && (quint8(content[0]) & 0x80)) content.prepend('\0');
  return tlv(0x02, content);
}

// Zero strips down to nothing, so one zero byte is put back and it encodes as 02 01 00 rather than
// with empty content.
QByteArray integer(const QByteArray& number) {
  const QByteArray bytes = unsignedBytes(number);
  return intBytes(bytes.isEmpty() ? QByteArray(1, '\0') : bytes);
}

QByteArray octets(const QByteArray& bytes) { return tlv(0x04, bytes); }
// The leading zero byte is the count of unused bits in the last byte; whole bytes leave none.
QByteArray bitString(const QByteArray& bytes) { return tlv(0x03, QByteArray(1, '\0') + bytes); }
QByteArray utf8(const QString& text) { return tlv(0x0C, text.toUtf8()); }

QByteArray utcTime(const QDateTime& time) {
  return tlv(0x17, time.toUTC().toString(QStringLiteral("yyMMddHHmmss")).toLatin1() + 'Z');
}

QByteArray pem(const QByteArray& label, const QByteArray& der) {
  QByteArray out = "-----BEGIN " + label + "-----\n";
  const QByteArray b64 = der.toBase64();
  for (qsizetype i = 0; i < b64.size(); i += 64) out += b64.mid(i, 64) + '\n';
  return out + "-----END " + label + "-----\n";
}

}  // namespace der

namespace {

// Clears the number before freeing it, because these hold the private key and the signing nonces.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("P-256: ") + what); }

template <typename T>
T check(T value, const char* what) {
  if (!value) fail(what);
  return value;
}

// Compares with 1 rather than testing for non-zero, so negative OpenSSL error codes fail too.
void ok(int rc, const char* what) {
  if (rc != 1) fail(what);
}

Bn bn() { return Bn(check(BN_new(), "BN_new")); }
Bn bnOf(const QByteArray& bytes) {
  return Bn(check(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()), nullptr),
                  "BN_bin2bn"));
}
// Pads on the left to 32 bytes. A plain conversion would drop leading zeros and change what is fed
// to the HMAC.
QByteArray bytes32(const BIGNUM* n) {
  QByteArray out(32, Qt::Uninitialized);
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32) != 32) fail("BN_bn2binpad");
  return out;
}

Group p256() { return Group(check(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), "curve")); }

// HMAC-SHA256 with the algorithm fetched once and a fresh context for each call, so calls share no
// running state.
class Hmac {
 public:
  Hmac() : _mac(check(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC")) {}
  QByteArray operator()(const QByteArray& key, const QByteArray& data) const {
    EVP_MAC_CTX* ctx = check(EVP_MAC_CTX_new(_mac.get()), "HMAC context");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    QByteArray out(32, Qt::Uninitialized);
    size_t length = 0;
    const bool good =
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()), params) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) == 1 &&
        EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, 32) == 1 && length == 32;
    // Freed before the result is tested, because fail throws and the raw pointer has no owner.
    EVP_MAC_CTX_free(ctx);
    if (!good) fail("HMAC");
    return out;
  }

 private:
  std::unique_ptr<EVP_MAC, MacFree> _mac;
};

// Multiplies the curve's generator by d and writes the point uncompressed: a 04 byte, then x and y
// at 32 bytes each, 65 in all.
QByteArray publicPoint(const EC_GROUP* group, const BIGNUM* d, BN_CTX* ctx) {
  Point p(check(EC_POINT_new(group), "EC_POINT_new"));
  ok(EC_POINT_mul(group, p.get(), d, nullptr, nullptr, ctx), "EC_POINT_mul");
  QByteArray out(65, Qt::Uninitialized);
  if (EC_POINT_point2oct(group, p.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), 65, ctx) != 65) {
    fail("point2oct");
  }
  return out;
}

// A usable scalar is exactly 32 bytes and lies in 1 to order - 1. Signing nonces must meet the
// same range.
bool validScalar(const QByteArray& scalar, const BIGNUM* order) {
  if (scalar.size() != 32) return false;
  Bn d = bnOf(scalar);
  return !BN_is_zero(d.get()) && BN_cmp(d.get(), order) < 0;
}

const QList<quint64> kEcdsaSha256{1, 2, 840, 10045, 4, 3, 2};
const QList<quint64> kEcPublicKey{1, 2, 840, 10045, 2, 1};
const QList<quint64> kPrime256v1{1, 2, 840, 10045, 3, 1, 7};
const QList<quint64> kCommonName{2, 5, 4, 3};

}  // namespace

// ECDSA with the nonce derived from key and message as in RFC 6979, so signing needs no random
// source. Throws std::invalid_argument for an unusable scalar and std::runtime_error when OpenSSL
// fails.
QByteArray signP256Deterministic(const QByteArray& scalar, const QByteArray& message) {
  Group group = p256();
  const BIGNUM* q = EC_GROUP_get0_order(group.get());
  if (!validScalar(scalar, q)) throw std::invalid_argument("bad P-256 private key");
  std::unique_ptr<BN_CTX, CtxFree> ctx(check(BN_CTX_new(), "BN_CTX_new"));
  Bn d = bnOf(scalar);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);

  // bits2octets of the digest: the digest as an integer reduced mod q.
  const QByteArray h1 = QCryptographicHash::hash(message, QCryptographicHash::Sha256);
  Bn e = bnOf(h1);
  // One subtraction is a full reduction: the digest is below 2^256 and q is above 2^255, so it is
  // always less than 2q.
  if (BN_cmp(e.get(), q) >= 0) ok(BN_sub(e.get(), e.get(), q), "BN_sub");
  const QByteArray x = bytes32(d.get());
  const QByteArray hx = bytes32(e.get());

  const Hmac hmac;
  QByteArray v(32, '\x01');
  QByteArray k(32, '\0');
  // The appended '\0' and '\x01' are single separator bytes that make the two rounds differ. The
  // order k, v, k, v is fixed by the scheme; changing it would yield other nonces.
  k = hmac(k, v + '\0' + x + hx);
  v = hmac(k, v);
  k = hmac(k, v + '\x01' + x + hx);
  v = hmac(k, v);

  // Exponent for the inverse: modulo a prime q, a^(q-2) is 1/a. With q = 7, 3^5 = 243 leaves 5,
  // and 3 * 5 = 15 leaves 1.
  Bn qMinus2(check(BN_dup(q), "BN_dup"));
  ok(BN_sub_word(qMinus2.get(), 2), "BN_sub_word");
  Point point(check(EC_POINT_new(group.get()), "EC_POINT_new"));
  Bn rx = bn(), r = bn(), kInv = bn(), rd = bn(), sum = bn(), s = bn();
  for (;;) {
    v = hmac(k, v);  // qlen = hlen = 256 bits: one round gives T
    Bn nonce = bnOf(v);
    BN_set_flags(nonce.get(), BN_FLG_CONSTTIME);
    if (!BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), q) < 0) {
      ok(EC_POINT_mul(group.get(), point.get(), nonce.get(), nullptr, nullptr, ctx.get()), "EC_POINT_mul");
      ok(EC_POINT_get_affine_coordinates(group.get(), point.get(), rx.get(), nullptr, ctx.get()), "affine");
      // The x coordinate is taken modulo the field prime, which is larger than q, so it may still
      // need reducing.
      ok(BN_nnmod(r.get(), rx.get(), q, ctx.get()), "BN_nnmod");
      if (!BN_is_zero(r.get())) {
        // Inverse by Fermat with a constant-time exponentiation (q is prime).
        ok(BN_mod_exp_mont_consttime(kInv.get(), nonce.get(), qMinus2.get(), q, ctx.get(), nullptr), "inverse");
        ok(BN_mod_mul(rd.get(), r.get(), d.get(), q, ctx.get()), "BN_mod_mul");
        ok(BN_mod_add(sum.get(), e.get(), rd.get(), q, ctx.get()), "BN_mod_add");
        ok(BN_mod_mul(s.get(), kInv.get(), sum.get(), q, ctx.get()), "BN_mod_mul");
        if (!BN_is_zero(s.get())) break;
      }
    }
    // Reached when the nonce is out of range or r or s came out zero. Both k and v move on,
    // otherwise the next pass would not follow the scheme's sequence.
    k = hmac(k, v + '\0');
    v = hmac(k, v);
  }
  return der::seq({der::integer(bytes32(r.get())), der::integer(bytes32(s.get()))});
}

// The serial is taken by value because its first byte is altered below. Throws
// std::invalid_argument if the scalar is out of range.
LanCertificate buildLanCertificate(const QByteArray& scalar, QByteArray serial, const QDateTime& now) {
  Group group = p256();
  if (!validScalar(scalar, EC_GROUP_get0_order(group.get()))) {
    throw std::invalid_argument("bad P-256 private key");
  }
  std::unique_ptr<BN_CTX, CtxFree> ctx(check(BN_CTX_new(), "BN_CTX_new"));
  Bn d = bnOf(scalar);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  const QByteArray pub = publicPoint(group.get(), d.get(), ctx.get());

  // Clearing the top bit keeps the serial positive without an extra zero byte: 9F becomes 1F.
  if (!serial.isEmpty()) serial[0] = char(quint8(serial[0]) & 0x7f);
  const QByteArray name = der::seq({der::set({der::seq({der::oid(kCommonName), der::utf8(QStringLiteral("Pelk"))})})});
  // Used both inside the signed body and beside the signature; X.509 requires the two to be
  // identical. This algorithm carries no parameters.
  const QByteArray algorithm = der::seq({der::oid(kEcdsaSha256)});
  const QDateTime utc = now.toUTC();
  // The version value 2 means X.509 v3. The same name serves as issuer and subject, and validity
  // runs from one day before now to two days after, which tolerates a peer's clock being somewhat
  // off.
  const QByteArray tbs = der::seq({
      der::tlv(0xA0, der::integer(QByteArray(1, '\x02'))),
      der::integer(serial),
      algorithm,
      name,
      der::seq({der::utcTime(utc.addSecs(-86400)), der::utcTime(utc.addSecs(172800))}),
      name,
      der::seq({der::seq({der::oid(kEcPublicKey), der::oid(kPrime256v1)}), der::bitString(pub)}),
  });
  // The signature covers these exact bytes, so the same tbs must go into the certificate
  // unchanged.
  const QByteArray signature = signP256Deterministic(scalar, tbs);
  LanCertificate out;
  out.certificateDer = der::seq({tbs, algorithm, der::bitString(signature)});
  // The SEC 1 EC private key layout: version 1, the scalar at its full 32 bytes, then the curve
  // and public point under tags 0 and 1.
  out.keyDer = der::seq({der::integer(QByteArray(1, '\x01')), der::octets(der::fixed(scalar)),
                         der::tlv(0xA0, der::oid(kPrime256v1)), der::tlv(0xA1, der::bitString(pub))});
  return out;
}

LanIdentity LanIdentity::generate() {
  Group group = p256();
  const BIGNUM* q = EC_GROUP_get0_order(group.get());
  QByteArray scalar(32, Qt::Uninitialized);
  // Redraws instead of reducing modulo the order, which keeps the choice uniform over the valid
  // range.
  do {
    ok(RAND_priv_bytes(reinterpret_cast<unsigned char*>(scalar.data()), 32), "RAND_priv_bytes");
  } while (!validScalar(scalar, q));
  QByteArray serial(16, Qt::Uninitialized);
  ok(RAND_bytes(reinterpret_cast<unsigned char*>(serial.data()), 16), "RAND_bytes");
  const LanCertificate made = buildLanCertificate(scalar, serial, QDateTime::currentDateTimeUtc());
  // Wipes this local buffer once the encodings exist; the key itself lives on in keyPem.
  scalar.fill('\0');
  LanIdentity identity;
  identity.certificatePem = der::pem("CERTIFICATE", made.certificateDer);
  identity.keyPem = der::pem("EC PRIVATE KEY", made.keyDer);
  identity.fingerprint = fingerprintOf(made.certificateDer);
  return identity;
}

// Hashes the DER bytes, not the PEM text, so a caller must pass the certificate in DER form to get
// a matching value.
QByteArray LanIdentity::fingerprintOf(const QByteArray& der) {
  return QCryptographicHash::hash(der, QCryptographicHash::Sha256);
}

}  // namespace pelk
