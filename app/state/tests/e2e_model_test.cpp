// The end-to-end model: starts shared and awaited, restarts on a new vault, the device state
// kept per server and account, and the periodic key maintenance.
#include "client_fixture.h"

namespace pelk::testing {
namespace {

const QString kStarting = QStringLiteral("Шифрование ещё запускается — подождите секунду");

template <typename Base>
class E2eFixture : public Base {
 public:
  // Signed in, with the first load and the channel's first hello behind, so nothing but the
  // test starts the engine again.
  Profile& settled(const QString& name) {
    this->seedUser(name, QStringLiteral("pw"));
    Profile& p = this->profile();
    this->signIn(p, name, QStringLiteral("pw"));
    EXPECT_TRUE(waitUntil([&] { return p->httpSynced() && p->connection() == RealtimeState::online; }));
    spin(50);
    return p;
  }
  int keyChecks() const { return this->requestCount("GET", QStringLiteral("/api/devices/keys")); }
  testserver::Accounts::Device& device(Profile& p) {
    return this->accounts().devices.at(p->e2e().engine()->deviceId());
  }
};

using E2eModelTest = E2eFixture<ClientFixture>;
using E2eMaintenanceTest = E2eFixture<ClockedClientFixture>;

TEST_F(E2eModelTest, ConcurrentStartsShareOneAttemptAndWakeTheWaiters) {
  Profile& p = settled(QStringLiteral("anna"));
  E2eModel& m = p->e2e();
  const qint64 deviceId = m.engine()->deviceId();
  const auto spk = device(p).signedPreKey;
  int notified = 0;
  QObject::connect(&m, &E2eModel::changed, [&] { ++notified; });
  m.clear();
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(m.engine(), nullptr);
  EXPECT_EQ(notified, 1);

  const int before = keyChecks();
  auto waiter = launch(m.untilReady());
  auto first = launch(m.start());
  auto second = launch(m.start());
  EXPECT_FALSE(waiter->done);
  ASSERT_TRUE(waitUntil([&] { return first->done && second->done && waiter->done; }));
  EXPECT_EQ(first->errorText(), QString());
  EXPECT_EQ(second->errorText(), QString());
  EXPECT_EQ(waiter->errorText(), QString());
  EXPECT_EQ(keyChecks(), before + 1);
  EXPECT_TRUE(m.ready());
  // The saved device state was taken up again: same device, same keys.
  EXPECT_EQ(m.engine()->deviceId(), deviceId);
  EXPECT_EQ(device(p).signedPreKey, spk);
  EXPECT_TRUE(launch(m.untilReady())->done);
}

TEST_F(E2eModelTest, FailedStartClearAndMissingVault) {
  Profile& p = settled(QStringLiteral("boris"));
  E2eModel& m = p->e2e();
  m.clear();

  // A failed attempt fails its waiters with its error, and later waits at once.
  server.setFailing(true);
  auto waiter = launch(m.untilReady());
  EXPECT_THROW(runTask(m.start()), ApiError);
  server.setFailing(false);
  ASSERT_TRUE(waiter->done);
  EXPECT_TRUE(waiter->failedWith<ApiError>());
  auto after = launch(m.untilReady());
  ASSERT_TRUE(after->done);
  EXPECT_EQ(after->errorText(), QStringLiteral("шифрование не запустилось"));

  // Clearing wakes a waiter with "сброс" and forgets the failure.
  m.clear();
  auto reset = launch(m.untilReady());
  EXPECT_FALSE(reset->done);
  m.clear();
  ASSERT_TRUE(reset->done);
  EXPECT_EQ(reset->errorText(), QStringLiteral("сброс"));

  // Without an open vault the start fails for its caller only; waiters wait for a later one.
  const QByteArray key = p->vault().key();
  p->vault().clear();
  auto patient = launch(m.untilReady());
  try {
    runTask(m.start());
    ADD_FAILURE() << "started without a vault";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Сейф не открыт"));
  }
  EXPECT_FALSE(patient->done);
  EXPECT_FALSE(launch(m.untilReady())->done);
  p->vault().setKey(key);
  runTask(p->vault().load());
  runTask(m.start());
  ASSERT_TRUE(waitUntil([&] { return patient->done; }));
  EXPECT_EQ(patient->errorText(), QString());
}

TEST_F(E2eModelTest, AStartCutShortByAResetLeavesNoEngine) {
  Profile& p = settled(QStringLiteral("gleb"));
  E2eModel& m = p->e2e();
  m.clear();

  server.setStalled(true);
  auto start = launch(m.start());
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() > 0; }));
  m.clear();
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return start->done; }));
  EXPECT_EQ(start->errorText(), QStringLiteral("сброс"));
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(m.engine(), nullptr);

  // A start after the reset is a fresh one.
  runTask(m.start());
  EXPECT_TRUE(m.ready());
}

