/*
 * Seals message bodies and history records with AES-GCM as a version byte, a nonce and the sealed
 * data. Both kinds share sealWith and openWith but pass different labels, which are authenticated
 * together with the message context, so one kind cannot be opened as the other. A separate payload
 * ties a message key to the SHA-256 digest of a sealed body.
 */
#include "message_crypto.h"

#include "bytes.h"
#include "crypto_error.h"
#include "labels.h"
#include "prim.h"

namespace pelk {

namespace {

QByteArray sealWith(const char* label, QByteArrayView key, QByteArrayView plaintext, const MessageContext& context) {
  // Drawn afresh for each call and stored in the output, because openWith needs the same value.
  const QByteArray nonce = randomBytes(Prim::kNonceSize);
  const QByteArray aad = QByteArrayView(label).toByteArray() + context.bytes();
  return concat({QByteArrayView("\x01", 1), nonce, Prim::aesGcmSeal(key, nonce, plaintext, aad)});
}

QByteArray openWith(const char* label, QByteArrayView key, QByteArrayView sealed, const MessageContext& context) {
  const QByteArray aad = QByteArrayView(label).toByteArray() + context.bytes();
  // The slices need input longer than the version byte and nonce, so callers check the size first.
  return Prim::aesGcmOpen(key, sealed.sliced(1, Prim::kNonceSize), sealed.sliced(1 + Prim::kNonceSize), aad);
}

}  // namespace

// The fixed-width ids come before the text of free length, so two different contexts cannot run
// together into the same bytes.
QByteArray MessageContext::bytes() const { return concat({u64be(chatId), u64be(senderId), clientId.toUtf8()}); }

QByteArray MessageCrypto::seal(QByteArrayView key, QByteArrayView plaintext, const MessageContext& context) {
  return sealWith(labels::kBodyLabel, key, plaintext, context);
}

QByteArray MessageCrypto::open(QByteArrayView key, QByteArrayView sealed, const MessageContext& context) {
  if (sealed.size() < kMinSize || sealed[0] != 0x01) throw PelkCryptoException(CryptoFault::DamagedOrNewerMessage);
  return openWith(labels::kBodyLabel, key, sealed, context);
}

QByteArray HistoryCrypto::seal(QByteArrayView historyKey, QByteArrayView messageKey, const MessageContext& context) {
  return sealWith(labels::kHistoryLabel, historyKey, messageKey, context);
}

QByteArray HistoryCrypto::open(QByteArrayView historyKey, QByteArrayView record, const MessageContext& context) {
  if (record.size() != kSize || record[0] != 0x01) throw PelkCryptoException(CryptoFault::DamagedHistoryRecord);
  return openWith(labels::kHistoryLabel, historyKey, record, context);
}

QByteArray MessageKeyPayload::bytes() const { return concat({QByteArrayView("\x01", 1), key, bodyDigest}); }

MessageKeyPayload MessageKeyPayload::parse(QByteArrayView bytes) {
  if (bytes.size() != kSize || bytes[0] != 0x01) throw PelkCryptoException(CryptoFault::DamagedMessageKey);
  // Bytes 1 to 32 are the key and 33 to 64 the digest, both copied out of the caller's buffer.
  return {bytes.sliced(1, 32).toByteArray(), bytes.sliced(33, 32).toByteArray()};
}

bool MessageKeyPayload::matches(QByteArrayView sealedBody) const {
  // Hashes the sealed form, so the check needs no decryption.
  return bytesEqual(Prim::sha256(sealedBody), bodyDigest);
}

}  // namespace pelk
