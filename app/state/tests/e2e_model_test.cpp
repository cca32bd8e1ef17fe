// The end-to-end model: the device state kept per server and account.
#include "client_fixture.h"

namespace pelk::testing {
namespace {

class E2eModelTest : public ClientFixture {};

TEST_F(E2eModelTest, SameUserIdOnTwoServersKeepsTwoDeviceStates) {
  testserver::TestServer other;
  ASSERT_TRUE(other.start());
  const qint64 here = seedUser(QStringLiteral("ivan"), QStringLiteral("pw"));
  const qint64 there = seedUser(other, QStringLiteral("ivan"), QStringLiteral("pw"));
  ASSERT_EQ(here, there);

  Profile& p = profile();
  signIn(p, QStringLiteral("ivan"), QStringLiteral("pw"));
  const qint64 firstDevice = p->e2e().engine()->deviceId();
  const auto firstKey = accounts().devices.at(firstDevice).signedPreKey;
  ASSERT_TRUE(firstKey.has_value());
  runTask(p->addAccount());
  signIn(p, QStringLiteral("ivan"), QStringLiteral("pw"), other.baseUrl().toString());
  ASSERT_TRUE(waitUntil([&] { return accounts(other).devices.begin()->second.registered; }));

  // Back on the first server the saved state still opens: same device, no new keys.
  const auto saved = runTask(p->accounts().list());
  ASSERT_EQ(saved.size(), 2);
  const SavedSession first = saved[0].server == address() ? saved[0] : saved[1];
  runTask(p->switchAccount(first));
  ASSERT_TRUE(waitUntil([&] { return p->e2e().ready(); }));
  EXPECT_EQ(p->e2e().engine()->deviceId(), firstDevice);
  EXPECT_EQ(accounts().devices.size(), 1u);
  // A lost state would have made and published a new signed prekey.
  EXPECT_EQ(accounts().devices.at(firstDevice).signedPreKey, firstKey);
}

}  // namespace
}  // namespace pelk::testing
