// Media container throughput next to a bare AES-256-GCM pass over the same buffer, and a large
// streamed file with its peak resident size. Prints figures; asserts nothing.
#include <QCoreApplication>
#include <QFile>

#include <openssl/evp.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "bytes.h"
#include "media_crypto.h"
#include "prim.h"

using namespace pelk;

namespace {

// 67,108,864 bytes, which fits the int lengths the EVP update calls take.
constexpr qint64 kBuffer = 64LL * 1024 * 1024;
// Decimal megabytes: about 190.7 MiB, unlike the binary buffer size above.
constexpr qint64 kLargeFile = 200LL * 1000 * 1000;
constexpr int kRounds = 5;

// Keeps the fastest of the rounds, because interference from the rest of the machine can only add
// time. The start value is far above any real round, so the first one replaces it.
double bestSeconds(const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// 64 MiB in 0.02 s gives 64 / 0.02 = 3200 MiB/s.
double mibPerSecond(qint64 bytes, double seconds) { return double(bytes) / (1024.0 * 1024.0) / seconds; }

// One context over the whole buffer: the most the library can do.
void rawSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& in, QByteArray& out) {
  // out must already hold in.size() + 16 bytes: GCM does not pad, so the ciphertext is as long as
  // the input and the tag goes right behind it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.constData()),
                      reinterpret_cast<const unsigned char*>(nonce.constData()), nullptr);
  EVP_EncryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(in.constData()), int(in.size()));
  // GCM writes no bytes here, but the tag can be fetched only after this call has finished it.
  EVP_EncryptFinal_ex(ctx, dst + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, dst + in.size());
  EVP_CIPHER_CTX_free(ctx);
}

void rawOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& in, QByteArray& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The last 16 bytes are the tag that rawSeal appended; only what precedes them is ciphertext.
  const qint64 body = in.size() - 16;
  EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.constData()),
                      reinterpret_cast<const unsigned char*>(nonce.constData()), nullptr);
  EVP_DecryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(in.constData()), int(body));
  // The expected tag has to be set before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(in.constData()) + body);
  if (EVP_DecryptFinal_ex(ctx, dst + len, &len) != 1) std::fprintf(stderr, "raw open failed\n");
  EVP_CIPHER_CTX_free(ctx);
}

// Block source for encryptStream: the offset is ignored and every byte is 0x5a, so producing the
// input costs little more than a fill.
QCoro::Task<QByteArray> zeroBlock(qint64, qint64 length) { co_return QByteArray(length, '\x5a'); }

// Keeps only the byte count and drops each piece, so consuming a stream does not itself build up
// memory.
QCoro::Task<qint64> drain(QCoro::AsyncGenerator<QByteArray> stream) {
  qint64 total = 0;
  QCORO_FOREACH(const QByteArray& piece, stream) total += piece.size();
  co_return total;
}

// Takes the array by value so that the coroutine frame keeps it alive between pieces. The last
// piece may be shorter, and an empty array yields none.
QCoro::AsyncGenerator<QByteArray> piecesOf(QByteArray data) {
  for (qint64 at = 0; at < data.size(); at += MediaCrypto::kBlockSize) {
    QByteArray piece = data.mid(at, MediaCrypto::kBlockSize);
    co_yield piece;
  }
}

// Returns the rest of the first line that starts with name, so "VmHWM:    1234 kB" gives "1234
// kB", or "?" when the file or the line is not there.
QByteArray statusField(const char* name) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return "?";
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(name)) return line.mid(qstrlen(name)).trimmed();
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QByteArray key = MediaCrypto::newKey();

  // A 200 MB file encrypted and decrypted as streams, before any large buffer exists.
  {
    const auto start = std::chrono::steady_clock::now();
    auto encrypted = MediaCrypto::encryptStream(kLargeFile, zeroBlock, key);
    // The two generators are chained: draining the plaintext pulls encrypted pieces through as
    // they are needed, so no whole file is held here.
    auto plain = MediaCrypto::decryptStream(std::move(encrypted), key, kLargeFile);
    const qint64 done = QCoro::waitFor(drain(std::move(plain)));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // VmHWM is a high-water mark that does not fall when memory is freed, so it has to be read
    // before the 64 MiB buffers below raise it.
    std::printf("stream 200 MB through encrypt and decrypt: %lld bytes in %.2f s, peak resident %s\n",
                static_cast<long long>(done), s, statusField("VmHWM:").constData());
  }

  const QByteArray plain = randomBytes(kBuffer);
  const QByteArray nonce = randomBytes(12);
  // Both sides allocate their output each round. Large blocks are kept in the heap so freed
  // pages are reused: on some machines the first touch of fresh pages costs more than the cipher.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  QByteArray rawOut;
  const double rawEnc = bestSeconds([&] {
    // Left uninitialized so that filling it is not counted as cipher time; the extra 16 bytes are
    // for the tag.
    rawOut = QByteArray(kBuffer + 16, Qt::Uninitialized);
    rawSeal(key, nonce, plain, rawOut);
  });
  const double rawDec = bestSeconds([&] {
    QByteArray back(kBuffer, Qt::Uninitialized);
    // Reads what the last sealing round left in rawOut, so sealing has to be measured first.
    rawOpen(key, nonce, rawOut, back);
  });

  QByteArray container;
  // The container outlives the measurement because both decrypt measurements below read it.
  const double medEnc = bestSeconds([&] { container = MediaCrypto::encrypt(plain, key); });
  const double medDec = bestSeconds([&] { (void)MediaCrypto::decrypt(container, key); });
  const double streamEnc = bestSeconds([&] {
    QCoro::waitFor(drain(MediaCrypto::encryptStream(kBuffer, zeroBlock, key)));
  });

  // The time includes piecesOf copying each piece out of the container.
  const double streamDec = bestSeconds([&] {
    QCoro::waitFor(drain(MediaCrypto::decryptStream(piecesOf(container), key, kBuffer)));
  });

  std::printf("64 MiB buffer            MiB/s    ratio to bare AES-256-GCM\n");
  std::printf("bare AES-GCM seal     %8.0f\n", mibPerSecond(kBuffer, rawEnc));
  std::printf("bare AES-GCM open     %8.0f\n", mibPerSecond(kBuffer, rawDec));
  // The ratio is bare time over container time, so 1.00 equals the bare cipher: 0.020 s against
  // 0.025 s prints 0.80.
  std::printf("PMED encrypt          %8.0f    %.2f\n", mibPerSecond(kBuffer, medEnc), rawEnc / medEnc);
  std::printf("PMED decrypt          %8.0f    %.2f\n", mibPerSecond(kBuffer, medDec), rawDec / medDec);
  std::printf("PMED encrypt stream   %8.0f    %.2f\n", mibPerSecond(kBuffer, streamEnc), rawEnc / streamEnc);
  std::printf("PMED decrypt stream   %8.0f    %.2f\n", mibPerSecond(kBuffer, streamDec), rawDec / streamDec);
  return 0;
}
