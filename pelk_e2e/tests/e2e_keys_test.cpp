/*
 * Checks how the engine creates, saves, publishes and renews a device's keys, and how it tracks
 * the identities of other users. A typical test starts a TestDevice, changes the fake server, the
 * clock or the stored state, clears the request log, and then runs start or maintain to see what
 * is uploaded. runTask drives each engine coroutine to its end on the test's thread. Time moves
 * only where a test advances the fixture's clock, which makes exact time limits testable.
 */
#include <QSemaphore>
#include <QThreadPool>
#include <gtest/gtest.h>

#include "bytes.h"
#include "clock.h"
#include "e2e_fake_server.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;
using namespace pelk::test;

class E2eKeysTest : public ::testing::Test {
 protected:
  // Declared before the object that refers to it, so it is built first and destroyed last. Each
  // test gets a new fixture and with it a new server and account.
  FakeClock clock;
  ScopedClock scoped{clock};
  E2eFakeServer server;
  TestAccount alice{1};
};

// Keeps every worker of the global pool busy until released, so work sent to the pool
// cannot finish meanwhile while work done on this thread still would.
class PoolHold {
 public:
  PoolHold() : _count(QThreadPool::globalInstance()->maxThreadCount()) {
    for (int i = 0; i < _count; ++i) {
      // The task captures copies of the shared pointers, so a worker that wakes after this object
      // is gone still has live semaphores.
      QThreadPool::globalInstance()->start([started = _started, gate = _gate] {
        started->release();
        gate->acquire();
      });
    }
    // Waits until every blocking task is really running. Without this, a worker could still be
    // free when the test begins its own work.
    _started->acquire(_count);
  }
  ~PoolHold() { release(); }
  void release() {
    _gate->release(_count);
    // Makes a second call release nothing, so the destructor does no harm after an explicit
    // release.
    _count = 0;
  }

 private:
  int _count;
  std::shared_ptr<QSemaphore> _started = std::make_shared<QSemaphore>();
  std::shared_ptr<QSemaphore> _gate = std::make_shared<QSemaphore>();
};

// The body must contain the key list, since reading a constant JSON object does not create a
// missing entry.
std::vector<qint64> uploadedIds(const E2eFakeServer::Request& r) {
  std::vector<qint64> ids;
  for (const auto& k : r.body["oneTimePreKeys"]) ids.push_back(k["id"].get<qint64>());
  return ids;
}

// Nothing is stored and the server does not know the device, so the engine makes signed prekey 1
// and one-time keys 1 to 100.
TEST_F(E2eKeysTest, FirstStartSavesThenPublishesEverythingInOnePut) {
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  const auto puts = server.requests("PUT", "/api/devices/keys");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body["signedPreKey"]["id"], 1);
  EXPECT_EQ(puts[0].body["replaceOneTime"], true);
  const auto ids = uploadedIds(puts[0]);
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 100);
  EXPECT_EQ(d.storage->saves, 1);
  // The state reaches storage before its keys reach the server.
  EXPECT_EQ(d.events, (std::vector<QString>{"GET /api/devices/keys", "save", "PUT /api/devices/keys"}));
  EXPECT_EQ(d.engine->deviceId(), 11);
}

TEST_F(E2eKeysTest, UnregisteredRestartRepublishesInPiecesWithoutSaving) {
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  // 500 keys in the saved state; the server has forgotten the device.
  DeviceState s = DeviceState::fromJson(J(*d.storage->saved));
  // The first start made 100 keys, so 400 more give 500, which must go out as 200, 200 and 100.
  s.addOneTime(400);
  d.storage->saved = s.toJson();
  // Only the user is set, so the status reports an unregistered device with no keys.
  server.devices[11] = E2eFakeServer::Device{1};
  server.log.clear();
  d.storage->saves = 0;
  d.renew();
  runTask(d.engine->start());
  const auto puts = server.requests("PUT", "/api/devices/keys");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(uploadedIds(puts[0]).size(), 200u);
  EXPECT_EQ(uploadedIds(puts[1]).size(), 200u);
  EXPECT_EQ(uploadedIds(puts[2]).size(), 100u);
  // Only the first piece may ask for replacement: the server clears its queue on that flag, so
  // repeating it would drop the pieces already sent.
  EXPECT_TRUE(puts[0].body.contains("signedPreKey") && puts[0].body.contains("replaceOneTime"));
  for (int i : {1, 2}) EXPECT_FALSE(puts[i].body.contains("signedPreKey") || puts[i].body.contains("replaceOneTime"));
  // The keys were all in the saved state already, so there is nothing new to store.
  EXPECT_EQ(d.storage->saves, 0);
}

