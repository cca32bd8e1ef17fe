/*
 * Runs two ratchet sessions against each other and checks in-order, late, lost, repeated and
 * altered messages. A message is a 40-byte header (ratchet key, previous chain length, message
 * number) and then the ciphertext. Encrypting and decrypting both change a session, so the order
 * of calls in a test decides which chain and number a message gets. A reply that has been read
 * makes the other side start a new sending chain. Tests of refusals compare the session's JSON
 * before and after, since a bad message must leave nothing behind.
 */
#include <QByteArray>
#include <functional>

#include <gtest/gtest.h>

#include "bytes.h"
#include "crypto_error.h"
#include "signal/ratchet.h"
#include "test_util.h"

namespace pelk {
namespace {

using test::cryptoMessage;
using test::kTagError;

const QString kTooMany = QStringLiteral("Слишком много пропущенных сообщений");
const QString kDamaged = QStringLiteral("Повреждённое сообщение");

QByteArray msg(int i) { return QByteArray("message ") + QByteArray::number(i); }

// A bare pair of ratchets over a random shared secret, as X3DH would leave them.
struct Pair {
  RatchetSession alice;
  RatchetSession bob;
  // Both sides need the same ad and secret, or no tag would match. Alice gets only the public half
  // of Bob's key pair and can send at once; Bob can send after her first message has arrived.
  Pair() {
    const QByteArray ad = randomBytes(130);
    const QByteArray secret = randomBytes(32);
    DhKeyPair bobSpk = DhKeyPair::generate();
    alice = RatchetSession::initInitiator(ad, bobSpk.publicKey(), secret);
    bob = RatchetSession::initResponder(ad, secret, bobSpk);
  }
};

// Equal dumps stand for equal sessions, as far as the JSON form records their state.
std::string dump(const RatchetSession& s) { return s.toJson().dump(); }

TEST(RatchetTest, BothDirectionsInOrderAndResponderWaitsForFirstMessage) {
  Pair p;
  try {
    p.bob.encrypt("too early");
    FAIL() << "responder sent before the first message";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Писать можно после первого сообщения собеседника"));
  }
  // Each round turns the ratchet in both directions. As nothing arrives out of order, no key has
  // to be kept, which the checks after the loop confirm.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.bob.decrypt(p.alice.encrypt(msg(i))), msg(i));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(p.alice.decrypt(p.bob.encrypt(msg(i))), msg(i));
  }
  EXPECT_TRUE(p.alice.skippedKeys().empty());
  EXPECT_TRUE(p.bob.skippedKeys().empty());
}

TEST(RatchetTest, OutOfOrderUsesAndRemovesSkippedKey) {
  Pair p;
  const QByteArray m0 = p.alice.encrypt(msg(0)), m1 = p.alice.encrypt(msg(1)), m2 = p.alice.encrypt(msg(2));
  EXPECT_EQ(p.bob.decrypt(m0), msg(0));
  EXPECT_EQ(p.bob.decrypt(m2), msg(2));
  // Reading number 2 while 1 is expected stores the key for 1. A stored key's name ends in the
  // message number, and the key is used up when its message is read, so a second try finds none.
  ASSERT_EQ(p.bob.skippedKeys().size(), 1u);
  EXPECT_TRUE(p.bob.skippedKeys()[0].first.endsWith(QStringLiteral(":1")));
  EXPECT_EQ(p.bob.decrypt(m1), msg(1));
  EXPECT_TRUE(p.bob.skippedKeys().empty());
  EXPECT_EQ(cryptoMessage([&] { p.bob.decrypt(m1); }), kTagError);  // a replay
}

TEST(RatchetTest, LateMessagesOfAnOldChainOpenAfterTheRatchetTurned) {
  Pair p;
  const QByteArray a0 = p.alice.encrypt(msg(0)), a1 = p.alice.encrypt(msg(1)), a2 = p.alice.encrypt(msg(2));
  EXPECT_EQ(p.bob.decrypt(a0), msg(0));
  // Reading this reply makes Alice start a new chain; without it a3 would be number 3 of the old
  // one.
  EXPECT_EQ(p.alice.decrypt(p.bob.encrypt(msg(10))), msg(10));
  const QByteArray a3 = p.alice.encrypt(msg(3));  // new chain, previous length 3
  EXPECT_EQ(p.bob.decrypt(a3), msg(3));
  // The header of a3 says the old chain had 3 messages and Bob has read one of them, so the keys
  // for 1 and 2 are stored before he moves to the new chain.
  EXPECT_EQ(p.bob.skippedKeys().size(), 2u);
  EXPECT_EQ(p.bob.decrypt(a2), msg(2));
  EXPECT_EQ(p.bob.decrypt(a1), msg(1));
  EXPECT_TRUE(p.bob.skippedKeys().empty());
}

TEST(RatchetTest, GapOfExactlyThousandIsAcceptedAndOneMoreIsRefused) {
  Pair p;
  for (int i = 0; i < 1000; ++i) p.alice.encrypt(msg(i));
  // Numbers 0 to 999 are unread, so number 1000 makes Bob store exactly 1000 keys.
  EXPECT_EQ(p.bob.decrypt(p.alice.encrypt(msg(1000))), msg(1000));
  EXPECT_EQ(p.bob.skippedKeys().size(), 1000u);

  Pair q;
  for (int i = 0; i < 1001; ++i) q.alice.encrypt(msg(i));
  const QByteArray far = q.alice.encrypt(msg(1001));
  const std::string before = dump(q.bob);
  EXPECT_EQ(cryptoMessage([&] { q.bob.decrypt(far); }), kTooMany);
  // The message needs 1001 keys, one over the limit, and none of them may be left stored after the
  // refusal.
  EXPECT_EQ(dump(q.bob), before);
}

TEST(RatchetTest, SkippedKeysAreCappedDroppingTheOldest) {
  Pair p;
  std::vector<QByteArray> firstChain;
  // Three chains of Alice's, each read only at its last message: 1000 skipped keys each.
  for (int chain = 0; chain < 3; ++chain) {
    std::vector<QByteArray> sent;
    // 1001 messages, numbers 0 to 1000. Reading the last one leaves 1000 keys, so the store would
    // hold 1000, 2000 and then 3000 without the cap.
    for (int i = 0; i <= 1000; ++i) sent.push_back(p.alice.encrypt(msg(i)));
    EXPECT_EQ(p.bob.decrypt(sent.back()), msg(1000));
    if (chain == 0) firstChain = sent;
    // The reply starts Alice's next chain. Bob has already accounted for the whole old chain, so
    // the turn adds no more skipped keys.
    EXPECT_EQ(p.alice.decrypt(p.bob.encrypt("turn")), QByteArray("turn"));
    EXPECT_LE(p.bob.skippedKeys().size(), 2000u);
  }
  EXPECT_EQ(p.bob.skippedKeys().size(), 2000u);
  // The first chain's keys were stored first, so they are gone.
  EXPECT_NE(cryptoMessage([&] { p.bob.decrypt(firstChain[5]); }), QString());
}

// Every failed decryption leaves the session byte for byte as it was.
TEST(RatchetTest, FailedDecryptionLeavesStateUnchanged) {
  struct Case {
    const char* name;
    QString expected;
    std::function<QByteArray(Pair&)> make;  // sets the scene, gives the bad message
  };
  // Most cases aim at Bob and the forged one at Alice. The short message keeps 55 bytes: 40 of
  // header and 15 more, one less than the smallest length that could hold a 16-byte tag.
  const std::vector<Case> cases = {
      {"duplicate", kTagError,
       [](Pair& p) {
         const QByteArray m = p.alice.encrypt(msg(0));
         p.bob.decrypt(m);
         return m;
       }},
      {"altered ciphertext", kTagError,
       [](Pair& p) {
         QByteArray m = p.alice.encrypt(msg(0));
         m[m.size() - 1] = char(m[m.size() - 1] ^ 1);
         return m;
       }},
      {"altered header", kTagError,
       [](Pair& p) {
         QByteArray m = p.alice.encrypt(msg(0));
         m[35] = char(m[35] ^ 1);  // previous chain length
         return m;
       }},
      {"altered message whose key was skipped", kTagError,
       [](Pair& p) {
         QByteArray m0 = p.alice.encrypt(msg(0));
         p.bob.decrypt(p.alice.encrypt(msg(1)));
         // The key for m0 is in the store, so it is found and tried. It must stay there when the
         // tag fails, or the true m0 could no longer be read.
         m0[m0.size() - 2] = char(m0[m0.size() - 2] ^ 4);
         return m0;
       }},
      {"gap too large", kTooMany,
       [](Pair& p) {
         // The message after these has number 1002 with nothing read before it, so it needs 1002
         // skipped keys.
         for (int i = 0; i < 1002; ++i) p.alice.encrypt(msg(i));
         return p.alice.encrypt("far");
       }},
      {"previous chain too long", kTooMany,
       [](Pair& p) {
         p.bob.decrypt(p.alice.encrypt(msg(0)));
         p.alice.decrypt(p.bob.encrypt(msg(0)));
         QByteArray m = p.alice.encrypt(msg(1));  // new chain
         // Bytes 32 to 35 hold the previous chain length, truly 1 here. With 5000 Bob would have
         // to store 4999 keys, and the limit stops him before the tag is checked.
         m.replace(32, 4, u32be(5000));
         return m;
       }},
      {"short", kDamaged, [](Pair& p) { return p.alice.encrypt(msg(0)).left(55); }},
      {"forged header naming the current remote key before any reply", kTagError,
       [](Pair& p) {
         // Alice has sent; Bob's answer is replaced by a message under Bob's signed prekey.
         p.alice.encrypt(msg(0));
         const QByteArray remote = QByteArray::fromBase64(
             QByteArray::fromStdString(p.alice.toJson()["dhr"].get<std::string>()));
         // The header names the key Alice already holds as the remote one, so it does not look
         // like a new ratchet key. 40 + 20 bytes are long enough not to be refused as short.
         return concat({remote, u32be(0), u32be(0), randomBytes(20)});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const QByteArray bad = c.make(p);
    RatchetSession& target = QByteArray(c.name).startsWith("forged") ? p.alice : p.bob;
    // Taken after make(), because setting the scene changes the sessions as well.
    const std::string before = dump(target);
    EXPECT_EQ(cryptoMessage([&] { target.decrypt(bad); }), c.expected);
    EXPECT_EQ(dump(target), before);
  }
}

TEST(RatchetTest, JsonRoundTripContinuesTheConversation) {
  Pair p;
  const QByteArray m0 = p.alice.encrypt(msg(0));
  p.bob.decrypt(p.alice.encrypt(msg(1)));  // m0 stays skipped
  Json a = p.alice.toJson();
  Json b = p.bob.toJson();
  EXPECT_EQ(a["v"], 1);
  EXPECT_EQ(b["skip"].size(), 1u);
  b["v"] = 7;  // not read
  // Going through text and back shows that the written form alone is enough to go on. The checks
  // below use a stored skipped key, a turn of the ratchet and a new chain.
  p.alice = RatchetSession::fromJson(J(Json::parse(a.dump())));
  p.bob = RatchetSession::fromJson(J(Json::parse(b.dump())));
  EXPECT_EQ(p.bob.decrypt(m0), msg(0));
  EXPECT_EQ(p.alice.decrypt(p.bob.encrypt(msg(2))), msg(2));
  EXPECT_EQ(p.bob.decrypt(p.alice.encrypt(msg(3))), msg(3));

  Json bare = p.bob.toJson();
  // A missing list of skipped keys is read as an empty one, while a missing rk is refused.
  bare.erase("skip");
  EXPECT_TRUE(RatchetSession::fromJson(J(bare)).skippedKeys().empty());
  bare.erase("rk");
  EXPECT_THROW(RatchetSession::fromJson(J(bare)), FormatError);
}

TEST(RatchetTest, HeaderLayout) {
  // Four different bytes show the byte order, and the largest value shows that the number is kept
  // as unsigned 32 bits.
  const RatchetHeader h{QByteArray(32, 'k'), 0x01020304, 0xFFFFFFFF};
  const QByteArray b = h.bytes();
  ASSERT_EQ(b.size(), 40);
  EXPECT_EQ(b.mid(32), test::hex("01020304ffffffff"));
  // The header is cut from the front of a message, so bytes after the first 40 are ignored; 39 are
  // too few.
  const RatchetHeader back = RatchetHeader::parse(b + "tail");
  EXPECT_EQ(back.ratchetKey, h.ratchetKey);
  EXPECT_EQ(back.previousChainLength, 0x01020304u);
  EXPECT_EQ(back.messageNumber, 0xFFFFFFFFu);
  EXPECT_EQ(cryptoMessage([&] { RatchetHeader::parse(b.left(39)); }), kDamaged);
}

}  // namespace
}  // namespace pelk
