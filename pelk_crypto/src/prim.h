#pragma once
#include <QByteArray>
#include <QByteArrayView>

#include <qcoro/qcorotask.h>

namespace pelk {

// Facade over the platform cryptography. Static only; no state between calls.
// Key, nonce and length arguments are checked before they reach the library: a wrong one
// raises FormatError naming what was expected.
class Prim {
 public:
  Prim() = delete;

  static constexpr qsizetype kKeySize = 32;
  static constexpr qsizetype kNonceSize = 12;
  static constexpr qsizetype kTagSize = 16;

  // AES-256-GCM: ciphertext followed by the 16-byte tag.
  static QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                               QByteArrayView aad = {});
  // Refuses input shorter than the tag with "Повреждённые данные" and a failed tag check with
  // "Не расшифровывается: другой ключ или данные повреждены".
  static QByteArray aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                               QByteArrayView aad = {});
  // The same, writing into the caller's buffer: seal writes plaintext.size() + 16 bytes at out,
  // open writes sealed.size() - 16 bytes. On a failed open, out holds nothing usable.
  static void aesGcmSealInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                             QByteArrayView aad, char* out);
  static void aesGcmOpenInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                             QByteArrayView aad, char* out);

  // HKDF-SHA256; an empty salt means 32 zero bytes. length from 1 to 8160.
  static QByteArray hkdf(QByteArrayView keyMaterial, QByteArrayView info, QByteArrayView salt,
                         qsizetype length = 32);
  // HMAC-SHA256; an empty key means 32 zero bytes (the same result).
  static QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);
  static QByteArray sha256(QByteArrayView data);
  static QByteArray sha512(QByteArrayView data);

  // 32 bytes of PBKDF2-HMAC-SHA256, on the calling thread: for workers only, since a count of
  // 600000 takes a noticeable time.
  static QByteArray pbkdf2Blocking(QByteArrayView password, QByteArrayView salt, int iterations);
  // The same on a pool worker, awaited.
  static QCoro::Task<QByteArray> pbkdf2(QByteArray password, QByteArray salt, int iterations);
};

}  // namespace pelk