TEST_F(E2eKeysTest, HealthyRestartSendsNothingAndSavesNothing) {
  // The server is cut down to 40 one-time keys, still above the refill limit of 30, so the restart
  // has no reason to upload.
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  while (server.devices[11].oneTime.size() > 40) server.devices[11].oneTime.pop_back();
  server.log.clear();
  d.storage->saves = 0;
  d.renew();
  runTask(d.engine->start());
  EXPECT_EQ(server.log.size(), 1u);  // the status only
  EXPECT_EQ(d.storage->saves, 0);
}

TEST_F(E2eKeysTest, RefillTopsUpToHundredWithoutTheSignedPreKey) {
  // With 12 keys left the engine has to make 100 - 12 = 88. The signed prekey is still current, so
  // it is not sent again.
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  while (server.devices[11].oneTime.size() > 12) server.devices[11].oneTime.pop_front();
  server.log.clear();
  runTask(d.engine->maintain());
  const auto puts = server.requests("PUT", "/api/devices/keys");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0].body.contains("signedPreKey"));
  const auto ids = uploadedIds(puts[0]);
  ASSERT_EQ(ids.size(), 88u);
  // New keys go on from id 101 although the server has given away some of the first 100; ids are
  // not reused.
  EXPECT_EQ(ids.front(), 101);
  EXPECT_EQ(server.devices[11].oneTime.size(), 100u);
}

TEST_F(E2eKeysTest, RefillStartsBelowThirtyKeysLeft) {
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  // Pairs of keys left and keys made. At 30 nothing happens; at 29 the refill makes 100 - 29 = 71;
  // at 0 it makes the full 100.
  for (auto [left, made] : std::vector<std::pair<size_t, size_t>>{{30, 0}, {29, 71}, {0, 100}}) {
    SCOPED_TRACE(left);
    while (server.devices[11].oneTime.size() > left) server.devices[11].oneTime.pop_front();
    server.log.clear();
    runTask(d.engine->maintain());
    const auto puts = server.requests("PUT", "/api/devices/keys");
    // No upload counts as zero keys, so one check covers both outcomes.
    EXPECT_EQ(puts.empty() ? 0u : uploadedIds(puts[0]).size(), made);
    EXPECT_EQ(server.devices[11].oneTime.size(), made ? 100u : left);
  }
  // The state never keeps more than 500 one-time keys.
  EXPECT_LE(d.engine->state()->oneTime.size(), 500u);
}

// The server's count is not trusted: a negative one makes one full set of keys, on a worker.
TEST_F(E2eKeysTest, RefillFromANegativeCountMakesAtMostHundredKeysOffThisThread) {
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  // Plain subtraction would ask for 200100 keys in the first case and overflow a signed 64-bit
  // number in the second, so the count has to be bounded before it is used.
  for (qint64 left : {qint64(-200000), std::numeric_limits<qint64>::min()}) {
    SCOPED_TRACE(left);
    // Changes only the reported count. The server's real queue still holds its keys and grows with
    // each round.
    server.oneTimeLeft = left;
    server.log.clear();
    const qint64 next = d.engine->state()->nextOneTimeId;
    // The workers must be held before maintain is called, because the fake server answers at once
    // and maintain would otherwise reach the pool straight away.
    PoolHold hold;
    auto maintaining = d.engine->maintain();
    // The keys are made on a worker: with every worker held, nothing is done yet.
    EXPECT_FALSE(maintaining.isReady());
    // Has to come before runTask, which would otherwise wait for key work that no worker is free
    // to do.
    hold.release();
    runTask(std::move(maintaining));
    const auto puts = server.requests("PUT", "/api/devices/keys");
    ASSERT_EQ(puts.size(), 1u);
    const auto ids = uploadedIds(puts[0]);
    ASSERT_EQ(ids.size(), 100u);
    // The ids run on without a gap from the state's counter, which ends 100 higher.
    EXPECT_EQ(ids.front(), next);
    EXPECT_EQ(d.engine->state()->nextOneTimeId, next + 100);
    // Every uploaded key's private half is kept.
    for (qint64 id : ids) EXPECT_TRUE(d.engine->state()->oneTime.count(id)) << id;
  }
}

