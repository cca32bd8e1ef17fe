#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <functional>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

namespace pelk {

// The "PMED" container of every attachment: "PMED", version 0x01, chunk size C (u32, big-endian),
// then the plaintext cut into chunks of C bytes, each sealed with AES-256-GCM under the
// attachment key with its index and a last-chunk flag bound in.
class MediaCrypto {
 public:
  MediaCrypto() = delete;

  static constexpr qint64 kChunkSize = 65536;          // written
  static constexpr qint64 kMaxChunkSize = 16777216;    // accepted when reading
  static constexpr qint64 kHeaderSize = 9;
  static constexpr qint64 kTagSize = 16;
  static constexpr qint64 kBlockSize = 1048576;        // plaintext per streamed piece
  static constexpr char kVersion = 0x01;

  // Gives exactly length plaintext bytes from offset.
  using ReadFn = std::function<QCoro::Task<QByteArray>(qint64 offset, qint64 length)>;

  // A fresh 32-byte attachment key.
  static QByteArray newKey();

  // The whole container, allocated once. onProgress gets the fraction of chunks done.
  // Runs on the calling thread; large buffers belong on a worker.
  static QByteArray encrypt(QByteArrayView plaintext, QByteArrayView key,
                            const std::function<void(double)>& onProgress = {});
  // The whole plaintext of a container.
  static QByteArray decrypt(QByteArrayView container, QByteArrayView key);

  // The container of size plaintext bytes read through read, as pieces: the 9-byte header, then
  // one piece per block of up to 1 MiB of plaintext. Destroying the generator stops the reads.
  static QCoro::AsyncGenerator<QByteArray> encryptStream(qint64 size, ReadFn read, QByteArray key);
  // The plaintext of a container that arrives as pieces of any size, in pieces of at least
  // 1 MiB except the last. progress, when given, gets the plaintext bytes done after each chunk.
  static QCoro::AsyncGenerator<QByteArray> decryptStream(QCoro::AsyncGenerator<QByteArray> input, QByteArray key,
                                                         qint64 size,
                                                         std::function<void(qint64)> progress = {});

  // Per-chunk nonce: four zero bytes, then the index as u64.
  static QByteArray nonce(qint64 chunkIndex);
  // Per-chunk associated data: "PMED", the index as u64, 0x01 for the last chunk else 0x00.
  static QByteArray aad(qint64 chunkIndex, bool last);
  // Container size of a plaintext: 9 + P + 16 * max(1, ceil(P / C)).
  static qint64 containerSize(qint64 plaintextSize, qint64 chunkSize = kChunkSize);
  // Container offset where chunk k's sealed bytes begin.
  static qint64 chunkOffset(qint64 chunkIndex, qint64 chunkSize = kChunkSize);
};

}  // namespace pelk
