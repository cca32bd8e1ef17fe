/*
 * Checks the sealing of message bodies, of history records and of the small payload that carries a
 * message key. A body and a history record are both bound to a context, so opening needs the same
 * key and the same context as sealing. The payload ties the key to one body through a SHA-256
 * digest.
 */
#include <QByteArray>

#include <gtest/gtest.h>

#include "bytes.h"
#include "message_crypto.h"
#include "prim.h"
#include "test_util.h"

namespace pelk {
namespace {

const QString kTag = QStringLiteral("Не расшифровывается: другой ключ или данные повреждены");

TEST(SignalMessageCryptoTest, ContextBytesLayout) {
  const MessageContext ctx{0x0102, -1, QStringLiteral("аб")};
  // The two numbers are written as 8 bytes each, big-endian, with -1 in two's complement as eight
  // ff bytes. The UTF-8 text follows without a length prefix.
  EXPECT_EQ(ctx.bytes(), test::hex("0000000000000102ffffffffffffffff") + QStringLiteral("аб").toUtf8());
}

TEST(SignalMessageCryptoTest, BodyOpensOnlyUnderItsKeyAndContext) {
  const QByteArray key = randomBytes(32);
  const MessageContext ctx{7, 42, QStringLiteral("2b1c7e0e-4f7a-4c1e-9d55-0c8e3f0f7a11")};
  const QByteArray body = MessageCrypto::seal(key, "привет", ctx);
  EXPECT_EQ(body[0], 1);
  EXPECT_EQ(MessageCrypto::open(key, body, ctx), QByteArray("привет"));
  EXPECT_NE(MessageCrypto::seal(key, "привет", ctx), body);  // random nonce

  // Each context differs from the right one in a single field, the last by just one character, so
  // this shows that all three fields are authenticated.
  for (const MessageContext& other : {MessageContext{8, 42, ctx.clientId}, MessageContext{7, 43, ctx.clientId},
                                      MessageContext{7, 42, QStringLiteral("2b1c7e0e-4f7a-4c1e-9d55-0c8e3f0f7a12")}}) {
    EXPECT_EQ(test::cryptoMessage([&] { MessageCrypto::open(key, body, other); }), kTag);
  }
  EXPECT_EQ(test::cryptoMessage([&] { MessageCrypto::open(randomBytes(32), body, ctx); }), kTag);

  const QByteArray empty = MessageCrypto::seal(key, "", ctx);
  // One version byte, a 12-byte nonce and a 16-byte tag: 29 bytes is the smallest valid body.
  EXPECT_EQ(empty.size(), 29);
  EXPECT_TRUE(MessageCrypto::open(key, empty, ctx).isEmpty());
}

TEST(SignalMessageCryptoTest, HistoryRecordCarriesTheMessageKey) {
  const QByteArray historyKey = randomBytes(32), messageKey = randomBytes(32);
  const MessageContext ctx{7, 42, QStringLiteral("c1")};
  const QByteArray record = HistoryCrypto::seal(historyKey, messageKey, ctx);
  // The same 29 bytes of overhead around a 32-byte key give 61.
  EXPECT_EQ(record.size(), 61);
  EXPECT_EQ(HistoryCrypto::open(historyKey, record, ctx), messageKey);
  EXPECT_EQ(test::cryptoMessage([&] { HistoryCrypto::open(historyKey, record, MessageContext{7, 42, "c2"}); }), kTag);
}

TEST(SignalMessageCryptoTest, KeyPayloadRoundTripAndBodyDigest) {
  const QByteArray key = randomBytes(32);
  const MessageContext ctx{1, 2, QStringLiteral("c")};
  const QByteArray body = MessageCrypto::seal(key, "text", ctx);
  const MessageKeyPayload p{key, Prim::sha256(body)};
  const QByteArray bytes = p.bytes();
  // One version byte, the 32-byte key and the 32-byte digest: 1 + 32 + 32 = 65.
  ASSERT_EQ(bytes.size(), 65);
  const MessageKeyPayload back = MessageKeyPayload::parse(bytes);
  EXPECT_EQ(back.key, key);
  EXPECT_EQ(back.bodyDigest, p.bodyDigest);
  EXPECT_TRUE(back.matches(body));
  QByteArray changed = body;
  // One flipped bit changes the digest, so the body no longer matches even before any attempt to
  // decrypt it.
  changed[20] = char(changed[20] ^ 1);
  EXPECT_FALSE(back.matches(changed));
  EXPECT_FALSE(back.matches({}));
}

}  // namespace
}  // namespace pelk