TEST_F(E2eKeysTest, SignedPreKeyRenewsOnlyAfterSevenDays) {
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  // A key exactly as old as the limit is still kept; the one millisecond added below is what makes
  // it due.
  clock.advance(E2eEngine::kRenewAfterMs);
  server.log.clear();
  runTask(d.engine->maintain());
  EXPECT_EQ(d.engine->state()->signedPreKey.id(), 1);
  EXPECT_EQ(server.count("PUT", "/api/devices/keys"), 0);

  clock.advance(1);
  runTask(d.engine->maintain());
  EXPECT_EQ(d.engine->state()->signedPreKey.id(), 2);
  // The replaced key is kept because a peer may still hold a bundle that names it, and a session
  // begun from that bundle needs its private half.
  ASSERT_TRUE(d.engine->state()->previousSignedPreKey);
  EXPECT_EQ(d.engine->state()->previousSignedPreKey->id(), 1);
  const auto puts = server.requests("PUT", "/api/devices/keys");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body["signedPreKey"]["id"], 2);
  // The server still has its 100 one-time keys, so the renewal sends an empty list.
  EXPECT_TRUE(puts[0].body["oneTimePreKeys"].empty());
  EXPECT_EQ(server.devices[11].signedPreKey->id, 2);
}

TEST_F(E2eKeysTest, SignedPreKeyTheServerLacksIsSentAgain) {
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  // The server now reports id 7 while the engine holds 1. The engine answers the mismatch by
  // sending its own key again and does not make a new one.
  server.devices[11].signedPreKey->id = 7;
  server.log.clear();
  runTask(d.engine->maintain());
  const auto puts = server.requests("PUT", "/api/devices/keys");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body["signedPreKey"]["id"], 1);
}

// A failed upload must not lose the private halves of keys that may already be published.
TEST_F(E2eKeysTest, FailedFirstUploadKeepsTheSavedKeys) {
  TestDevice d(server, alice, 11);
  // The entry fails one request, so the start after renew gets through.
  server.failures.push_back({"PUT", "/api/devices/keys", ApiError(500, "server_error", "сбой")});
  EXPECT_THROW(runTask(d.engine->start()), ApiError);
  ASSERT_TRUE(d.storage->saved.has_value());
  // The stored JSON is read and written once more, so both sides of the later comparison have been
  // through the same serialization.
  const std::string first = DeviceState::fromJson(J(*d.storage->saved)).toJson()["spk"].dump();
  d.renew();
  runTask(d.engine->start());
  // The saved state is reused, keys and all, and published now.
  EXPECT_EQ(d.engine->state()->toJson()["spk"].dump(), first);
  EXPECT_EQ(server.devices[11].oneTime.size(), 100u);
}

// A state made again for the same device continues its key ids.
TEST_F(E2eKeysTest, ReplacedStateKeepsIdsIncreasing) {
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  clock.advance(E2eEngine::kRenewAfterMs + 1);
  runTask(d.engine->maintain());  // signed prekey 2, keys 1..100

  // The account's identity changes (a new vault): the saved state no longer fits.
  TestAccount again{1};
  // User 1 and device 11 again, but with a newly generated identity, which this constructor also
  // puts on the server.
  TestDevice d2(server, again, 11);
  d2.storage->saved = d.storage->saved;
  runTask(d2.engine->start());
  // The keys themselves are not carried over, only the numbering: signed prekey 2 is followed by
  // 3, and one-time key 100 by 101.
  EXPECT_EQ(d2.engine->state()->signedPreKey.id(), 3);
  EXPECT_EQ(d2.engine->state()->oneTime.begin()->first, 101);

  // Nothing saved at all: the server's signed prekey id still bounds the new one.
  TestDevice d3(server, again, 11);
  runTask(d3.engine->start());
  // The previous engine published signed prekey 3, and with empty storage the server's status is
  // the only source for that number.
  EXPECT_EQ(d3.engine->state()->signedPreKey.id(), 4);
}

TEST_F(E2eKeysTest, StartWithAnotherDeviceMakesANewState) {
  TestDevice d(server, alice, 11);
  runTask(d.engine->start());
  TestDevice other(server, alice, 12);
  // The planted state belongs to device 11 while the server answers as 12. The account and
  // identity match, so the device id alone must make the engine reject it.
  other.storage->saved = d.storage->saved;
  runTask(other.engine->start());
  EXPECT_EQ(other.engine->deviceId(), 12);
  EXPECT_EQ(server.requests("PUT", "/api/devices/keys").back().device, 12);
  EXPECT_EQ(other.engine->state()->device, 12);
}

