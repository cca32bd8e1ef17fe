// The vault model: which vaults on the server are replaced, and sealed user blobs.
#include "client_fixture.h"
#include "crypto_error.h"

namespace pelk::testing {
namespace {

using testserver::Accounts;

class VaultModelTest : public ClientFixture {};

TEST_F(VaultModelTest, ReplacesOnlyAnAbsentOrOlderVault) {
  struct Case {
    const char* name;
    QByteArray blob;
    std::optional<QString> error;  // nothing: replaced by a new vault
  };
  // The form is judged by the magic and the version byte after it, so the 40 random bytes behind
  // them are never decrypted in these cases.
  QByteArray older = QByteArray("PVLT") + char(0x01) + randomBytes(40);
  QByteArray newer = QByteArray("PVLT") + char(0x03) + randomBytes(40);
  const std::vector<Case> cases = {
      {"older form", older, std::nullopt},
      {"newer version", newer, QStringLiteral("Сейф создан более новой версией Pelk — обновите программу")},
      {"damaged", QByteArray("XXXX") + randomBytes(40), QStringLiteral("Сейф повреждён")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString name = QStringLiteral("vault%1").arg(n++);
    const qint64 id = seedUser(name, QStringLiteral("pw"));
    // Starting at version 3 tells the outcomes apart: a replaced vault ends at 4, a refused one
    // stays at 3.
    accounts().users.at(id).vault = {3, c.blob};
    Profile& p = profile();
    std::optional<QString> error;
    try {
      runTask(p->login(address(), name, QStringLiteral("pw")));
    } catch (const ApiError& e) {
      error = e.message();
    }
    // A login that succeeds leaves error empty, which equals the nullopt of the replaced case.
    EXPECT_EQ(error, c.error);
    const Accounts::Blob& stored = accounts().users.at(id).vault;
    if (c.error) {
      EXPECT_EQ(stored.blob, c.blob);
      EXPECT_EQ(stored.version, 3);
      EXPECT_FALSE(p->e2e().ready());
    } else {
      EXPECT_EQ(stored.version, 4);
      ASSERT_TRUE(waitUntil([&] { return p->e2e().ready(); }));
      // The stored vault must open with the key held in memory and give the same identity;
      // otherwise the next sign-in would end up with another one.
      EXPECT_EQ(AccountVault::open(stored.blob, p->vault().key()).identity(), p->vault().account().identity());
      EXPECT_EQ(accounts().users.at(id).identity, p->vault().account().identity().publicIdentity().base64String());
    }
  }
}

TEST_F(VaultModelTest, UserBlobsAreBoundToNameAndUser) {
  seedUser(QStringLiteral("hana"), QStringLiteral("pw"));
  Profile& p = profile();
  signIn(p, QStringLiteral("hana"), QStringLiteral("pw"));
  // For user id 7 this would be "chats|7".
  EXPECT_EQ(p->vault().blobAad(QStringLiteral("chats")), QByteArray("chats|") + QByteArray::number(p->ownId()));
  const Json doc{{"folders", Json::array({1, 2})}};
  const QByteArray sealed = runTask(p->vault().sealBlob(QStringLiteral("stickers"), doc));
  EXPECT_EQ(runTask(p->vault().openBlob(QStringLiteral("stickers"), sealed)), doc);
  // The name goes into both the derived key and the associated data, so a blob moved under another
  // name does not open.
  EXPECT_THROW(runTask(p->vault().openBlob(QStringLiteral("chats"), sealed)), PelkCryptoException);
}

}  // namespace
}  // namespace pelk::testing
