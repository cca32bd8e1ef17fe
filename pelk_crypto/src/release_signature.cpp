/*
 * Checks release signatures through SigningKeyPair and decodes the public key compiled in by
 * macro, turning unusable key text into an empty array instead of an exception.
 */
#include "release_signature.h"

#include "identity.h"
#include "json.h"

#ifndef PELK_RELEASE_PUBLIC_KEY
#define PELK_RELEASE_PUBLIC_KEY ""
#endif

namespace pelk {

bool ReleaseSignature::verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey) {
  return SigningKeyPair::verify(publicKey, message, signature);
}

QByteArray ReleaseSignature::builtInPublicKey() {
  const QString text = QString::fromLatin1(PELK_RELEASE_PUBLIC_KEY).trimmed();
  if (text.isEmpty()) return {};
  try {
    QByteArray key = b64d(text, QStringLiteral("ключ подписи выпусков"));
    // Valid base64 of another length, say 31 bytes, also ends as empty.
    return key.size() == 32 ? key : QByteArray();
  } catch (const FormatError&) {
    return {};
  }
}

}  // namespace pelk
