/*
 * Checks DER and PEM encoders, a deterministic P-256 signature and the certificates and keys built
 * with them. Small encodings are compared with fixed hex, while whole certificates and keys go
 * back through OpenSSL and Qt, so an independent parser has to agree with the bytes. The OpenSSL
 * helpers return owning pointers that are null when parsing fails, so the tests assert on them
 * before use. Fixed inputs must give identical certificates on repeated builds; the last test
 * draws fresh identities instead.
 */
#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslKey>
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "p2p/lan_tls.h"

namespace pelk {
namespace {

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

struct DerRow {
  const char* name;
  QByteArray bytes;
  const char* expectedHex;
};

// The first four rows keep just the tag and length bytes: 127 still fits one length byte, 7f,
// while 128 needs 81 80 and 256 needs 82 01 00. In an object identifier the first two arcs share a
// byte, 40 * 1 + 2 = 42 = 2a, and 840 = 6 * 128 + 72 becomes 86 48. DER integers are signed, so a
// value whose top bit is set gets a zero in front: 80 becomes 00 80.
TEST(LanTls, DerWriterRows) {
  // Encoded as the 13 characters 491231235959Z, hence the length 0d after the tag 17.
  const QDateTime lastSecond(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC);
  const DerRow rows[] = {
      {"length 127", der::tlv(0x04, QByteArray(127, 'a')).left(2), "047f"},
      {"length 128", der::tlv(0x04, QByteArray(128, 'a')).left(3), "048180"},
      {"length 255", der::tlv(0x04, QByteArray(255, 'a')).left(3), "0481ff"},
      {"length 256", der::tlv(0x04, QByteArray(256, 'a')).left(4), "04820100"},
      {"ecdsa-with-SHA256", der::oid({1, 2, 840, 10045, 4, 3, 2}), "06082a8648ce3d040302"},
      {"id-ecPublicKey", der::oid({1, 2, 840, 10045, 2, 1}), "06072a8648ce3d0201"},
      {"prime256v1", der::oid({1, 2, 840, 10045, 3, 1, 7}), "06082a8648ce3d030107"},
      {"common name", der::oid({2, 5, 4, 3}), "0603550403"},
      {"utc time", der::utcTime(lastSecond), "170d3439313233313233353935395a"},
      {"zero", der::integer(QByteArray()), "020100"},
      {"high bit", der::integer(hex("80")), "02020080"},
      {"leading zeros", der::integer(hex("00007f")), "02017f"},
      {"int bytes keep sign zero", der::intBytes(hex("000080")), "02020080"},
      {"fixed", der::fixed(hex("0102")), "0000000000000000000000000000000000000000000000000000000000000102"},
      {"bit string", der::bitString("ab"), "0303006162"},
      {"utf8", der::utf8(QStringLiteral("Pelk")), "0c0450656c6b"},
      {"set keeps order", der::set({hex("0201ff"), hex("020101")}), "31060201ff020101"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.bytes.toHex(), QByteArray(row.expectedHex)) << row.name;
}

TEST(LanTls, PemInLinesOf64) {
  const QByteArray text = der::pem("CERTIFICATE", QByteArray(100, 'x'));
  // The last line feed leaves an empty piece behind it, so five lines of text split into six.
  const QList<QByteArray> lines = text.split('\n');
  // 100 bytes are 136 base64 characters: 64 + 64 + 8, each line ending in a line feed.
  ASSERT_EQ(lines.size(), 6);
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64);
  EXPECT_EQ(lines[2].size(), 64);
  EXPECT_EQ(lines[3].size(), 8);
  EXPECT_EQ(lines[4], "-----END CERTIFICATE-----");
  EXPECT_TRUE(text.endsWith("-----\n"));
  EXPECT_EQ(QByteArray::fromBase64(lines[1] + lines[2] + lines[3]), QByteArray(100, 'x'));
}

// The exact comparison works because the nonce is derived from the key and the message; a random
// one would give other bytes on each run. Both numbers start with a byte above 7f (ef and f7), so
// each keeps its sign zero and takes 33 bytes.
TEST(LanTls, DeterministicSignatureMatchesTheStandardVector) {
  const QByteArray key = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const QByteArray expected = der::seq(
      {der::intBytes(hex("00EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716")),
       der::intBytes(hex("00F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"))});
  EXPECT_EQ(signP256Deterministic(key, "sample").toHex(), expected.toHex());
  // Past the two header bytes of the sequence: tag 02, length 21 in hex for 33 bytes, then the
  // sign zero.
  EXPECT_EQ(expected.mid(2, 3).toHex(), "022100");
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> parseCert(const QByteArray& der) {
  // d2i_X509 advances the pointer it is given, so it works on this local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, long(der.size())));
}

std::unique_ptr<EVP_PKEY, PkeyFree> parseKeyPem(const QByteArray& pem) {
  // The BIO reads the caller's memory without copying it, so pem has to outlive the BIO; the
  // parsed key no longer depends on either.
  BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

QByteArray asn1Time(const ASN1_TIME* t) {
  return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t));
}

TEST(LanTls, CertificateFromFixedInputsIsStableAndVerifies) {
  // A scalar that starts with a zero byte and a serial whose first bytes are zero.
  const QByteArray scalar = hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  const QByteArray serial = hex("0000ff0102030405060708090a0b0c0d");
  const QDateTime now(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC);
  const LanCertificate a = buildLanCertificate(scalar, serial, now);
  const LanCertificate b = buildLanCertificate(scalar, serial, now);
  EXPECT_EQ(a.certificateDer, b.certificateDer);
  EXPECT_EQ(a.keyDer, b.keyDer);

  auto cert = parseCert(a.certificateDer);
  ASSERT_TRUE(cert);
  // The version field counts from zero, so 2 stands for version 3.
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  // Verifying with the certificate's own public key shows that it is self-signed.
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(asn1Time(X509_get0_notBefore(cert.get())), "491230235959Z");
  EXPECT_EQ(asn1Time(X509_get0_notAfter(cert.get())), "500102235959Z");
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  // OpenSSL stores the magnitude without the DER sign zero, so the data starts at ff: 14 bytes
  // remain of the 16 given.
  const ASN1_INTEGER* sn = X509_get0_serialNumber(cert.get());
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(sn->data), sn->length).toHex(), "ff0102030405060708090a0b0c0d")
      << "leading zero bytes dropped";

