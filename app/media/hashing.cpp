#include "hashing.h"

#include <QCryptographicHash>
#include <QFile>

namespace pelk {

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

QCoro::Task<std::optional<FileFingerprint>> hashFile(QString path) {
  auto job = [path]() -> std::optional<FileFingerprint> {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 size = 0;
    for (;;) {
      const qint64 n = f.read(buffer.data(), buffer.size());
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      hash.addData(QByteArrayView(buffer.constData(), n));
      size += n;
    }
    return FileFingerprint{QString::fromLatin1(hash.result().toHex()), size};
  };
  co_return co_await onBackground(std::move(job));
}

}  // namespace pelk
