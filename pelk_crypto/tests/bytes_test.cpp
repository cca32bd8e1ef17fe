/*
 * Tests the byte helpers (joining, big-endian integers, comparison, text forms, random data) and
 * the table of crypto error sentences.
 */
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "bytes.h"
#include "test_util.h"

namespace pelk {
namespace {

using test::hex;

TEST(Bytes, ConcatAndIntegers) {
  EXPECT_EQ(concat({QByteArray("ab"), QByteArray(), QByteArray("c")}), QByteArray("abc"));
  EXPECT_EQ(u64be(-1), QByteArray(8, '\xff'));
  EXPECT_EQ(u64be(0x0102030405060708), hex("0102030405060708"));
  EXPECT_EQ(u32be(4294967295LL), QByteArray(4, '\xff'));
  // Only the low 32 bits are kept, so 0x100000005 becomes 5.
  EXPECT_EQ(u32be(0x1'0000'0005LL), hex("00000005"));
  // The second argument is a byte offset: reading at 1 skips the leading zero byte.
  EXPECT_EQ(readU32be(hex("00ffffffff"), 1), 4294967295u);
  EXPECT_EQ(readU32be(hex("0000010000"), 1), 65536u);
  EXPECT_THROW(readU32be(hex("000000"), 0), std::out_of_range);
  EXPECT_EQ(utf8Bytes(QStringLiteral("ж")), QByteArray("\xd0\xb6"));
}

TEST(Bytes, BytesEqual) {
  EXPECT_TRUE(bytesEqual(QByteArray(), QByteArray()));
  EXPECT_FALSE(bytesEqual(QByteArray("a"), QByteArray("ab")));
  EXPECT_FALSE(bytesEqual(hex("0001"), hex("0002")));
  EXPECT_TRUE(bytesEqual(hex("00ff"), hex("00ff")));
}

TEST(Bytes, TextForms) {
  EXPECT_EQ(hexOf(hex("0f00ab")), QStringLiteral("0f00ab"));
  // 0xfb splits into the six-bit values 62 and 48, which are "-" and "w" in the URL alphabet.
  EXPECT_EQ(b64uNoPad(QByteArray(1, '\xfb')), QStringLiteral("-w"));
  EXPECT_EQ(b64uNoPad(QByteArray(2, '\xff')), QStringLiteral("__8"));
  EXPECT_EQ(b64uNoPad(QByteArray(3, '\0')).size(), 4);
}

TEST(Bytes, RandomAndUuid) {
  EXPECT_EQ(randomBytes(0).size(), 0);
  EXPECT_EQ(randomBytes(33).size(), 33);
  EXPECT_NE(randomBytes(32), randomBytes(32));
  // The fixed 4 is the UUID version, and [89ab] holds the variant bits 10.
  static const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  QSet<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString id = uuidV4();
    ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200);
}

TEST(CryptoError, EveryFaultHasItsSentence) {
  EXPECT_EQ(PelkCryptoException(CryptoFault::NoSession).message(), QStringLiteral("Нет сеанса с этим устройством"));
  EXPECT_EQ(PelkCryptoException(CryptoFault::VaultOldKind).fault(), CryptoFault::VaultOldKind);
  QSet<QString> texts;
  // The loop needs fault values that run from 0 without gaps up to VideoBadFormat; a fault added
  // after it is covered only if the bound moves too.
  for (int f = 0; f <= int(CryptoFault::VideoBadFormat); ++f) {
    const QString text = cryptoFaultText(CryptoFault(f));
    EXPECT_FALSE(text.isEmpty());
    texts.insert(text);
  }
  // As many distinct texts as faults means that no two faults share a sentence.
  EXPECT_EQ(texts.size(), int(CryptoFault::VideoBadFormat) + 1);
}

}  // namespace
}  // namespace pelk
