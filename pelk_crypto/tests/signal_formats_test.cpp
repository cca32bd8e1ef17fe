/*
 * Feeds damaged, outdated and misplaced input to the parsers and checks the exact sentence each
 * refusal gives. The first test is a table: each case gets two new devices and provokes one error,
 * mostly by editing a real message at a fixed offset, so that it passes the earlier checks and
 * fails at the intended one. The second test checks that refused handshakes leave the receiver's
 * state unchanged and that the good message still opens afterwards.
 */
#include <QByteArray>
#include <functional>

#include <gtest/gtest.h>

#include "bytes.h"
#include "crypto_error.h"
#include "message_crypto.h"
#include "signal/ratchet.h"
#include "signal/session.h"
#include "signal/x3dh.h"
#include "signal_test_device.h"
#include "test_util.h"

namespace pelk {
namespace {

using test::SignalDevice;

// Every refusal of the session, ratchet, body, history and key-payload formats, with the exact
// sentence the user sees.
TEST(SignalFormatsTest, EveryRefusalGivesItsSentence) {
  struct Case {
    const char* name;
    const char* message;
    // Gets fresh devices that the case may change freely. It has to end in a PelkCryptoException,
    // because the runner compares the text of that exception.
    std::function<void(SignalDevice& alice, SignalDevice& bob)> run;
  };
  const MessageContext ctx{5, 1, QStringLiteral("c")};
  const QByteArray key = randomBytes(32);
  auto bobOpens = [](SignalDevice& alice, SignalDevice& bob, const QByteArray& m) { bob.receive(alice, m); };
  // Alice has no session when this runs, so she starts one from Bob's bundle and the result is
  // always a type 2 message.
  auto handshake = [](SignalDevice& alice, SignalDevice& bob) { return alice.send(bob, "hello"); };

  // Offsets in a handshake: magic 0, version 2, type 3, identity 4, ephemeral key 69, signed
  // prekey id 101, one-time key id 105, ratchet part 109. Short inputs sit one byte under the
  // limit, such as 108 of 109 bytes, 28 of 29 for a body, or 60 of 61 for a history record. The
  // version cases keep the right length, so that the version byte alone causes the refusal.
  const std::vector<Case> cases = {
      {"session message of 3 bytes", "Это не сообщение сеанса Pelk или версия новее приложения",
       [&](auto& a, auto& b) { bobOpens(a, b, "PS\x01"); }},
      {"wrong magic", "Это не сообщение сеанса Pelk или версия новее приложения",
       [&](auto& a, auto& b) { bobOpens(a, b, handshake(a, b).replace(0, 2, "PX")); }},
      {"wrong version", "Это не сообщение сеанса Pelk или версия новее приложения",
       [&](auto& a, auto& b) { bobOpens(a, b, handshake(a, b).replace(2, 1, "\x02")); }},
      {"wrong type", "Неизвестный вид сообщения сеанса",
       [&](auto& a, auto& b) { bobOpens(a, b, handshake(a, b).replace(3, 1, "\x03")); }},
      {"ratchet message without a session", "Нет сеанса с этим устройством",
       [&](auto& a, auto& b) {
         QByteArray m = handshake(a, b);
         // Turns a handshake into a ratchet message by putting a 4-byte prefix with type 1 before
         // the part that starts at 109. Bob has never taken the handshake, so no session can open
         // it.
         bobOpens(a, b, concat({"PS", QByteArrayView("\x01\x01", 2), m.mid(109)}));
       }},
      {"ratchet message too short", "Повреждённое сообщение",
       [&](auto& a, auto& b) {
         // Bob needs a session before he can answer, and his answer is already of type 1. The
         // smallest ratchet part is a 40-byte header and a 16-byte tag, 56 bytes, so the cut
         // leaves it one short.
         b.receive(a, handshake(a, b));
         bobOpens(a, b, b.send(a, "x").replace(3, 1, "\x01").left(59));  // under 4 + 56
       }},
      {"handshake shorter than 109 bytes", "Повреждённое сообщение",
       [&](auto& a, auto& b) { bobOpens(a, b, handshake(a, b).left(108)); }},
      {"handshake with a damaged identity", "Повреждённый ключ личности",
       [&](auto& a, auto& b) { bobOpens(a, b, handshake(a, b).replace(4, 1, "\x02")); }},
      {"unknown signed prekey", "Подписанный ключ этого устройства уже заменён",
       [&](auto& a, auto& b) { bobOpens(a, b, handshake(a, b).replace(101, 4, u32be(99))); }},
      {"replaced signed prekey", "Подписанный ключ этого устройства уже заменён",
       [&](auto& a, auto& b) {
         // Sealed before the renewals, so it names the signed prekey with id 1. Sealed later, it
         // would take the new key from the bundle and open normally.
         const QByteArray m = handshake(a, b);
         // Two renewals: the key the handshake names is neither current nor kept.
         b.state.previousSignedPreKey = SignedPreKey::generate(b.identity, 2);
         b.state.signedPreKey = SignedPreKey::generate(b.identity, 3);
         bobOpens(a, b, m);
       }},
      {"spent one-time key", "Одноразовый ключ уже истрачен",
       [&](auto& a, auto& b) {
         const QByteArray m = handshake(a, b);
         // Erasing the key that the message names puts Bob in the state he would be in after
         // another handshake had used it.
         b.state.oneTime.erase(readU32be(m, 105));
         bobOpens(a, b, m);
       }},
      {"bundle signature over another key", "Подпись ключа собеседника не сходится — сервер мог его подменить",
       [&](auto& a, auto& b) {
         PreKeyBundle bundle = b.bundle();
         // Flipping one bit of the signature has the same effect as signing a different key: the
         // check fails and start refuses.
         bundle.signedPreKeySignature[0] = char(bundle.signedPreKeySignature[0] ^ 1);
         SessionCipher::start(bundle, a.identity);
       }},
      {"more than 1000 skipped", "Слишком много пропущенных сообщений",
       [&](auto& a, auto& b) {
         b.receive(a, handshake(a, b));
         // The answer lets Alice stop repeating the handshake, so the messages below are ratchet
         // messages in a chain of which Bob has seen none.
         a.receive(b, b.send(a, "answer"));
         // With 1001 messages lost, opening the next one would mean skipping 1001 keys, one more
         // than the limit of 1000.
         for (int i = 0; i < 1001; ++i) a.send(b, "lost");
         bobOpens(a, b, a.send(b, "far"));
       }},
      {"altered ratchet message", "Не расшифровывается: другой ключ или данные повреждены",
       [&](auto& a, auto& b) {
         QByteArray m = handshake(a, b);
         // Byte 120 is 11 bytes into the ratchet part, inside its 40-byte header. Damage to the
         // header, not just to the ciphertext, must make the message fail to open.
         m[120] = char(m[120] ^ 1);
         bobOpens(a, b, m);
       }},
      {"ratchet header under 40 bytes", "Повреждённое сообщение",
       [&](auto&, auto&) { RatchetHeader::parse(QByteArray(39, 'h')); }},
      {"body of 28 bytes", "Повреждённое сообщение или версия новее приложения",
       [&](auto&, auto&) { MessageCrypto::open(key, MessageCrypto::seal(key, "", ctx).left(28), ctx); }},
      {"body of version 2", "Повреждённое сообщение или версия новее приложения",
       [&](auto&, auto&) { MessageCrypto::open(key, MessageCrypto::seal(key, "x", ctx).replace(0, 1, "\x02"), ctx); }},
      {"history record of 60 bytes", "Повреждённая запись истории",
       [&](auto&, auto&) { HistoryCrypto::open(key, HistoryCrypto::seal(key, key, ctx).left(60), ctx); }},
      {"history record of 62 bytes", "Повреждённая запись истории",
       [&](auto&, auto&) { HistoryCrypto::open(key, HistoryCrypto::seal(key, key, ctx) + "x", ctx); }},
      {"history record of version 2", "Повреждённая запись истории",
       [&](auto&, auto&) { HistoryCrypto::open(key, HistoryCrypto::seal(key, key, ctx).replace(0, 1, "\x02"), ctx); }},
      {"key payload of 64 bytes", "Повреждённый ключ сообщения",
       [&](auto&, auto&) { MessageKeyPayload::parse(QByteArray(64, '\x01')); }},
      {"key payload of version 2", "Повреждённый ключ сообщения",
       [&](auto&, auto&) { MessageKeyPayload::parse(QByteArray(65, '\x02')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalDevice alice(1, 11), bob(2, 21);
    // The helper returns an empty string when nothing of the expected type was thrown, so a case
    // that wrongly succeeds shows up as a mismatch.
    const QString got = test::cryptoMessage([&] { c.run(alice, bob); });
    EXPECT_EQ(got, QString::fromUtf8(c.message));
  }
}

// Refused messages change nothing on the receiving side: no session, no spent key.
TEST(SignalFormatsTest, RefusedHandshakeLeavesTheReceiverAsItWas) {
  SignalDevice alice(1, 11), bob(2, 21);
  const QByteArray m = alice.send(bob, "hello");
  // Each variant is made from a copy, since replace edits in place and the untouched message is
  // needed at the end.
  for (const QByteArray& bad : {QByteArray(m).replace(101, 4, u32be(99)), m.left(150), QByteArray(m).replace(200, 1, "!")}) {
    const std::string before = bob.dump();
    EXPECT_THROW(bob.receive(alice, bad), PelkCryptoException);
    // The lookup itself may have added an empty record. It is removed so that the dumps differ
    // only if receive left something behind.
    if (bob.recordOf(alice).isEmpty()) bob.state.sessions.erase(alice.key());
    EXPECT_EQ(bob.dump(), before);
  }
  // This can succeed only if the one-time key named by the message is still in the store after the
  // refusals.
  EXPECT_EQ(bob.receive(alice, m), QByteArray("hello"));
}

}  // namespace
}  // namespace pelk