  auto key = parseKeyPem(der::pem("EC PRIVATE KEY", a.keyDer));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  // The private scalar keeps its leading zero: an OCTET STRING of exactly 32 bytes.
  EXPECT_EQ(a.keyDer.mid(5, 2).toHex(), "0420");
  // The sequence header takes two bytes, the version three and the octet string header two, so the
  // scalar starts at 7.
  EXPECT_EQ(a.keyDer.mid(7, 32), scalar);
}

TEST(LanTls, TopBitOfTheSerialIsCleared) {
  const QByteArray scalar(32, '\x07');
  // The first ff must become 7f: the number stays positive in 16 bytes, with no sign zero to make
  // it 17.
  const LanCertificate c = buildLanCertificate(scalar, QByteArray(16, '\xff'), QDateTime::currentDateTimeUtc());
  auto cert = parseCert(c.certificateDer);
  ASSERT_TRUE(cert);
  const ASN1_INTEGER* sn = X509_get0_serialNumber(cert.get());
  EXPECT_EQ(sn->length, 16);
  EXPECT_EQ(sn->data[0], 0x7f);
}

TEST(LanTls, GeneratedIdentityLoadsAndMatchesItsFingerprint) {
  const LanIdentity id = LanIdentity::generate();
  const QSslCertificate cert(id.certificatePem, QSsl::Pem);
  ASSERT_FALSE(cert.isNull());
  EXPECT_FALSE(QSslKey(id.keyPem, QSsl::Ec, QSsl::Pem).isNull());
  // The digest covers the DER bytes, so it doesn't depend on how the PEM text is wrapped.
  EXPECT_EQ(id.fingerprint, QCryptographicHash::hash(cert.toDer(), QCryptographicHash::Sha256));
  EXPECT_EQ(id.fingerprint, LanIdentity::fingerprintOf(cert.toDer()));
  EXPECT_EQ(cert.subjectInfo(QSslCertificate::CommonName), QStringList{"Pelk"});
  auto x = parseCert(cert.toDer());
  auto key = parseKeyPem(id.keyPem);
  ASSERT_TRUE(x && key);
  EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
  EXPECT_NE(LanIdentity::generate().fingerprint, id.fingerprint);
}

}  // namespace
}  // namespace pelk
