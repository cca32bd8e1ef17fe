#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <optional>

#include "identity.h"

namespace pelk {

// The initiator's outcome of a handshake.
struct X3dhResult {
  QByteArray sharedSecret;    // 32 bytes
  QByteArray associatedData;  // 130 bytes: initiator's identity, then the responder's
  DhKeyPair ephemeral;        // its public key travels in the first session messages
};

// The static key agreement that opens a session between two devices.
class X3dh {
 public:
  X3dh() = delete;

  // Refuses a bundle whose signed prekey signature does not verify, before any key is made.
  static X3dhResult initiate(const PreKeyBundle& bundle, const IdentityKeyPair& own);
  // The responder's side of the same computation: the 32-byte shared secret.
  static QByteArray respond(QByteArrayView ephemeralPublic, const IdentityPublic& initiator,
                            const IdentityKeyPair& own, const std::optional<DhKeyPair>& oneTime,
                            const DhKeyPair& signedPreKey);
  static QByteArray associatedData(const IdentityPublic& first, const IdentityPublic& second);
};

}  // namespace pelk
