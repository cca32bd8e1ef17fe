#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <initializer_list>

// Byte helpers shared by every format of the crypto library. Each returns a fresh array.
namespace pelk {

// All parts, in order, in one array.
QByteArray concat(std::initializer_list<QByteArrayView> parts);
QByteArray utf8Bytes(const QString& text);
// 8 bytes big-endian, two's complement.
QByteArray u64be(qint64 value);
// 4 bytes big-endian, the low 32 bits of the value.
QByteArray u32be(qint64 value);
// Unsigned 32-bit big-endian value at offset; std::out_of_range when the 4 bytes are not there.
quint32 readU32be(QByteArrayView bytes, qsizetype offset);
// n bytes from the cryptographically secure generator.
QByteArray randomBytes(qsizetype n);
// Same length and same bytes, in time that depends only on the length.
bool bytesEqual(QByteArrayView a, QByteArrayView b);
// Random version-4 UUID, 36 lower-case characters.
QString uuidV4();
// Lower-case hexadecimal, two digits per byte.
QString hexOf(QByteArrayView bytes);
// URL-safe base64 without "=".
QString b64uNoPad(QByteArrayView bytes);

}  // namespace pelk
