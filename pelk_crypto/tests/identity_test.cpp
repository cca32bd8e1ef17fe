/*
 * Tests the identity layer from the bottom up: X25519 and Ed25519 pairs against published vectors,
 * then the public identity that joins both keys, then prekeys and their JSON. Besides correct
 * results it pins down how bad input is answered: signature checks return false, while key
 * agreement and decoding throw. Fresh random keys serve where only a relation between values
 * matters, fixed ones where exact bytes do.
 */
#include <gtest/gtest.h>

#include "bytes.h"
#include "clock.h"
#include "errors.h"
#include "identity.h"
#include "test_util.h"

namespace pelk {
namespace {

using test::cryptoMessage;
using test::hex;

// RFC 7748, section 6.1: both sides' public keys and their shared secret.
TEST(DhKeyPair, StandardVector) {
  const auto alice = DhKeyPair::fromPrivate(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = DhKeyPair::fromPrivate(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hexOf(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret. X3DH relies on this symmetry.
  EXPECT_EQ(hexOf(alice.agree(bob.publicKey())), shared);
  EXPECT_EQ(hexOf(bob.agree(alice.publicKey())), shared);
  // Section 5.2: an unclamped scalar is clamped by the function, the stored bytes stay as given.
  const QByteArray scalar = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto pair = DhKeyPair::fromPrivate(scalar);
  // Comparing with the input shows that clamping did not leak into the stored key, so a pair
  // written out and read back keeps its bytes.
  EXPECT_EQ(pair.privateKey(), scalar);
  EXPECT_EQ(hexOf(pair.agree(hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(DhKeyPair, RefusesBadPeerKeys) {
  const auto pair = DhKeyPair::generate();
  // One byte too few and one too many are both tried, so a check for a minimum length alone would
  // not pass.
  EXPECT_EQ(cryptoMessage([&] { pair.agree(randomBytes(31)); }), QStringLiteral("Открытый ключ X25519 — 32 байта"));
  EXPECT_EQ(cryptoMessage([&] { pair.agree(randomBytes(33)); }), QStringLiteral("Открытый ключ X25519 — 32 байта"));
  // Low-order points give an all-zero secret.
  const QByteArray lowOrder[] = {
      QByteArray(32, '\0'),
      hex("0100000000000000000000000000000000000000000000000000000000000000"),
      hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
  };
  for (const auto& peer : lowOrder) {
    // The peer key has the right length here, so the refusal has to come from the agreement and
    // carries another message than a wrong size.
    EXPECT_EQ(cryptoMessage([&] { pair.agree(peer); }), QStringLiteral("Недопустимый открытый ключ"));
  }
  // A private key of the wrong length is a FormatError, unlike the peer key cases above.
  EXPECT_THROW(DhKeyPair::fromPrivate(randomBytes(31)), FormatError);
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(SigningKeyPair, StandardVectors) {
  struct Case {
    const char *seed, *pub, *message, *signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Ed25519 signatures are deterministic, so the signature can be compared byte for byte with the
  // published one.
  for (const auto& c : cases) {
    const auto pair = SigningKeyPair::fromSeed(hex(c.seed));
    EXPECT_EQ(hexOf(pair.publicKey()), c.pub);
    EXPECT_EQ(hexOf(pair.sign(hex(c.message))), c.signature);
    EXPECT_TRUE(SigningKeyPair::verify(hex(c.pub), hex(c.message), hex(c.signature)));
    // One added byte must break the signature; for the first vector this turns an empty message
    // into "x".
    EXPECT_FALSE(SigningKeyPair::verify(hex(c.pub), hex(c.message) + "x", hex(c.signature)));
  }
}

// verify answers false instead of throwing when a signature or key has the wrong size, so callers
// such as X3DH's initiate need only test the result. Each bad call changes one argument of the
// good call before it.
TEST(SigningKeyPair, VerifyAnswersFalseForBadShapes) {
  const auto pair = SigningKeyPair::generate();
  const QByteArray sig = pair.sign("m");
  EXPECT_TRUE(SigningKeyPair::verify(pair.publicKey(), "m", sig));
  EXPECT_FALSE(SigningKeyPair::verify(pair.publicKey(), "m", sig.left(63)));
  EXPECT_FALSE(SigningKeyPair::verify(pair.publicKey().left(31), "m", sig));
  // This key has the right length but is not a canonical point encoding, so a size check alone
  // would let it through.
  EXPECT_FALSE(SigningKeyPair::verify(QByteArray(32, '\xff'), "m", sig));
  // Making a pair from a seed of the wrong size does throw, unlike verify.
  EXPECT_THROW(SigningKeyPair::fromSeed(QByteArray(16, 'x')), FormatError);
}

// Keys that decode only by ignoring RFC 8032 section 5.1.3 (y >= p; x = 0 with the sign bit set)
// and the eight points of small order: under the neutral point the signature (R = neutral, S = 0)
// verifies for every message.
TEST(SigningKeyPair, RefusesNonCanonicalAndSmallOrderKeys) {
  const char* refused[] = {
      // y >= p, with and without the sign bit
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // x = 0 with the sign bit set
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // the eight small-order points
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  // R is the encoding of the neutral point (y = 1) in 32 bytes, and S is 32 zero bytes, 64 in all.
  const QByteArray forged = hex("01") + QByteArray(63, '\0');
  // A proper X25519 key fills the second half of the identities built below, so a refusal there
  // can only come from the signing key.
  const QByteArray dh = DhKeyPair::generate().publicKey();
  for (const char* key : refused) {
    SCOPED_TRACE(key);
    // For a small-order key the forged signature may hold for some messages and not others, so
    // more than one message is tried.
    for (const QByteArray& message : {QByteArray(), QByteArray("any message")}) {
      EXPECT_FALSE(SigningKeyPair::verify(hex(key), message, forged));
    }
    // The same keys must also fail when an identity is decoded, before any signature is checked
    // with them.
    EXPECT_EQ(cryptoMessage([&] { IdentityPublic::fromBytes(hex("01") + hex(key) + dh); }),
              QStringLiteral("Повреждённый ключ личности"));
  }
  // A key of full order still passes.
  const auto pair = SigningKeyPair::generate();
  // This guards against a check so strict that it refuses ordinary keys.
  EXPECT_NO_THROW(IdentityPublic::fromBytes(hex("01") + pair.publicKey() + dh));
  EXPECT_TRUE(SigningKeyPair::verify(pair.publicKey(), "m", pair.sign("m")));
}

// The encoding is one version byte, the 32-byte signing key and the 32-byte agreement key, 65 in
// all. X3DH's associated data and the handshake header are built on this fixed size and order.
TEST(IdentityPublic, EncodingAndRefusals) {
  const auto identity = IdentityKeyPair::generate();
  const IdentityPublic pub = identity.publicIdentity();
  const QByteArray bytes = pub.bytes();
  ASSERT_EQ(bytes.size(), 65);
  EXPECT_EQ(bytes[0], '\x01');
  EXPECT_EQ(bytes.mid(1, 32), identity.sign().publicKey());
  EXPECT_EQ(bytes.mid(33), identity.dh().publicKey());

  const IdentityPublic back = IdentityPublic::fromBytes(bytes);
  EXPECT_EQ(back, pub);
  EXPECT_EQ(back.hash(), pub.hash());
  // Equal identities must hash alike through both the standard and the Qt function, or lookups in
  // the two kinds of hash container would miss them.
  EXPECT_EQ(std::hash<IdentityPublic>()(back), qHash(pub));
  // 65 bytes are 21 groups of three and two bytes over: 22 groups of four characters, 88 in all,
  // with one padding sign.
  EXPECT_EQ(pub.base64String().size(), 88);
  EXPECT_TRUE(pub.base64String().endsWith(QLatin1Char('=')));
  EXPECT_EQ(IdentityPublic::fromBase64(pub.base64String()), pub);
  EXPECT_FALSE(pub == IdentityKeyPair::generate().publicIdentity());

  QByteArray v2 = bytes;
  v2[0] = 0x02;
  const QString damaged = QStringLiteral("Повреждённый ключ личности");
  // The cases are a wrong version at the right length, one byte too few and one too many.
  for (const QByteArray& bad : {v2, bytes.left(64), bytes + "x"}) {
    EXPECT_EQ(cryptoMessage([&] { IdentityPublic::fromBytes(bad); }), damaged);
  }
  EXPECT_EQ(cryptoMessage([&] { IdentityPublic::fromBase64(b64e(v2)); }), damaged);
  // Text that is not base64 fails earlier, as a FormatError; valid base64 of a bad key gives the
  // damaged key message above.
  EXPECT_THROW(IdentityPublic::fromBase64(QStringLiteral("not base64!")), FormatError);
}

TEST(PreKeys, SignedPreKeyGenerateAndVerify) {
  FakeClock clock(1'700'000'123'456);
  // The fake clock must be in place before generate, which takes the creation time from it.
  ScopedClock scoped(clock);
  const auto identity = IdentityKeyPair::generate();
  const auto spk = SignedPreKey::generate(identity, 7);
  EXPECT_EQ(spk.id(), 7);
  EXPECT_EQ(spk.createdAt(), 1'700'000'123'456);
  // The signature covers a fixed label followed by the key, not the bare key, so a signature made
  // over other data does not pass for a prekey's.
  EXPECT_EQ(SignedPreKey::signedBytes(spk.key().publicKey()),
            QByteArray("pelk/signed-prekey/v1:") + spk.key().publicKey());
  EXPECT_TRUE(SignedPreKey::verify(identity.publicIdentity(), spk.key().publicKey(), spk.signature()));
  // The refusals change one thing at a time: the signature's length, the signed key, then the
  // signing identity.
  EXPECT_FALSE(SignedPreKey::verify(identity.publicIdentity(), spk.key().publicKey(), spk.signature().left(63)));
  EXPECT_FALSE(SignedPreKey::verify(identity.publicIdentity(), DhKeyPair::generate().publicKey(), spk.signature()));
  EXPECT_FALSE(SignedPreKey::verify(IdentityKeyPair::generate().publicIdentity(), spk.key().publicKey(),
                                    spk.signature()));
}

TEST(PreKeys, JsonRoundTrips) {
  const auto identity = IdentityKeyPair::generate();
  const Json identityJson = identity.toJson();
  EXPECT_EQ(identityJson.begin().key(), "sign");
  EXPECT_EQ(identityJson["sign"].begin().key(), "k");
  EXPECT_EQ(IdentityKeyPair::fromJson(J(identityJson)), identity);

  const auto spk = SignedPreKey::generate(identity, 3);
  const Json spkJson = spk.toJson();
  std::vector<std::string> keys;
  for (auto it = spkJson.begin(); it != spkJson.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the stored form; sorted keys would begin with "at".
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "sig", "at"}));
  EXPECT_EQ(SignedPreKey::fromJson(J(spkJson)), spk);

  const auto otk = OneTimePreKey::generate(11);
  // This round trip goes through dumped text, while the ones above wrap the Json value directly.
  const auto otkBack = OneTimePreKey::fromJson(J::decode(QString::fromStdString(otk.toJson().dump())));
  EXPECT_EQ(otkBack, otk);
  // The pair read back agrees to the same secret as the pair written.
  const auto peer = DhKeyPair::generate();
  EXPECT_EQ(otkBack.key().agree(peer.publicKey()), peer.agree(otk.key().publicKey()));
}

// Reading is lenient about a missing or null time, which becomes 0, and about an id stored as 2.0.
// Wrong types, wrong sizes and bad base64 raise FormatError.
TEST(PreKeys, JsonReadingRules) {
  const auto spk = SignedPreKey::generate(IdentityKeyPair::generate(), 3);
  Json j = spk.toJson();
  j.erase("at");
  j["id"] = 2.0;
  const auto read = SignedPreKey::fromJson(J(j));
  EXPECT_EQ(read.createdAt(), 0);
  EXPECT_EQ(read.id(), 2);
  j["at"] = nullptr;
  EXPECT_EQ(SignedPreKey::fromJson(J(j)).createdAt(), 0);

  // Each bad case starts from a new copy of the valid JSON, so a single field is wrong at a time.
  Json badSig = spk.toJson();
  badSig["sig"] = 5;
  EXPECT_THROW(SignedPreKey::fromJson(J(badSig)), FormatError);
  Json badKey = spk.toJson();
  badKey["key"] = "x";
  EXPECT_THROW(SignedPreKey::fromJson(J(badKey)), FormatError);
  Json shortKey = spk.toJson();
  // The text is valid base64, so only the decoded length of 31 bytes can cause the refusal.
  shortKey["key"]["k"] = ss(b64e(randomBytes(31)));
  EXPECT_THROW(SignedPreKey::fromJson(J(shortKey)), FormatError);
  Json notBase64 = spk.toJson();
  notBase64["key"]["p"] = "@@@@";
  EXPECT_THROW(SignedPreKey::fromJson(J(notBase64)), FormatError);
}

}  // namespace
}  // namespace pelk
