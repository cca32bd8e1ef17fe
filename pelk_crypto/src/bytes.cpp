/*
 * Builds and reads the big-endian integers, joined arrays and text encodings that binary formats
 * need, and draws random bytes from OpenSSL. The functions share no state. uuidV4 is built from
 * randomBytes and hexOf, so a failing generator makes it throw too.
 */
#include "bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace pelk {

QByteArray concat(std::initializer_list<QByteArrayView> parts) {
  // Summing the sizes first lets the result be filled with a single allocation.
  qsizetype total = 0;
  for (const auto& p : parts) total += p.size();
  QByteArray out;
  out.reserve(total);
  for (const auto& p : parts) out.append(p);
  return out;
}

QByteArray utf8Bytes(const QString& text) { return text.toUtf8(); }

QByteArray u64be(qint64 value) {
  QByteArray out(8, '\0');
  const auto v = quint64(value);
  // The highest byte goes first: for 258, i = 6 shifts by 8 and gives 1, i = 7 shifts by 0 and
  // gives 2.
  for (int i = 0; i < 8; ++i) out[i] = char((v >> (56 - 8 * i)) & 0xff);
  return out;
}

QByteArray u32be(qint64 value) {
  QByteArray out(4, '\0');
  const auto v = quint32(quint64(value) & 0xffffffffu);
  for (int i = 0; i < 4; ++i) out[i] = char((v >> (24 - 8 * i)) & 0xff);
  return out;
}

quint32 readU32be(QByteArrayView bytes, qsizetype offset) {
  if (offset < 0 || offset + 4 > bytes.size()) throw std::out_of_range("readU32be: offset past the end");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

QByteArray randomBytes(qsizetype n) {
  if (n < 0) throw std::out_of_range("randomBytes: negative count");
  QByteArray out(n, '\0');
  // RAND_bytes takes an int; large requests go in slices.
  for (qsizetype at = 0; at < n;) {
    const int step = int(std::min<qsizetype>(n - at, 1 << 30));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()) + at, step) != 1) {
      throw std::runtime_error("randomBytes: the random generator failed");
    }
    at += step;
  }
  return out;
}

bool bytesEqual(QByteArrayView a, QByteArrayView b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it never reaches the comparison.
  if (a.isEmpty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

QString uuidV4() {
  QByteArray b = randomBytes(16);
  // Puts version 4 in the high nibble: 0xab becomes 0x4b.
  b[6] = char((uchar(b[6]) & 0x0f) | 0x40);
  // Sets the top two bits to the variant 10: 0xff becomes 0xbf.
  b[8] = char((uchar(b[8]) & 0x3f) | 0x80);
  const QString hex = hexOf(b);
  return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
         QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20);
}

QString hexOf(QByteArrayView bytes) { return QString::fromLatin1(bytes.toByteArray().toHex()); }

QString b64uNoPad(QByteArrayView bytes) {
  return QString::fromLatin1(
      bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace pelk
