// Two profiles of one user against a real keyring daemon on the suite's private session bus:
// each restores only its own session and account book, and signing out of one leaves the
// other's secrets where they are.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "data/account_book.h"
#include "data/prefs.h"
#include "data/session_store.h"
#include "platform/secure_storage.h"
#include "keyring_daemon.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::KeyringDaemon;

namespace {

SavedSession person(const QString& name, qint64 userId) {
  return SavedSession{QStringLiteral("https://chat.example"), name + QStringLiteral("-token"), userId, name,
                      QByteArray(32, char(userId))};
}

TEST(ProfileSecrets, TwoProfilesKeepTheirOwnSessionsAndAccountsInTheKeyring) {
  KeyringDaemon daemon;
  if (const QString why = daemon.start(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  QTemporaryDir folders;
  std::shared_ptr<SecureStorage> system = createSecureStorage();
  // The default profile and a second one in a folder of its own, as PELK_PROFILE_DIR gives it.
  ProfileSecureStorage first(system, folders.filePath(QStringLiteral("first")), true);
  ProfileSecureStorage second(system, folders.filePath(QStringLiteral("second")), false);
  auto prefs = runTask(Prefs::open(folders.filePath(QStringLiteral("prefs.json"))));

  const SavedSession anna = person(QStringLiteral("anna"), 11), boris = person(QStringLiteral("boris"), 22);
  // The stores swallow the keyring's failures; a refusal shows here instead.
  try {
    runTask(first.write(QStringLiteral("probe"), QStringLiteral("x")), 10000);
    runTask(first.remove(QStringLiteral("probe")), 10000);
  } catch (const std::exception& e) {
    FAIL() << "the keyring refuses: " << e.what();
  }
  runTask(SessionStore(first).save(anna), 10000);
  runTask(AccountBook(first, *prefs).upsert(anna), 10000);
  runTask(SessionStore(second).save(boris), 10000);
  runTask(AccountBook(second, *prefs).upsert(boris), 10000);

  // Fresh stores, as at the next start: no copy in memory, only what the keyring holds.
  const auto restoredFirst = runTask(SessionStore(first).load(), 10000);
  const auto restoredSecond = runTask(SessionStore(second).load(), 10000);
  ASSERT_TRUE(restoredFirst && restoredSecond);
  EXPECT_EQ(restoredFirst->token, anna.token);
  EXPECT_EQ(restoredFirst->vaultKey, anna.vaultKey);
  EXPECT_EQ(restoredSecond->token, boris.token);
  const auto booksFirst = runTask(AccountBook(first, *prefs).list(), 10000);
  const auto booksSecond = runTask(AccountBook(second, *prefs).list(), 10000);
  ASSERT_EQ(booksFirst.size(), 1);
  ASSERT_EQ(booksSecond.size(), 1);
  EXPECT_EQ(booksFirst.front().userId, anna.userId);
  EXPECT_EQ(booksSecond.front().userId, boris.userId);

  // Boris signs out: his session goes, Anna's stays.
  runTask(SessionStore(second).clear(), 10000);
  runTask(AccountBook(second, *prefs).remove(boris.server, boris.userId), 10000);
  EXPECT_FALSE(runTask(SessionStore(second).load(), 10000).has_value());
  EXPECT_EQ(runTask(SessionStore(first).load(), 10000)->token, anna.token);
  EXPECT_EQ(runTask(AccountBook(first, *prefs).list(), 10000).size(), 1);
  // The secrets really are in the keyring: the bare system store holds them under the
  // profile's keys, and nothing under the bare ones.
  EXPECT_TRUE(runTask(system->read(first.keyFor(QString::fromLatin1(SessionStore::key))), 10000).has_value());
  EXPECT_FALSE(runTask(system->read(QString::fromLatin1(SessionStore::key)), 10000).has_value());
  runTask(SessionStore(first).clear(), 10000);
  runTask(system->remove(first.keyFor(QString::fromLatin1(AccountBook::accountsKey))), 10000);
  daemon.stop();
}

}  // namespace