TEST_F(E2eModelTest, VerificationNeedsTheEngine) {
  Profile& p = settled(QStringLiteral("vlad"));
  E2eModel& m = p->e2e();
  m.clear();
  int notified = 0;
  QObject::connect(&m, &E2eModel::changed, [&] { ++notified; });

  UserPublic peer;
  peer.id = 4040;
  runTask(m.setVerified(peer, true));  // no identity text: nothing
  EXPECT_EQ(notified, 0);
  peer.identity = AccountVault::generate().identity().publicIdentity().base64String();
  try {
    runTask(m.setVerified(peer, true));
    ADD_FAILURE() << "verified without an engine";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.code(), QStringLiteral("server_error"));
    EXPECT_EQ(e.message(), kStarting);
  }
  EXPECT_FALSE(m.isVerified(peer));
  runTask(m.noteProfile(peer));  // nothing without an engine
  runTask(m.acknowledgeIdentity(peer.id));
  EXPECT_EQ(notified, 1);

  runTask(m.start());
  runTask(m.noteProfile(peer));
  runTask(m.setVerified(peer, true));
  EXPECT_TRUE(m.isVerified(peer));
}

TEST_F(E2eModelTest, VaultAnnouncementRestartsOnlyForAnotherVault) {
  Profile& p = settled(QStringLiteral("galina"));
  const qint64 id = p->ownId();
  const auto engine = p->e2e().enginePtr();
  const qint64 deviceId = engine->deviceId();
  const auto spk = device(p).signedPreKey;

  // The same vault again: the engine keeps running.
  const int loads = requestCount("GET", QStringLiteral("/api/vault"));
  server.sendFrame(Json{{"t", "vault"}}, id);
  ASSERT_TRUE(waitUntil([&] { return requestCount("GET", QStringLiteral("/api/vault")) == loads + 1; }));
  spin(100);
  EXPECT_EQ(p->e2e().enginePtr(), engine);

  // Another device published a vault with a new identity: a new engine and device state.
  const AccountVault fresh = AccountVault::generate();
  const QString freshIdentity = fresh.identity().publicIdentity().base64String();
  testserver::Accounts::User& user = accounts().users.at(id);
  user.vault = {user.vault.version + 1, fresh.seal(p->vault().key())};
  server.sendFrame(Json{{"t", "vault"}}, id);
  ASSERT_TRUE(waitUntil([&] { return p->e2e().ready() && p->e2e().enginePtr() != engine; }));
  EXPECT_EQ(p->e2e().engine()->state()->identity, freshIdentity);
  EXPECT_EQ(p->e2e().engine()->deviceId(), deviceId);
  EXPECT_NE(accounts().devices.at(deviceId).signedPreKey, spk);
  EXPECT_EQ(accounts().users.at(id).identity, freshIdentity);
}

TEST_F(E2eModelTest, DeviceStateChangedByHandIsReplacedAndAnOldOneTakenUp) {
  Profile& p = settled(QStringLiteral("dina"));
  const qint64 id = p->ownId();
  const qint64 deviceId = p->e2e().engine()->deviceId();
  const QString key = _PrefsStorage::prefKey(p->server(), id);
  const std::optional<QString> saved = p->prefs().text(key);
  ASSERT_TRUE(saved.has_value());
  const auto spk = accounts().devices.at(deviceId).signedPreKey;

  // A state kept under the user id alone, as older versions did, still opens: same keys.
  p->e2e().clear();
  runTask(p->prefs().setText(key, std::nullopt));
  runTask(p->prefs().setDeviceState(id, *saved));
  runTask(p->e2e().start());
  EXPECT_EQ(accounts().devices.at(deviceId).signedPreKey, spk);

  // A text changed by hand does not open: a new state with new keys is made and saved.
  p->e2e().clear();
  QString tampered = *saved;
  tampered[30] = tampered[30] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  runTask(p->prefs().setText(key, tampered));
  runTask(p->prefs().setText(Prefs::deviceStateKey(id), std::nullopt));
  runTask(p->e2e().start());
  EXPECT_TRUE(p->e2e().ready());
  EXPECT_NE(accounts().devices.at(deviceId).signedPreKey, spk);
  ASSERT_TRUE(p->prefs().text(key).has_value());
  EXPECT_NE(*p->prefs().text(key), tampered);
}

