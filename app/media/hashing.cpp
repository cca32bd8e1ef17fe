/*
 * Hashes byte arrays and files with SHA-256, and checks and decrypts encrypted media. Arrays below
 * kBackgroundBytes are handled directly, larger ones as background jobs; files go to the
 * background whatever their size.
 */
#include "hashing.h"

#include <QCryptographicHash>
#include <QFile>

#include "crypto_error.h"
#include "data/prefs.h"
#include "media_crypto.h"

namespace pelk {

// Created on the first call; every caller shares the one queue.
Chain& backgroundQueue() {
  static Chain queue;
  return queue;
}

QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QCoro::Task<QString> mediaHash(QByteArray bytes) {
  if (bytes.size() < kBackgroundBytes) co_return sha256Hex(bytes);
  // Named, not a temporary of the await: the compiler destroys those twice.
  auto job = [bytes] { return sha256Hex(bytes); };
  co_return co_await onBackground(std::move(job));
}

namespace {

QByteArray decodeNow(const QByteArray& encrypted, const QByteArray& key,
                     const std::optional<QString>& expectedHash) {
  // The expected hash covers the encrypted bytes, so a damaged copy is reported as such before
  // decryption is tried. Without a hash, decryption starts directly.
  if (expectedHash && sha256Hex(encrypted) != *expectedHash) {
    throw PelkCryptoException(CryptoFault::DamagedMediaCopy);
  }
  return MediaCrypto::decrypt(encrypted, key);
}

}  // namespace

QCoro::Task<QByteArray> decodeMedia(QByteArray encrypted, QByteArray key,
                                    std::optional<QString> expectedHash) {
  if (encrypted.size() < kBackgroundBytes) co_return decodeNow(encrypted, key, expectedHash);
  auto job = [encrypted, key, expectedHash] { return decodeNow(encrypted, key, expectedHash); };
  co_return co_await onBackground(std::move(job));
}

QCoro::Task<bool> canShareReplicas(const Prefs& prefs) {
  // A cache size of 0 rules sharing out even when the setting is on.
  co_return prefs.shareMedia() && prefs.mediaCacheGb() != 0;
}

QCoro::Task<std::optional<FileFingerprint>> hashFile(QString path) {
  auto job = [path]() -> std::optional<FileFingerprint> {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // One reused buffer of 1 MiB keeps memory use independent of the file's size.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 size = 0;
    for (;;) {
      const qint64 n = f.read(buffer.data(), buffer.size());
      // A read error gives nothing rather than the hash of a part.
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      hash.addData(QByteArrayView(buffer.constData(), n));
      // Counted from the bytes hashed, so size and hash describe the same content even if the file
      // grows meanwhile.
      size += n;
    }
    return FileFingerprint{QString::fromLatin1(hash.result().toHex()), size};
  };
  co_return co_await onBackground(std::move(job));
}

}  // namespace pelk
