#pragma once
#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "identity.h"

namespace pelk {

// The 60-digit number two users compare to verify each other, and its QR payload.
class SafetyNumber {
 public:
  SafetyNumber() = delete;

  static constexpr int kIterations = 5200;
  static constexpr qsizetype kQrSize = 65;

  // 32 bytes: SHA-512 of 0x00 0x00, the identity's 65 bytes and the user id in decimal,
  // hashed again 5200 times with the identity bytes appended, cut to 32 bytes.
  static QByteArray fingerprint(const IdentityPublic& identity, qint64 userId);

  // The smaller of the two sides' 30 digits, then the larger: the same text on both sides.
  // Computed on a pool worker.
  static QCoro::Task<QString> digits(IdentityPublic own, qint64 ownId, qint64 peerId, IdentityPublic peer);
  // 0x01, the own fingerprint, the peer fingerprint (not sorted). Computed on a pool worker.
  static QCoro::Task<QByteArray> qr(IdentityPublic own, qint64 ownId, qint64 peerId, IdentityPublic peer);

  // The same on the calling thread, for workers.
  static QString digitsBlocking(const IdentityPublic& own, qint64 ownId, qint64 peerId, const IdentityPublic& peer);
  static QByteArray qrBlocking(const IdentityPublic& own, qint64 ownId, qint64 peerId, const IdentityPublic& peer);
};

}  // namespace pelk
