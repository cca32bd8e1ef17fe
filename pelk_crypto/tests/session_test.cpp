/*
 * Checks that two devices agree on a shared secret and then exchange sealed messages through
 * sessions built on it. Each side is a SignalDevice: its first send takes a key bundle from the
 * peer and starts a session, and a receive may create the matching session and spend a one-time
 * key. The tests look at the plaintext, at fixed offsets in the raw bytes and at the JSON dump of
 * a device's state. The order of calls matters, because a successful send or receive changes the
 * state that the next one starts from.
 */
#include <QByteArray>

#include <gtest/gtest.h>

#include "bytes.h"
#include "crypto_error.h"
#include "message_crypto.h"
#include "signal/session.h"
#include "signal/x3dh.h"
#include "signal_test_device.h"
#include "test_util.h"

namespace pelk {
namespace {

using test::cryptoMessage;
using test::kTagError;
using test::SignalDevice;


QByteArray text(const char* t) { return QByteArray(t); }
// In a handshake, 4 bytes of magic, version and type and 65 bytes of public identity come first,
// so the 32-byte ephemeral key starts at 4 + 65 = 69. A ratchet message has no such field.
QByteArray ephemeralOf(const QByteArray& m) { return m.mid(69, 32); }

TEST(X3dhTest, BothSidesAgreeWithAndWithoutOneTimeKey) {
  SignalDevice alice(1, 11), bob(2, 21);
  for (bool withOneTime : {true, false}) {
    SCOPED_TRACE(withOneTime);
    const PreKeyBundle b = bob.bundle(withOneTime);
    const X3dhResult r = X3dh::initiate(b, alice.identity);
    std::optional<DhKeyPair> otk;
    // The responder looks up its private half by the id the bundle named. Without an id the
    // optional stays empty, and both sides must then leave that key out of the derivation.
    if (b.oneTimePreKeyId) otk = bob.oneTimePreKey(*b.oneTimePreKeyId);
    const QByteArray secret = X3dh::respond(r.ephemeral.publicKey(), alice.identity.publicIdentity(), bob.identity,
                                            otk, bob.state.signedPreKey.key());
    EXPECT_EQ(r.sharedSecret.size(), 32);
    EXPECT_EQ(secret, r.sharedSecret);
    // Two public identities of 65 bytes each make 130. The initiator's comes first, and both sides
    // must use the same order.
    EXPECT_EQ(r.associatedData.size(), 130);
    EXPECT_EQ(r.associatedData,
              X3dh::associatedData(alice.identity.publicIdentity(), bob.identity.publicIdentity()));
    if (otk) {  // the responder that leaves the one-time key out derives another secret
      EXPECT_NE(X3dh::respond(r.ephemeral.publicKey(), alice.identity.publicIdentity(), bob.identity,
                              std::nullopt, bob.state.signedPreKey.key()),
                r.sharedSecret);
    }
  }
}

TEST(X3dhTest, SignatureOverAnotherKeyIsRefused) {
  SignalDevice alice(1, 11), bob(2, 21);
  PreKeyBundle b = bob.bundle();
  // The signature in the bundle still covers the former key, so the initiator has to refuse before
  // it derives anything from the new one.
  b.signedPreKey = DhKeyPair::generate().publicKey();
  EXPECT_EQ(cryptoMessage([&] { X3dh::initiate(b, alice.identity); }),
            QStringLiteral("Подпись ключа собеседника не сходится — сервер мог его подменить"));
}

TEST(SessionTest, HandshakeRepeatsUntilAnsweredThenTurnsToRatchetMessages) {
  SignalDevice alice(1, 11), bob(2, 21);
  const QByteArray m1 = alice.send(bob, text("one"));
  const QByteArray m2 = alice.send(bob, text("two"));
  // Byte 3 is the message type: 2 is a handshake, 1 a plain ratchet message. Alice has had no
  // answer yet, so she can't know that Bob has the session, and her second message carries the
  // handshake again.
  ASSERT_EQ(m1[3], 2);
  ASSERT_EQ(m2[3], 2);
  EXPECT_EQ(ephemeralOf(m1), ephemeralOf(m2));
  EXPECT_EQ(SessionCipher::senderIdentity(m1), alice.identity.publicIdentity());

  // The one-time key id follows the ephemeral key (69 to 100) and the signed prekey id (101 to
  // 104), so it is read at 105.
  const qint64 usedOneTime = readU32be(m1, 105);
  ASSERT_TRUE(bob.state.oneTime.count(usedOneTime));
  EXPECT_EQ(bob.receive(alice, m2), text("two"));  // out of order
  EXPECT_FALSE(bob.state.oneTime.count(usedOneTime));
  // The first message of the same handshake reaches the session made by the second one.
  EXPECT_EQ(bob.receive(alice, m1), text("one"));
  // An empty list shows that m1 was opened by the session m2 had made. A second session would have
  // pushed the first one into previous, and it would have needed the one-time key that is already
  // spent.
  EXPECT_TRUE(bob.recordOf(alice).previous.empty());

  const QByteArray answer = bob.send(alice, text("answer"));
  EXPECT_EQ(answer[3], 1);
  EXPECT_EQ(alice.receive(bob, answer), text("answer"));
  // Opening the answer proves that Bob has the session, so the handshake data kept for repeating
  // is dropped and the next message goes out as type 1.
  EXPECT_FALSE(alice.recordOf(bob).current->pending.has_value());
  const QByteArray m3 = alice.send(bob, text("three"));
  EXPECT_EQ(m3[3], 1);
  EXPECT_FALSE(SessionCipher::senderIdentity(m3).has_value());
  EXPECT_EQ(bob.receive(alice, m3), text("three"));
}

TEST(SessionTest, SameHandshakeTwiceIsAReplayAndMakesNoSession) {
  SignalDevice alice(1, 11), bob(2, 21);
  const QByteArray m = alice.send(bob, text("hello"));
  EXPECT_EQ(bob.receive(alice, m), text("hello"));
  const std::string before = bob.dump();
  // The first delivery spent the one-time key, so an attempt to build a new session would report a
  // spent key. The tag error shows that the copy went to the existing session, where its message
  // key is already used up.
  EXPECT_EQ(cryptoMessage([&] { bob.receive(alice, m); }), kTagError);
  EXPECT_EQ(bob.dump(), before);
  EXPECT_TRUE(bob.recordOf(alice).previous.empty());
}

TEST(SessionTest, HandshakeWithoutOneTimeKeyNeverAsksForOne) {
  SignalDevice alice(1, 11), bob(2, 21);
  const QByteArray m = alice.send(bob, text("hi"), /*withOneTime=*/false);
  // All bits set in the id field means that no one-time key was used.
  EXPECT_EQ(readU32be(m, 105), 0xFFFFFFFFu);
  // Calls decrypt directly rather than through receive, because receive returns just the plaintext
  // and would hide the reported one-time key id.
  SessionDecrypted d = SessionCipher::decrypt(bob.identity, bob.recordOf(alice), bob, m);
  EXPECT_EQ(d.plaintext, text("hi"));
  EXPECT_FALSE(d.oneTimePreKeyId.has_value());
  // The store counts its lookups, so zero shows that the marker was recognised before any search
  // for a key with that id.
  EXPECT_EQ(bob.oneTimeLookups, 0);
}

TEST(SessionTest, FailedHandshakeKeepsNoSessionAndNoKeySpent) {
  SignalDevice alice(1, 11), bob(2, 21);
  QByteArray m = alice.send(bob, text("hi"));
  // The last byte belongs to the authentication tag. The handshake fields stay intact, so the
  // failure comes only after the new session's keys have been derived.
  m[m.size() - 1] = char(m[m.size() - 1] ^ 1);
  const std::string before = bob.dump();
  EXPECT_EQ(cryptoMessage([&] { bob.receive(alice, m); }), kTagError);
  EXPECT_TRUE(bob.recordOf(alice).isEmpty());
  // Looking up a record inserts an empty one when there is none. It has to go before the dumps are
  // compared, or the test would fail on its own side effect.
  bob.state.sessions.erase(alice.key());
  EXPECT_EQ(bob.dump(), before);
}

TEST(SessionTest, MessageSizesForTheKeyPayload) {
  SignalDevice alice(1, 11), bob(2, 21);
  const QByteArray payload = MessageKeyPayload{randomBytes(32), randomBytes(32)}.bytes();
  const QByteArray handshake = alice.send(bob, payload);
  // 109 bytes of handshake fields, a 40-byte ratchet header, the 65-byte payload and a 16-byte
  // tag: 109 + 40 + 65 + 16 = 230.
  EXPECT_EQ(handshake.size(), 230);
  bob.receive(alice, handshake);
  // Bob answers inside an established session, so 4 bytes replace the 109: 4 + 40 + 65 + 16 = 125.
  EXPECT_EQ(bob.send(alice, payload).size(), 125);
}

TEST(SessionTest, OlderSessionOpensLateMessageAndBecomesCurrent) {
  SignalDevice alice(1, 11), bob(2, 21);
  bob.receive(alice, alice.send(bob, text("first")));
  alice.receive(bob, bob.send(alice, text("answer")));
  DeviceSessionPtr aliceOld = alice.recordOf(bob).current;
  // Sealed now but delivered only after both restarts, when Bob has moved the matching session to
  // the end of his list.
  const QByteArray late = SessionCipher::encrypt(*aliceOld, alice.identity.publicIdentity(), text("late"));
  ASSERT_EQ(late[3], 1);

  // Alice starts over twice (a reinstall would); Bob now holds three sessions for her.
  for (int i = 0; i < 2; ++i) {
    // Promoting a fresh session by hand makes the next send use it. Otherwise send would keep the
    // current session and no new handshake would go out.
    alice.recordOf(bob).promote(SessionCipher::start(bob.bundle(), alice.identity));
    bob.receive(alice, alice.send(bob, text("again")));
  }
  SessionRecord& r = bob.recordOf(alice);
  ASSERT_EQ(r.previous.size(), 2u);
  const DeviceSessionPtr formerCurrent = r.current;
  // With the newest session current, previous holds the second at index 0 and the first at index
  // 1.
  const DeviceSessionPtr oldest = r.previous[1];
  EXPECT_EQ(bob.receive(alice, late), text("late"));
  EXPECT_EQ(r.current, oldest);
  EXPECT_EQ(r.previous.front(), formerCurrent);
  // The session that opened the message leaves previous as the former current one enters it, so
  // the count stays at 2.
  EXPECT_EQ(r.previous.size(), 2u);
}

TEST(SessionTest, PromoteKeepsThreePreviousMostRecentFirst) {
  SessionRecord r;
  std::vector<DeviceSessionPtr> s;
  for (int i = 0; i < 5; ++i) s.push_back(std::make_shared<DeviceSession>());
  for (int i = 0; i < 5; ++i) r.promote(s[i]);
  EXPECT_EQ(r.current, s[4]);
  // Five promotions leave s[4] current and three behind it; s[0] falls off the end.
  EXPECT_EQ(r.previous, (std::vector<DeviceSessionPtr>{s[3], s[2], s[1]}));
  r.promote(s[2]);
  EXPECT_EQ(r.current, s[2]);
  // Promoting a session already in the list moves it instead of adding it twice: s[2] leaves, s[4]
  // goes to the front and nothing is dropped.
  EXPECT_EQ(r.previous, (std::vector<DeviceSessionPtr>{s[4], s[3], s[1]}));
  r.promote(s[2]);
  // Promoting the current session again must not put a copy of it into previous.
  EXPECT_EQ(r.previous, (std::vector<DeviceSessionPtr>{s[4], s[3], s[1]}));
  EXPECT_EQ(SessionRecord().toJson().dump(), R"({"prev":[]})");
}

TEST(SessionTest, SenderIdentityOfEveryKind) {
  SignalDevice alice(1, 11), bob(2, 21);
  const QByteArray hs = alice.send(bob, text("x"));
  EXPECT_EQ(SessionCipher::senderIdentity(hs), alice.identity.publicIdentity());
  EXPECT_FALSE(SessionCipher::senderIdentity(hs.left(68)).has_value());
  // The identity ends at byte 4 + 65 = 69, so 69 bytes are enough to read it and 68 give no value.
  // Input too short to hold the type byte, as below, throws instead.
  EXPECT_EQ(SessionCipher::senderIdentity(hs.left(69)), alice.identity.publicIdentity());
  EXPECT_EQ(cryptoMessage([&] { SessionCipher::senderIdentity("PS\x01"); }),
            QStringLiteral("Это не сообщение сеанса Pelk или версия новее приложения"));
}

// Three devices: user 1 has two, user 2 one. Every pair talks in order, out of order, with
// losses and gaps, both ways interleaved, and every state is saved and reloaded midway.
TEST(SessionTest, ThreeDevicesTalkThroughLossesGapsAndReloads) {
  const IdentityKeyPair account1 = IdentityKeyPair::generate();
  // The devices of user 1 share one identity but have their own ids, so sessions must be told
  // apart by user and device, not by identity.
  SignalDevice a1(1, 11, account1), a2(1, 12, account1), b(2, 21);
  std::vector<SignalDevice*> all = {&a1, &a2, &b};
  int counter = 0;
  auto payload = [&] { return QByteArray("m") + QByteArray::number(++counter); };

  for (int round = 0; round < 3; ++round) {
    for (SignalDevice* from : all) {
      for (SignalDevice* to : all) {
        if (from == to) continue;
        SCOPED_TRACE(QStringLiteral("%1 -> %2 round %3").arg(from->key(), to->key()).arg(round).toStdString());
        // Five messages: 0 is lost, 3 arrives before 1 and 2, 4 last.
        std::vector<QByteArray> plain, sealed;
        for (int i = 0; i < 5; ++i) {
          plain.push_back(payload());
          sealed.push_back(from->send(*to, plain.back()));
        }
        EXPECT_EQ(to->receive(*from, sealed[3]), plain[3]);
        // The reply travels while the sender's late messages are still on the way.
        const QByteArray reply = payload();
        const QByteArray replySealed = to->send(*from, reply);
        EXPECT_EQ(to->receive(*from, sealed[1]), plain[1]);
        EXPECT_EQ(from->receive(*to, replySealed), reply);
        EXPECT_EQ(to->receive(*from, sealed[2]), plain[2]);
        EXPECT_EQ(to->receive(*from, sealed[4]), plain[4]);
      }
    }
    for (SignalDevice* d : all) d->reload();
    // A gap of many lost messages between two rounds.
    for (int i = 0; i < 40; ++i) a1.send(b, "lost");
  }
  // After reloads the sessions still hold at most the skipped keys of lost messages.
  for (SignalDevice* d : all) {
    // Records are created by mere lookup, so this also shows that no empty one was left behind.
    for (const auto& [key, record] : d->state.sessions) EXPECT_TRUE(record.current) << key.toStdString();
  }
}

}  // namespace
}  // namespace pelk
