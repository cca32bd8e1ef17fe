/*
 * Wraps OpenSSL's AES-256-GCM, HKDF, HMAC, SHA-2 and PBKDF2 in calls that take byte views and
 * either return a result or throw. Key and nonce sizes are checked first, and a library failure
 * ends in ossl::fail. The allocating GCM calls size a buffer and delegate to the Into variants,
 * which hold the cipher steps. Cipher, KDF and digest objects are fetched once and shared by later
 * calls, while a context lives for one call and is freed by its smart pointer even when an
 * exception leaves halfway.
 */
#include "prim.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "bytes.h"
#include "crypto_error.h"
#include "crypto_worker.h"
#include "errors.h"
#include "ossl.h"

namespace pelk {

namespace {

using ossl::u;
using ossl::requireLength;

// Largest slice handed to one library call that takes an int length.
constexpr qsizetype kSlice = qsizetype(1) << 30;

// OpenSSL gets raw pointers and reads 32 key bytes and 12 nonce bytes whatever the view's size, so
// a shorter view would be read past its end.
void checkGcmArgs(QByteArrayView key, QByteArrayView nonce) {
  requireLength(key, Prim::kKeySize, "ключ AES-256-GCM");
  requireLength(nonce, Prim::kNonceSize, "nonce AES-256-GCM");
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

const EVP_CIPHER* aes() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) ossl::fail("AES-256-GCM");
  return cipher;
}

EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) ossl::fail("HKDF");
  return kdf;
}

// Both digests are fetched on the first call; a name other than SHA256 selects SHA-512.
const EVP_MD* digest(const char* name) {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_MD* md = std::string_view(name) == "SHA256" ? sha256 : sha512;
  if (!md) ossl::fail(name);
  return md;
}

// An empty key or salt becomes 32 zero bytes.
QByteArrayView hmacKey(QByteArrayView key) {
  // Static because the returned view may point into it after the function ends. HMAC pads a short
  // key with zeros to its 64-byte block, so 32 zero bytes and no key give the same result.
  static const QByteArray zeros(32, '\0');
  return key.isEmpty() ? QByteArrayView(zeros) : key;
}

QByteArray digestOf(const char* name, QByteArrayView data) {
  const EVP_MD* md = digest(name);
  QByteArray out(EVP_MD_get_size(md), '\0');
  unsigned int len = 0;
  if (EVP_Digest(u(data), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &len, md,
                 nullptr) != 1) {
    ossl::fail(name);
  }
  return out;
}

}  // namespace

void Prim::aesGcmSealInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                          QByteArrayView aad, char* out) {
  checkGcmArgs(key, nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes(), u(key), u(nonce), nullptr) != 1) ossl::fail("AES-256-GCM");
  int len = 0;
  // A null output pointer marks the bytes as associated data, which has to go in before the first
  // plaintext byte.
  for (qsizetype at = 0; at < aad.size(); at += kSlice) {
    const int n = int(std::min(kSlice, aad.size() - at));
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad) + at, n) != 1) ossl::fail("AES-256-GCM");
  }
  auto* dst = reinterpret_cast<unsigned char*>(out);
  qsizetype written = 0;
  // Feeds at most 1 GiB at a time because the length parameter is an int: 2.5 GiB goes in as 1, 1
  // and 0.5 GiB, and written carries the output position across slices.
  for (qsizetype at = 0; at < plaintext.size(); at += kSlice) {
    const int n = int(std::min(kSlice, plaintext.size() - at));
    if (EVP_EncryptUpdate(ctx.get(), dst + written, &len, u(plaintext) + at, n) != 1) ossl::fail("AES-256-GCM");
    written += len;
  }
  // GCM adds no ciphertext here, but the tag can be read only after this call. It lands right
  // behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) ossl::fail("AES-256-GCM");
  written += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), dst + written) != 1) {
    ossl::fail("AES-256-GCM");
  }
}