TEST_F(E2eModelTest, EngineOfALeftAccountKeepsToItsOwnAccount) {
  Profile& p = settled(QStringLiteral("dora"));
  const qint64 dora = p->ownId();
  const auto lingering = p->e2e().enginePtr();  // as a job still running would hold it
  const qint64 doraDevice = lingering->deviceId();
  const auto doraKey = accounts().devices.at(doraDevice).signedPreKey;
  runTask(p->addAccount());
  seedUser(QStringLiteral("emil"), QStringLiteral("pw"));
  signIn(p, QStringLiteral("emil"), QStringLiteral("pw"));
  const qint64 emilDevice = p->e2e().engine()->deviceId();
  const auto emilKey = accounts().devices.at(emilDevice).signedPreKey;
  const int keyPuts = requestCount("PUT", QStringLiteral("/api/devices/keys"));

  // Its requests do not go out with the new session's token.
  EXPECT_THROW(runTask(lingering->maintain()), StateError);
  EXPECT_EQ(requestCount("PUT", QStringLiteral("/api/devices/keys")), keyPuts);
  EXPECT_EQ(accounts().devices.at(emilDevice).signedPreKey, emilKey);

  // Its state is still sealed with its own vault key: back on dora it opens.
  UserPublic peer;
  peer.id = 5151;
  peer.identity = AccountVault::generate().identity().publicIdentity().base64String();
  runTask(lingering->noteProfile(peer));
  const auto saved = runTask(p->accounts().list());
  ASSERT_EQ(saved.size(), 2);
  runTask(p->switchAccount(saved[0].userId == dora ? saved[0] : saved[1]));
  ASSERT_TRUE(waitUntil([&] { return p->e2e().ready(); }));
  EXPECT_EQ(p->e2e().engine()->deviceId(), doraDevice);
  EXPECT_EQ(accounts().devices.at(doraDevice).signedPreKey, doraKey);

  // It may even outlive the client.
  p.client.reset();
  peer.identity = AccountVault::generate().identity().publicIdentity().base64String();
  EXPECT_NO_THROW(runTask(lingering->noteProfile(peer)));
  EXPECT_THROW(runTask(lingering->maintain()), StateError);
}

TEST_F(E2eMaintenanceTest, KeysAreToppedUpEverySixHours) {
  Profile& p = settled(QStringLiteral("egor"));
  // Virtual hours would run the channel's pings with no time for an answer.
  p->realtime()->stop();
  testserver::Accounts::Device& d = device(p);
  const int before = keyChecks();

  d.oneTime.resize(5);
  clock.advance(E2eModel::kMaintainMs - 1);
  spin(50);
  EXPECT_EQ(keyChecks(), before);
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return qint64(d.oneTime.size()) == E2eEngine::kOneTimeTarget; }));
  EXPECT_EQ(keyChecks(), before + 1);

  d.oneTime.resize(10);
  clock.advance(E2eModel::kMaintainMs);
  ASSERT_TRUE(waitUntil([&] { return qint64(d.oneTime.size()) == E2eEngine::kOneTimeTarget; }));
  EXPECT_EQ(keyChecks(), before + 2);

  // Signed out: the engine and its timer are gone.
  runTask(p->logout(false));
  d.oneTime.resize(10);
  clock.advance(E2eModel::kMaintainMs * 2);
  spin(100);
  EXPECT_EQ(keyChecks(), before + 2);
  EXPECT_EQ(d.oneTime.size(), 10u);
}

TEST_F(E2eMaintenanceTest, AKeyCheckInFlightOutlivesTheReset) {
  Profile& p = settled(QStringLiteral("lida"));
  p->realtime()->stop();
  const int before = keyChecks();
  server.setStalled(true);
  clock.advance(E2eModel::kMaintainMs);
  ASSERT_TRUE(waitUntil([&] { return keyChecks() == before + 1; }));
  p->e2e().clear();  // the job now holds the only reference to its engine
  server.setStalled(false);
  spin(200);
  runTask(p->e2e().start());
  EXPECT_TRUE(p->e2e().ready());
}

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