TEST_F(E2eKeysTest, NotStartedEngineRefusesStateWork) {
  TestDevice d(server, alice, 11);
  try {
    d.engine->deviceId();
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Шифрование ещё не запущено"));
  }
  EXPECT_THROW(runTask(d.engine->maintain()), StateError);
  EXPECT_THROW(runTask(d.engine->flushHistory()), StateError);
  // These two lookups answer "no" before the start instead of throwing, unlike the calls above.
  EXPECT_FALSE(d.engine->isVerified(2, QStringLiteral("x")));
  EXPECT_FALSE(d.engine->identityChangedAt(2).has_value());
}

TEST_F(E2eKeysTest, IdentityTrackingAndVerification) {
  TestAccount bob{2};
  TestDevice a(server, alice, 11), b(server, bob, 21);
  runTask(a.engine->start());
  runTask(b.engine->start());
  // Bob's engine was started first because only registered devices take part in a chat; otherwise
  // the message below would need no bundle from him.
  server.chats[5] = {1, 2};
  runTask(a.engine->send(5, "c1", {}, "hi"));  // meets Bob's identity through his bundle
  EXPECT_EQ(a.engine->state()->seen.at(2), bob.identity.publicIdentity().base64String());
  // A first meeting is recorded but does not count as a change, so neither the change list nor the
  // callback sees it.
  EXPECT_TRUE(a.engine->state()->changed.empty());
  EXPECT_TRUE(a.identityChanges.empty());

  const QString bobId = bob.identity.publicIdentity().base64String();
  runTask(a.engine->setVerified(2, bobId, true));
  EXPECT_TRUE(a.engine->isVerified(2, bobId));
  // Verification is tied to one identity, so asking without one gives false even for a verified
  // user.
  EXPECT_FALSE(a.engine->isVerified(2, std::nullopt));

  // Bob's identity changes (a new vault); a profile brings it.
  const IdentityPublic newId = IdentityKeyPair::generate().publicIdentity();
  UserPublic profile;
  profile.id = 2;
  profile.identity = newId.base64String();
  // Noting a different identity has four effects, checked below: the verification is gone, the
  // time of the change is kept, the callback runs, and the session with device 21 is dropped.
  runTask(a.engine->noteProfile(profile));
  EXPECT_FALSE(a.engine->isVerified(2, bobId));
  // The clock has not been advanced, so the times can be compared exactly.
  EXPECT_EQ(a.engine->identityChangedAt(2), clock.nowMs());
  EXPECT_EQ(a.identityChanges, (std::vector<std::pair<qint64, bool>>{{2, true}}));
  EXPECT_FALSE(a.engine->state()->sessions.count(DeviceState::sessionKey(2, 21)));

  runTask(a.engine->acknowledgeIdentity(2));
  EXPECT_FALSE(a.engine->identityChangedAt(2).has_value());
}

TEST_F(E2eKeysTest, SafetyNumberNeedsOnlyTheVault) {
  TestAccount bob{2};
  TestDevice a(server, alice, 11), b(server, bob, 21);  // neither started
  const QString aliceId = alice.identity.publicIdentity().base64String();
  const QString bobId = bob.identity.publicIdentity().base64String();
  const QString fromAlice = runTask(a.engine->safetyNumber(2, bobId));
  EXPECT_EQ(fromAlice.size(), 60);
  // Both sides must get the same text whichever of them asks, since people compare it with each
  // other.
  EXPECT_EQ(runTask(b.engine->safetyNumber(1, aliceId)), fromAlice);
  const QByteArray qr = runTask(a.engine->safetyQr(2, bobId));
  EXPECT_EQ(qr.size(), 65);
  // Unlike the number, the QR data depends on whose side makes it.
  EXPECT_NE(runTask(b.engine->safetyQr(1, aliceId)), qr);
  // Has the 65 bytes of a real public identity, so the refusal must come from the content and not
  // from the length.
  const QString broken = b64e(QByteArray(65, '\x02'));
  EXPECT_EQ(test::cryptoText([&] { runTask(a.engine->safetyNumber(2, broken)); }),
            QStringLiteral("Повреждённый ключ личности"));
}

}  // namespace
}  // namespace pelk
