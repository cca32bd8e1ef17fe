// The application lock over a real preference file and the real PBKDF2, on a fake clock.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "clock.h"
#include "data/prefs.h"
#include "lock/app_lock.h"
#include "platform/biometrics.h"
#include "platform/pref_store.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;
using testing::waitUntil;

// The system's authentication as a test sets it.
struct FakeBiometrics : Biometrics {
  std::optional<QString> name = QStringLiteral("отпечатку");
  std::optional<QString> reference = QString();
  bool answer = true;
  bool fail = false;
  QStringList reasons;
  QCoro::Task<std::optional<QString>> available() override {
    if (fail) throw std::runtime_error("служба не отвечает");
    co_return std::optional<QString>(name);
  }
  QCoro::Task<bool> verify(QString reason) override {
    reasons << reason;
    if (fail) throw std::runtime_error("служба не отвечает");
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> enroll() override { co_return std::optional<QString>(reference); }
};

struct AppLockTest : ::testing::Test {
  QTemporaryDir dir;
  FakeClock clock;
  ScopedClock scoped{clock};
  std::shared_ptr<FakeBiometrics> bio = std::make_shared<FakeBiometrics>();
  std::shared_ptr<Prefs> prefs = open();

  std::shared_ptr<Prefs> open() { return std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json"))); }
  // A process started over the same preference file.
  std::unique_ptr<AppLock> start() {
    auto lock = std::make_unique<AppLock>([this] { return prefs; }, bio);
    EXPECT_TRUE(waitUntil([&] { return lock->bioName() == bio->name; }));
    return lock;
  }
  void restart() { prefs = open(); }
};

TEST_F(AppLockTest, AFreshInstallIsOpenAndKeepsNoAwayTime) {
  auto lock = start();
  EXPECT_FALSE(lock->enabled());
  EXPECT_FALSE(lock->locked());
  EXPECT_TRUE(runTask(lock->check(QStringLiteral("anything"))));
  lock->lifecycleChanged(false);
  clock.advance(3'600'000);
  lock->lifecycleChanged(true);
  lock->lockNow();
  EXPECT_FALSE(lock->locked());
}

TEST_F(AppLockTest, ACodeIsStoredAsASaltedDigestAndARestartStartsLocked) {
  auto lock = start();
  runTask(lock->setCode(QStringLiteral("2468")));
  EXPECT_TRUE(lock->enabled());
  EXPECT_FALSE(lock->locked());
  EXPECT_EQ(QByteArray::fromBase64(prefs->lockSalt()->toLatin1()).size(), 16);
  EXPECT_EQ(QByteArray::fromBase64(prefs->lockHash()->toLatin1()).size(), 32);
  QFile file(dir.filePath("prefs.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("2468"));

  restart();
  lock = start();
  EXPECT_TRUE(lock->locked());
  EXPECT_FALSE(runTask(lock->unlock(QStringLiteral("1357"))));
  EXPECT_EQ(prefs->lockFails(), 1);
  EXPECT_TRUE(runTask(lock->unlock(QStringLiteral("2468"))));
  EXPECT_FALSE(lock->locked());
  EXPECT_EQ(prefs->lockFails(), 0);
}

TEST_F(AppLockTest, WrongCodesWaitLongerEachTimeAndTheCountSurvivesARestart) {
  auto lock = start();
  runTask(lock->setCode(QStringLiteral("2468")));
  lock->lockNow();
  struct Row {
    int failure;
    qint64 waitS;
  };
  const Row rows[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 30}, {6, 60}, {7, 120}, {8, 240},
                      {9, 480}, {10, 960}, {11, 1920}, {12, 3600}, {13, 3600}};
  for (const Row& row : rows) {
    if (row.failure == 6) {
      // A restart keeps the count: the next wrong code waits a minute.
      restart();
      lock = start();
      ASSERT_TRUE(lock->locked());
    }
    EXPECT_FALSE(runTask(lock->unlock(QStringLiteral("0000"))));
    EXPECT_EQ(prefs->lockFails(), row.failure);
    EXPECT_EQ(lock->waitLeftMs(), row.waitS * 1000) << row.failure;
    if (row.failure == 5) {
      // During the wait even the right code is refused and nothing is counted.
      clock.advance(29'000);
      EXPECT_FALSE(runTask(lock->unlock(QStringLiteral("2468"))));
      EXPECT_EQ(prefs->lockFails(), 5);
    }
    clock.advance(row.waitS * 1000);
    EXPECT_EQ(lock->waitLeftMs(), 0);
  }
  EXPECT_TRUE(runTask(lock->unlock(QStringLiteral("2468"))));
  EXPECT_EQ(prefs->lockFails(), 0);
  EXPECT_EQ(prefs->lockUntil(), 0);
}

// The lock engages when the time away runs out, whether the window comes back or not; a
// return before that keeps it open.
TEST_F(AppLockTest, TheWindowLocksWhenTheChosenTimeAwayRunsOut) {
  auto lock = start();
  runTask(lock->setCode(QStringLiteral("2468")));
  runTask(lock->setAutoLock(60));
  int notes = 0;
  QObject::connect(lock.get(), &AppLock::changed, [&] { ++notes; });
  struct Row {
    qint64 awayMs;
    bool locks;
  };
  for (const Row& row : {Row{59'000, false}, Row{60'000, true}, Row{3'600'000, true}}) {
    runTask(lock->unlock(QStringLiteral("2468")));
    notes = 0;
    lock->lifecycleChanged(false);
    clock.advance(row.awayMs / 2);
    lock->lifecycleChanged(false);  // a second "away" does not move the start
    clock.advance(row.awayMs - row.awayMs / 2);
    EXPECT_EQ(lock->locked(), row.locks) << row.awayMs << " ms away, still away";
    EXPECT_EQ(notes, row.locks ? 1 : 0);
    lock->lifecycleChanged(true);
    EXPECT_EQ(lock->locked(), row.locks) << row.awayMs << " ms away, back";
  }
  // The return stops the count: a minute after it nothing locks.
  runTask(lock->unlock(QStringLiteral("2468")));
  lock->lifecycleChanged(false);
  clock.advance(30'000);
  lock->lifecycleChanged(true);
  clock.advance(120'000);
  EXPECT_FALSE(lock->locked());

  // A delay chosen while away counts from the moment the window left.
  lock->lifecycleChanged(false);
  clock.advance(40'000);
  runTask(lock->setAutoLock(300));
  clock.advance(200'000);
  EXPECT_FALSE(lock->locked());
  runTask(lock->setAutoLock(60));
  EXPECT_TRUE(lock->locked());  // the minute has long passed
  lock->lifecycleChanged(true);

  // Opened while away (the system prompt in front): a full minute more before it locks again.
  lock->lifecycleChanged(false);
  clock.advance(90'000);
  ASSERT_TRUE(lock->locked());
  runTask(lock->unlock(QStringLiteral("2468")));
  clock.advance(59'000);
  EXPECT_FALSE(lock->locked());
  clock.advance(1'000);
  EXPECT_TRUE(lock->locked());
  lock->lifecycleChanged(true);

  // Leaving and coming back while locked changes nothing.
  notes = 0;
  lock->lifecycleChanged(false);
  clock.advance(120'000);
  lock->lifecycleChanged(true);
  EXPECT_EQ(notes, 0);
  EXPECT_TRUE(lock->locked());

  // Switched off while away: nothing locks later.
  runTask(lock->unlock(QStringLiteral("2468")));
  lock->lifecycleChanged(false);
  runTask(lock->disable());
  clock.advance(3'600'000);
  EXPECT_FALSE(lock->locked());
}

TEST_F(AppLockTest, DisablingKeepsTheAutoLockChoice) {
  auto lock = start();
  runTask(lock->setCode(QStringLiteral("2468")));
  runTask(lock->setAutoLock(3600));
  runTask(lock->enableBio());
  lock->lockNow();
  runTask(lock->disable());
  EXPECT_FALSE(lock->enabled());
  EXPECT_FALSE(lock->locked());
  EXPECT_FALSE(prefs->lockSalt());
  EXPECT_FALSE(prefs->lockBio());
  EXPECT_EQ(lock->autoLockSeconds(), 3600);
}

TEST_F(AppLockTest, SystemAuthenticationUnlocksDuringAWait) {
  auto lock = start();
  runTask(lock->setCode(QStringLiteral("2468")));
  EXPECT_FALSE(lock->bioEnabled());
  EXPECT_TRUE(runTask(lock->enableBio()));
  EXPECT_EQ(bio->reasons, QStringList{QStringLiteral("Входить в Pelk по отпечатку")});
  EXPECT_TRUE(lock->bioEnabled());
  lock->lockNow();
  for (int i = 0; i < 5; ++i) runTask(lock->unlock(QStringLiteral("0000")));
  ASSERT_GT(lock->waitLeftMs(), 0);
  EXPECT_TRUE(runTask(lock->unlockWithBio()));
  EXPECT_EQ(bio->reasons.last(), QStringLiteral("Разблокировать Pelk"));
  EXPECT_FALSE(lock->locked());
  EXPECT_EQ(lock->waitLeftMs(), 0);
  EXPECT_EQ(prefs->lockFails(), 0);
  // A refused prompt keeps the lock; a failing service counts as a refusal.
  lock->lockNow();
  bio->answer = false;
  EXPECT_FALSE(runTask(lock->unlockWithBio()));
  bio->fail = true;
  EXPECT_FALSE(runTask(lock->unlockWithBio()));
  EXPECT_TRUE(lock->locked());
}

TEST_F(AppLockTest, WithoutSystemAuthenticationNothingOffersIt) {
  bio->name.reset();
  auto lock = start();
  runTask(lock->setCode(QStringLiteral("2468")));
  runTask(prefs->setLockBio(true));
  EXPECT_FALSE(lock->bioEnabled());
  EXPECT_FALSE(runTask(lock->enableBio()));
  lock->lockNow();
  EXPECT_FALSE(runTask(lock->unlockWithBio()));
}

TEST(AppLockText, WaitsAndMethodNames) {
  const std::pair<qint64, const char*> waits[] = {
      {29'400, "30 с"}, {58'900, "59 с"}, {59'200, "1 мин"}, {3'599'500, "60 мин"}, {1, "1 с"}};
  for (const auto& [ms, text] : waits) EXPECT_EQ(AppLock::waitText(ms), QString::fromUtf8(text)) << ms;
  EXPECT_EQ(AppLock::bioLabel(QStringLiteral("ключу доступа устройства")), QStringLiteral("ключу доступа"));
  EXPECT_EQ(AppLock::bioLabel(QStringLiteral("отпечатку")), QStringLiteral("отпечатку"));
  EXPECT_TRUE(AppLock::bioIsFace(QStringLiteral("Face ID")));
  EXPECT_TRUE(AppLock::bioIsFace(QStringLiteral("распознаванию лица")));
  EXPECT_FALSE(AppLock::bioIsFace(QStringLiteral("отпечатку")));
}

}  // namespace
}  // namespace pelk
