/*
 * Checks the keys derived from a password and the vault sealed under such a 32-byte key.
 * Derivation turns password and salt into one PBKDF2 seed and expands it into two separate keys;
 * the asynchronous form must give the same result while the event loop keeps running. The vault
 * tests cover the layout of the sealed blob, the message for each kind of refusal, and content
 * that decrypts correctly but can't be read.
 */
#include <QObject>

#include <gtest/gtest.h>

#include "bytes.h"
#include "errors.h"
#include "prim.h"
#include "run_task.h"
#include "test_util.h"
#include "vault.h"

namespace pelk {
namespace {

using test::cryptoMessage;

TEST(LoginKeys, SamePasswordAndSaltGiveSameKeys) {
  const QByteArray salt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
  const LoginKeys a = LoginKeys::deriveBlocking(QStringLiteral("пароль"), salt, 1000);
  const LoginKeys b = LoginKeys::deriveBlocking(QStringLiteral("пароль"), salt, 1000);
  EXPECT_EQ(a.authKey, b.authKey);
  EXPECT_EQ(a.vaultKey, b.vaultKey);
  EXPECT_EQ(a.authKey.size(), 32);
  EXPECT_NE(a.authKey, a.vaultKey);

  // The two keys are HKDF of the PBKDF2 seed under the fixed labels, with no salt.
  const QByteArray seed = Prim::pbkdf2Blocking(QStringLiteral("пароль").toUtf8(), salt, 1000);
  EXPECT_EQ(a.authKey, Prim::hkdf(seed, "pelk/auth/v1", QByteArray()));
  EXPECT_EQ(a.vaultKey, Prim::hkdf(seed, "pelk/vault/v1", QByteArray()));

  // The trailing space counts: the password is used exactly as given, without trimming. The next
  // two checks change the iteration count and the salt in the same way.
  const LoginKeys spaced = LoginKeys::deriveBlocking(QStringLiteral("пароль "), salt, 1000);
  EXPECT_NE(spaced.authKey, a.authKey);
  EXPECT_NE(LoginKeys::deriveBlocking(QStringLiteral("пароль"), salt, 1001).authKey, a.authKey);
  EXPECT_NE(LoginKeys::deriveBlocking(QStringLiteral("пароль"), salt.left(15), 1000).authKey, a.authKey);
}

TEST(LoginKeys, DeriveRunsOffTheEventLoopThread) {
  // Count turns of the event loop while the derivation runs: a blocked loop counts none.
  int turns = 0;
  bool done = false;
  QObject context;
  // Each run queues the next one, so the count grows only while the event loop is turning.
  std::function<void()> tick = [&] {
    ++turns;
    if (!done) QMetaObject::invokeMethod(&context, tick, Qt::QueuedConnection);
  };
  QMetaObject::invokeMethod(&context, tick, Qt::QueuedConnection);
  const QByteArray salt = randomBytes(16);
  const LoginKeys keys = testing::runTask(LoginKeys::derive(QStringLiteral("secret"), salt, 20000));
  // A tick still in the queue sees the flag and doesn't queue another, which ends the chain.
  done = true;
  EXPECT_GT(turns, 1);
  EXPECT_EQ(keys.authKey, LoginKeys::deriveBlocking(QStringLiteral("secret"), salt, 20000).authKey);
  // Zero iterations are refused, and the error raised in the task reaches the caller as a
  // FormatError.
  EXPECT_THROW(testing::runTask(LoginKeys::derive(QStringLiteral("secret"), salt, 0)), FormatError);
  testing::spin(5);
}

TEST(AccountVault, SealsAndOpensOnlyWithItsKey) {
  const AccountVault vault = AccountVault::generate();
  EXPECT_EQ(vault.history().size(), 32);
  const QByteArray key = randomBytes(32);
  const QByteArray blob = vault.seal(key);
  EXPECT_EQ(blob.left(5), QByteArray("PVLT\x02"));
  EXPECT_EQ(AccountVault::open(blob, key), vault);
  EXPECT_NE(vault.seal(key), blob);

  const std::string json = vault.toJson().dump();
  // Fixes the order of the first fields as well as their names, since the comparison is made on
  // the start of the text.
  EXPECT_EQ(json.rfind("{\"v\":2,\"identity\":{\"sign\":{\"k\":", 0), 0u) << json;
  EXPECT_NE(json.find("\"history\":"), std::string::npos);

  const QString tag = QStringLiteral("Не расшифровывается: другой ключ или данные повреждены");
  EXPECT_EQ(cryptoMessage([&] { AccountVault::open(blob, randomBytes(32)); }), tag);
  QByteArray altered = blob;
  // The prefix takes 5 bytes and the nonce 12, so byte 40 lies in the sealed part, where a single
  // changed bit breaks the tag.
  altered[40] = char(altered[40] ^ 0x04);
  EXPECT_EQ(cryptoMessage([&] { AccountVault::open(altered, key); }), tag);
}

TEST(AccountVault, RefusalsByShapeAndVersion) {
  const QByteArray key = randomBytes(32);
  const QByteArray blob = AccountVault::generate().seal(key);
  QByteArray v1 = blob;
  v1[4] = 0x01;
  QByteArray otherMagic = blob;
  otherMagic[0] = 'Q';
  const QString damaged = QStringLiteral("Сейф повреждён");
  struct Case {
    QByteArray blob;
    QString message;
  };
  // The smallest blob is 5 + 12 + 16 = 33 bytes. At 32 it is refused by its shape; with 5 + 28 =
  // 33 it passes that check and fails only at the tag. The old version has its own message, so the
  // user learns that the vault must be made anew.
  const Case cases[] = {
      {v1, QStringLiteral("Сейф старого образца — его нужно создать заново")},
      {otherMagic, damaged},
      {blob.left(32), damaged},
      {QByteArray("PVLT\x02", 5) + QByteArray(28, '\0'),
       QStringLiteral("Не расшифровывается: другой ключ или данные повреждены")},
  };
  for (const auto& c : cases) EXPECT_EQ(cryptoMessage([&] { AccountVault::open(c.blob, key); }), c.message);

  // Plaintext that is not the vault's JSON fails with a format error.
  const QByteArray nonce = randomBytes(12);
  // Sealed with the right key and the same associated data as a real vault, so decryption
  // succeeds. The text is valid JSON, but an array where an object is expected.
  const QByteArray notJson = QByteArray("PVLT\x02", 5) + nonce + Prim::aesGcmSeal(key, nonce, "[1,2]", "PVLT");
  EXPECT_THROW(AccountVault::open(notJson, key), FormatError);
  // The byte ff can't occur in UTF-8, so here reading the text itself fails.
  const QByteArray badUtf8 = QByteArray("PVLT\x02", 5) + nonce + Prim::aesGcmSeal(key, nonce, "{\"x\":\"\xff\"}", "PVLT");
  EXPECT_THROW(AccountVault::open(badUtf8, key), FormatError);
}

}  // namespace
}  // namespace pelk
