/*
 * Checks the safety number two users compare, its QR form, and the check of a release manifest's
 * signature. A fingerprint is made from an identity and a user id; the digits join both sides in
 * an order that does not depend on who asks, while the QR payload puts the asker first. Some calls
 * go through a task and others through the blocking form, and both must agree.
 */
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "bytes.h"
#include "release_signature.h"
#include "run_task.h"
#include "safety_number.h"
#include "test_util.h"

namespace pelk {
namespace {

using test::hex;

// Fixed identities, not real keys: the numbers depend only on the encodings.
const IdentityPublic kAlice = IdentityPublic::fromBytes(hex("01") + QByteArray(32, '\x11') + QByteArray(32, '\x22'));
// An encoded identity is 65 bytes: the byte 01 and two parts of 32.
const IdentityPublic kBob = IdentityPublic::fromBytes(hex("01") + QByteArray(32, '\x33') + QByteArray(32, '\x44'));

TEST(SafetyNumber, KnownFingerprintsAndDigits) {
  EXPECT_EQ(hexOf(SafetyNumber::fingerprint(kAlice, 2)),
            "6d2d1034634194d103c019191b53d784730d8852e4c47d79e28fbef2ca1e0613");
  EXPECT_EQ(hexOf(SafetyNumber::fingerprint(kBob, 7)),
            "09c176c19ee313ef4479dcb26003847ccaf7a33433537afde5670b6f0ba1864e");
  // Groups below 10000 keep their leading zeros ("00192", "01026").
  const QString expected = QStringLiteral("719710019203735497780102605822911662392941924715080141358337");
  // The 60 digits are twelve groups of five, six for each side. The arguments are own identity,
  // own id, the other's id and the other's identity, so switching sides reverses all four.
  EXPECT_EQ(SafetyNumber::digitsBlocking(kAlice, 2, 7, kBob), expected);
  EXPECT_EQ(SafetyNumber::digitsBlocking(kBob, 7, 2, kAlice), expected);
}

TEST(SafetyNumber, BothSidesSeeTheSameDigits) {
  const IdentityPublic me = IdentityKeyPair::generate().publicIdentity();
  const IdentityPublic peer = IdentityKeyPair::generate().publicIdentity();
  const QString mine = testing::runTask(SafetyNumber::digits(me, 10, 20, peer));
  const QString theirs = testing::runTask(SafetyNumber::digits(peer, 20, 10, me));
  EXPECT_EQ(mine, theirs);
  static const QRegularExpression sixty(QStringLiteral("^[0-9]{60}$"));
  EXPECT_TRUE(sixty.match(mine).hasMatch()) << mine.toStdString();
  // Another user id for the same identity gives another number.
  EXPECT_NE(SafetyNumber::digitsBlocking(me, 11, 20, peer), mine);
  // Both sides alike: one side's 30 digits twice.
  const QString same = SafetyNumber::digitsBlocking(me, 10, 10, me);
  // With the same identity and id on both sides the halves are equal, which shows that each half
  // depends on one side alone.
  EXPECT_EQ(same, same.left(30) + same.left(30));
}

TEST(SafetyNumber, QrPayloadStartsWithItsOwnSide) {
  const QByteArray mine = testing::runTask(SafetyNumber::qr(kAlice, 2, 7, kBob));
  const QByteArray theirs = SafetyNumber::qrBlocking(kBob, 7, 2, kAlice);
  ASSERT_EQ(mine.size(), 65);
  EXPECT_EQ(mine[0], '\x01');
  EXPECT_EQ(mine.mid(1, 32), SafetyNumber::fingerprint(kAlice, 2));
  EXPECT_EQ(mine.mid(33), SafetyNumber::fingerprint(kBob, 7));
  // The payload is 1 + 32 + 32 = 65 bytes. The other side's has the same fingerprints the other
  // way round, so the halves must be swapped before two payloads are compared.
  EXPECT_EQ(theirs, hex("01") + mine.mid(33) + mine.mid(1, 32));
}

TEST(ReleaseSignature, VerifiesOnlyTheSignedManifest) {
  const SigningKeyPair releaseKey = SigningKeyPair::generate();
  const QByteArray manifest = R"({"version":"2.0.12","files":[]})";
  const QByteArray signature = releaseKey.sign(manifest);
  EXPECT_TRUE(ReleaseSignature::verify(manifest, signature, releaseKey.publicKey()));

  QByteArray changed = manifest;
  // Changes a single byte inside the word version; the length stays the same.
  changed[3] = 'V';
  struct Case {
    QByteArray message, signature, key;
  };
  // Signatures must be 64 bytes and keys 32. Wrong lengths, one byte short or an empty key, have
  // to give false and not throw, as an exception would fail the test.
  const Case refused[] = {
      {changed, signature, releaseKey.publicKey()},
      {manifest, signature.left(63), releaseKey.publicKey()},
      {manifest, signature, releaseKey.publicKey().left(31)},
      {manifest, signature, SigningKeyPair::generate().publicKey()},
      {manifest, QByteArray(64, '\0'), releaseKey.publicKey()},
      {manifest, signature, QByteArray()},
  };
  for (const auto& c : refused) EXPECT_FALSE(ReleaseSignature::verify(c.message, c.signature, c.key));

  // This build's key is either unset (so nothing verifies) or a whole Ed25519 key.
  const QByteArray builtIn = ReleaseSignature::builtInPublicKey();
  EXPECT_TRUE(builtIn.isEmpty() || builtIn.size() == 32);
  if (builtIn.isEmpty()) EXPECT_FALSE(ReleaseSignature::verify(manifest, signature, builtIn));
}

}  // namespace
}  // namespace pelk
