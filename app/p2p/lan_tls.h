#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace pelk {

// A fresh self-signed TLS identity of a LAN server: P-256 key, certificate and the SHA-256
// of the certificate's DER encoding, which the peer learns through an encrypted signal.
struct LanIdentity {
  QByteArray certificatePem;
  QByteArray keyPem;
  QByteArray fingerprint;

  // Heavy: call on a worker.
  static LanIdentity generate();
  static QByteArray fingerprintOf(const QByteArray& der);
};

// DER and PEM writers of the certificate. Numbers are big-endian byte strings.
namespace der {
QByteArray tlv(quint8 tag, const QByteArray& content);
QByteArray seq(const QList<QByteArray>& items);
QByteArray set(const QList<QByteArray>& items);
QByteArray oid(const QList<quint64>& arcs);
QByteArray unsignedBytes(const QByteArray& number);  // minimal, empty for zero
QByteArray fixed(const QByteArray& number);          // right-aligned in 32 bytes
QByteArray intBytes(const QByteArray& bytes);
QByteArray integer(const QByteArray& number);  // non-negative
QByteArray octets(const QByteArray& bytes);
QByteArray bitString(const QByteArray& bytes);
QByteArray utf8(const QString& text);
QByteArray utcTime(const QDateTime& time);
QByteArray pem(const QByteArray& label, const QByteArray& der);
}  // namespace der

// The parts of an identity made from given inputs; the same inputs give the same bytes.
struct LanCertificate {
  QByteArray certificateDer;
  QByteArray keyDer;
};
// scalar: the 32-byte private key (1 <= d < n); serial: 16 bytes; now: the current UTC time.
LanCertificate buildLanCertificate(const QByteArray& scalar, QByteArray serial, const QDateTime& now);

// ECDSA P-256 over SHA-256 of message with the nonce derived from the key and the digest
// (RFC 6979); the DER SEQUENCE of r and s.
QByteArray signP256Deterministic(const QByteArray& scalar, const QByteArray& message);

}  // namespace pelk