// Plaintext is written to out slice by slice before the tag is checked at the end, so a caller
// must discard the buffer when this throws.
void Prim::aesGcmOpenInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                          QByteArrayView aad, char* out) {
  checkGcmArgs(key, nonce);
  if (sealed.size() < kTagSize) throw PelkCryptoException(CryptoFault::DamagedData);
  const qsizetype bodySize = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes(), u(key), u(nonce), nullptr) != 1) ossl::fail("AES-256-GCM");
  int len = 0;
  for (qsizetype at = 0; at < aad.size(); at += kSlice) {
    const int n = int(std::min(kSlice, aad.size() - at));
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad) + at, n) != 1) ossl::fail("AES-256-GCM");
  }
  auto* dst = reinterpret_cast<unsigned char*>(out);
  qsizetype written = 0;
  for (qsizetype at = 0; at < bodySize; at += kSlice) {
    const int n = int(std::min(kSlice, bodySize - at));
    if (EVP_DecryptUpdate(ctx.get(), dst + written, &len, u(sealed) + at, n) != 1) ossl::fail("AES-256-GCM");
    written += len;
  }
  // The tag is only read by the library; the cast drops a const it never uses.
  auto* tag = const_cast<unsigned char*>(u(sealed) + bodySize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1) ossl::fail("AES-256-GCM");
  // The final call compares the tag set just above. A mismatch is an expected outcome, so its
  // queue entries are dropped; left there, they could be reported by a later ossl::fail, which
  // takes the oldest entry.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    ERR_clear_error();
    throw PelkCryptoException(CryptoFault::DecryptFailed);
  }
}

QByteArray Prim::aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad) {
  QByteArray out(plaintext.size() + kTagSize, Qt::Uninitialized);
  aesGcmSealInto(key, nonce, plaintext, aad, out.data());
  return out;
}

QByteArray Prim::aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad) {
  // Repeats the checks of aesGcmOpenInto because the buffer is sized before that call: 10 bytes of
  // input would otherwise ask for a size of -6.
  checkGcmArgs(key, nonce);
  if (sealed.size() < kTagSize) throw PelkCryptoException(CryptoFault::DamagedData);
  QByteArray out(sealed.size() - kTagSize, Qt::Uninitialized);
  aesGcmOpenInto(key, nonce, sealed, aad, out.data());
  return out;
}

QByteArray Prim::hkdf(QByteArrayView keyMaterial, QByteArrayView info, QByteArrayView salt, qsizetype length) {
  // HKDF's expand step counts blocks in one byte, so SHA-256 yields at most 255 * 32 = 8160 bytes.
  if (length < 1 || length > 255 * 32) {
    throw FormatError(QStringLiteral("длина HKDF: от 1 до 8160 байт, получено %1").arg(length));
  }
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
  if (!ctx) ossl::fail("HKDF");
  const QByteArrayView s = hmacKey(salt);
  char digestName[] = "SHA256";
  // An empty secret still needs a non-null pointer for the library to take it as given.
  static unsigned char emptySecret = 0;
  void* secret = keyMaterial.isEmpty() ? static_cast<void*>(&emptySecret)
                                       : const_cast<char*>(keyMaterial.data());
  // The parameters store pointers, not copies, so digestName, secret, s and the info bytes must
  // stay alive until EVP_KDF_derive returns. Length 0 for the digest name makes OpenSSL measure
  // the string.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, size_t(keyMaterial.size())),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(s.data()), size_t(s.size())),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(u(info)),
                                        size_t(info.size())),
      OSSL_PARAM_construct_end(),
  };
  QByteArray out(length, Qt::Uninitialized);
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), size_t(length), params) != 1) {
    ossl::fail("HKDF");
  }
  return out;
}

QByteArray Prim::hmacSha256(QByteArrayView key, QByteArrayView data) {
  const QByteArrayView k = hmacKey(key);
  QByteArray out(32, Qt::Uninitialized);
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k.data(), size_t(k.size()), u(data),
                 size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), size_t(out.size()), &len)) {
    ossl::fail("HMAC-SHA256");
  }
  return out;
}

QByteArray Prim::sha256(QByteArrayView data) { return digestOf("SHA256", data); }

QByteArray Prim::sha512(QByteArrayView data) { return digestOf("SHA512", data); }

QByteArray Prim::pbkdf2Blocking(QByteArrayView password, QByteArrayView salt, int iterations) {
  if (iterations < 1) throw FormatError(QStringLiteral("PBKDF2: число повторов должно быть не меньше 1"));
  QByteArray out(32, Qt::Uninitialized);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(u(password)), int(password.size()), u(salt), int(salt.size()),
                        iterations, digest("SHA256"), int(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    ossl::fail("PBKDF2");
  }
  return out;
}

// Arguments are taken and captured by value, so the job does not depend on the caller's buffers
// while the coroutine is suspended.
QCoro::Task<QByteArray> Prim::pbkdf2(QByteArray password, QByteArray salt, int iterations) {
  // Named, not a temporary inside co_await: this compiler may destroy such temporaries twice.
  auto task = onWorker([password, salt, iterations] { return pbkdf2Blocking(password, salt, iterations); });
  co_return co_await std::move(task);
}

}  // namespace pelk
