#pragma once
#include <QByteArray>
#include <QByteArrayView>

namespace pelk {

// Checks the Ed25519 signature over a release manifest.
class ReleaseSignature {
 public:
  ReleaseSignature() = delete;

  // True only for a 64-byte signature by the 32-byte key over exactly these bytes; never throws.
  static bool verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey);
  // The release-signing key this build was configured with (PELK_RELEASE_PUBLIC_KEY, base64);
  // empty when the build has none or it is not 32 bytes of base64, so every check fails.
  static QByteArray builtInPublicKey();
};

}  // namespace pelk
