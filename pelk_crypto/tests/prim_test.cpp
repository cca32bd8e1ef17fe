/*
 * Checks the cryptographic primitives the other code builds on: HKDF, HMAC, the SHA-2 digests,
 * AES-256-GCM and PBKDF2. Published vectors fix the exact output, and further cases fix the
 * accepted lengths and the way refusals are reported. Arguments of a wrong length or count throw
 * FormatError, while sealed data that does not open is checked by its message. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "bytes.h"
#include "errors.h"
#include "prim.h"
#include "test_util.h"
#include "run_task.h"

namespace pelk {
namespace {

using test::cryptoMessage;
using test::hex;

// Both ends are included: range(0x00, 0x0c) is 13 bytes. An int counter lets the loop end at 0xff,
// where a byte counter would wrap round.
QByteArray range(int from, int to) {
  QByteArray out;
  for (int i = from; i <= to; ++i) out.append(char(i));
  return out;
}

// RFC 5869, test cases 1 to 3.
TEST(Prim, HkdfStandardVectors) {
  struct Case {
    QByteArray ikm, salt, info;
    int length;
    QByteArray okm;
  };
  // HKDF makes its output in 32-byte blocks, each fed into the next. 42 bytes need two blocks and
  // 82 need three, the last cut to 18, so both the chaining and the cut are covered.
  const Case cases[] = {
      {QByteArray(22, '\x0b'), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
           "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87")},
      {QByteArray(22, '\x0b'), QByteArray(), QByteArray(), 42,
       hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  // hkdf takes info before salt, while the table lists salt first. Both are byte arrays, so the
  // compiler would not notice a swap.
  for (const auto& c : cases) EXPECT_EQ(hexOf(Prim::hkdf(c.ikm, c.info, c.salt, c.length)), hexOf(c.okm));
}

TEST(Prim, HkdfEmptySaltIsZeroSaltAndLengths) {
  const QByteArray ikm = randomBytes(32);
  // HMAC pads a short key with zeros to its block size, so an empty salt and 32 zero bytes must
  // give the same result.
  EXPECT_EQ(Prim::hkdf(ikm, "info", QByteArray()), Prim::hkdf(ikm, "info", QByteArray(32, '\0')));
  EXPECT_EQ(Prim::hkdf(ikm, "info", "s").size(), 32);
  // A longer output begins with the shorter one, because the length only decides where the blocks
  // are cut off.
  EXPECT_EQ(Prim::hkdf(ikm, "info", "s", 64).left(32), Prim::hkdf(ikm, "info", "s", 32));
  EXPECT_EQ(Prim::hkdf(QByteArray(), "info", "s").size(), 32);
  EXPECT_THROW(Prim::hkdf(ikm, "info", "s", 0), FormatError);
  // HKDF-SHA256 can give at most 255 blocks of 32 bytes, 8160 in all; 8161 is the first length
  // refused.
  EXPECT_THROW(Prim::hkdf(ikm, "info", "s", 8161), FormatError);
}

// RFC 4231 test case 2, and the empty key read as 32 zero bytes.
TEST(Prim, HmacAndDigests) {
  EXPECT_EQ(hexOf(Prim::hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Prim::hmacSha256(QByteArray(), "x"), Prim::hmacSha256(QByteArray(32, '\0'), "x"));
  EXPECT_EQ(hexOf(Prim::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexOf(Prim::sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// AES-256 cases 13 to 16 of the GCM submission to NIST.
TEST(Prim, AesGcmStandardVectors) {
  // 60 bytes, used as they are with associated data and with four more bytes without it.
  const QByteArray p60 = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b39");
  // GCM encrypts with a key stream, so the ciphertext of the 60-byte text is the first 60 bytes of
  // this one under the same key and nonce. The tags differ and are given per case.
  const QByteArray c64 = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
      "c5f61e6393ba7a0abcc9f662898015ad");
  struct Case {
    QByteArray key, nonce, plain, aad, sealed;
  };
  const QByteArray k1 = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const QByteArray n1 = hex("cafebabefacedbaddecaf888");
  const Case cases[] = {
      {QByteArray(32, '\0'), QByteArray(12, '\0'), QByteArray(), QByteArray(), hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {QByteArray(32, '\0'), QByteArray(12, '\0'), QByteArray(16, '\0'), QByteArray(),
       hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      {k1, n1, p60 + hex("1aafd255"), QByteArray(), c64 + hex("b094dac5d93471bdec1a502270e3cc6c")},
      {k1, n1, p60, hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), c64.left(60) + hex("76fc6ece0f4e1768cddf8853bb2d551b")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexOf(Prim::aesGcmSeal(c.key, c.nonce, c.plain, c.aad)), hexOf(c.sealed));
    EXPECT_EQ(Prim::aesGcmOpen(c.key, c.nonce, c.sealed, c.aad), c.plain);
  }
}

TEST(Prim, AesGcmRefusals) {
  const QByteArray key = randomBytes(32), nonce = randomBytes(12);
  const QByteArray sealed = Prim::aesGcmSeal(key, nonce, "hello", "ctx");
  EXPECT_EQ(sealed.size(), 5 + 16);
  // An empty text seals to a bare tag and must open to empty bytes, not be refused as too short.
  EXPECT_EQ(Prim::aesGcmOpen(key, nonce, Prim::aesGcmSeal(key, nonce, QByteArray())), QByteArray());

  const QString tag = QStringLiteral("Не расшифровывается: другой ключ или данные повреждены");
  // 15 bytes cannot hold the 16-byte tag, so this is reported as damaged data and not as a failed
  // tag.
  EXPECT_EQ(cryptoMessage([&] { Prim::aesGcmOpen(key, nonce, sealed.left(15)); }), QStringLiteral("Повреждённые данные"));
  // A failed tag does not tell what was wrong, so other associated data, another key and a changed
  // byte share one message.
  EXPECT_EQ(cryptoMessage([&] { Prim::aesGcmOpen(key, nonce, sealed, "other"); }), tag);
  EXPECT_EQ(cryptoMessage([&] { Prim::aesGcmOpen(randomBytes(32), nonce, sealed, "ctx"); }), tag);
  QByteArray flipped = sealed;
  flipped[2] = char(flipped[2] ^ 0x01);
  EXPECT_EQ(cryptoMessage([&] { Prim::aesGcmOpen(key, nonce, flipped, "ctx"); }), tag);

  // Wrong key and nonce lengths never reach the library.
  EXPECT_THROW(Prim::aesGcmSeal(randomBytes(16), nonce, "x"), FormatError);
  // AES also knows 16-byte keys and GCM allows other nonce lengths, so the refusals rest on
  // explicit checks for 32 and 12 bytes.
  EXPECT_THROW(Prim::aesGcmSeal(key, randomBytes(16), "x"), FormatError);
  EXPECT_THROW(Prim::aesGcmOpen(randomBytes(31), nonce, sealed), FormatError);
  EXPECT_THROW(Prim::aesGcmOpen(key, QByteArray(), sealed), FormatError);
}

// PBKDF2-HMAC-SHA256 in the style of RFC 6070.
TEST(Prim, Pbkdf2StandardVectors) {
  struct Case {
    QByteArray password, salt;
    int iterations;
    const char* dk;
  };
  const Case cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
  };
  // One iteration checks the first HMAC step alone, two check that the steps are combined, and
  // 4096 checks a long run.
  for (const auto& c : cases) EXPECT_EQ(hexOf(Prim::pbkdf2Blocking(c.password, c.salt, c.iterations)), c.dk);
  EXPECT_THROW(Prim::pbkdf2Blocking("p", "s", 0), FormatError);
}

TEST(Prim, Pbkdf2OnWorkerMatchesAndPassesErrors) {
  EXPECT_EQ(hexOf(testing::runTask(Prim::pbkdf2("password", "salt", 2))),
            "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69");
  // The error must travel through the task to whoever awaits it, with its type kept.
  EXPECT_THROW(testing::runTask(Prim::pbkdf2("p", "s", -1)), FormatError);
}

}  // namespace
}  // namespace pelk
