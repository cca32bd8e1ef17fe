// The screen saver wake lock against a screen saver service on a private session bus (the
// suite runs under dbus-run-session). The service sits on a connection of its own, so every
// call travels through the bus daemon.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <set>

#include "bus_service_test.h"
#include "log.h"
#include "platform/screen_saver_wake_lock.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::waitUntil;

namespace {

const QString kWakeService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kWakePath = QStringLiteral("/org/freedesktop/ScreenSaver");

// Hands out cookies and keeps the inhibitions not yet lifted; can hold its answers back.
class FakeScreenSaver : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  std::set<uint> active;
  QStringList asked;  // "application|reason" per Inhibit
  int unInhibits = 0;
  bool holdAnswers = false;
  std::vector<std::pair<QDBusMessage, uint>> held;

  void answerHeld() {
    for (const auto& [m, cookie] : std::exchange(held, {})) QDBusConnection(bus).send(m.createReply(cookie));
  }
  QString bus;

 public slots:
  Q_SCRIPTABLE uint Inhibit(const QString& application, const QString& reason) {
    asked << application + QLatin1Char('|') + reason;
    const uint cookie = ++_next;
    active.insert(cookie);
    if (holdAnswers) {
      setDelayedReply(true);
      held.emplace_back(message(), cookie);
    }
    return cookie;
  }
  Q_SCRIPTABLE void UnInhibit(uint cookie) {
    ++unInhibits;
    active.erase(cookie);
  }
  // Not of the real service: a mark the tests send after their calls.
  Q_SCRIPTABLE void Mark() { ++marks; }

 public:
  int marks = 0;

 private:
  uint _next = 40;
};

class WakeLockDbus : public pelk::testing::BusServiceTest {
 protected:
  void serve() {
    saver.bus = kBus;
    BusServiceTest::serve(kBus, kWakeService, kWakePath, [this](QDBusConnection& bus) {
      return bus.registerObject(kWakePath, &saver, QDBusConnection::ExportScriptableSlots);
    });
  }
  // Every call sent so far has reached the service: the bus keeps their order.
  void settle() {
    const int want = saver.marks + 1;
    QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(kWakeService, kWakePath, kWakeService, QStringLiteral("Mark")));
    ASSERT_TRUE(waitUntil([&] { return saver.marks == want; }));
  }

  const QString kBus = QStringLiteral("fake-screen-saver");
  FakeScreenSaver saver;
};

TEST_F(WakeLockDbus, InhibitsOnceAndLiftsWithItsCookie) {
  serve();
  ScreenSaverWakeLock lock(QStringLiteral("Звонок"));
  lock.set(true);
  lock.set(true);
  EXPECT_TRUE(lock.held());
  ASSERT_TRUE(waitUntil([&] { return saver.active.size() == 1; }));
  EXPECT_EQ(saver.asked, QStringList{QCoreApplication::applicationName() + QStringLiteral("|Звонок")});

  lock.set(false);
  lock.set(false);
  EXPECT_FALSE(lock.held());
  ASSERT_TRUE(waitUntil([&] { return saver.active.empty(); }));
  settle();
  EXPECT_EQ(saver.unInhibits, 1);
  EXPECT_EQ(saver.asked.size(), 1);
}

TEST_F(WakeLockDbus, ChangesWhileAskingEndInTheLastWish) {
  serve();
  saver.holdAnswers = true;
  struct Case {
    const char* name;
    std::vector<bool> wishes;
    size_t active;
  };
  const Case cases[] = {
      {"on, off while asking: the late cookie is lifted", {true, false}, 0},
      {"on, off, on while asking: one inhibition", {true, false, true}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saver.asked.clear();
    {
      ScreenSaverWakeLock lock(QStringLiteral("Передача файла"));
      for (bool on : c.wishes) lock.set(on);
      ASSERT_TRUE(waitUntil([&] { return saver.held.size() == 1; }));
      saver.answerHeld();
      ASSERT_TRUE(waitUntil([&] { return saver.active.size() == c.active; }));
      settle();
      EXPECT_EQ(saver.active.size(), c.active);
      EXPECT_EQ(saver.asked.size(), 1);
    }
    // Going away lifts what it holds.
    ASSERT_TRUE(waitUntil([&] { return saver.active.empty(); }));
  }
}

TEST_F(WakeLockDbus, NoScreenSaverOnTheBusIsOnlyLogged) {
  ScreenSaverWakeLock lock(QStringLiteral("Звонок"));
  lock.set(true);
  ASSERT_TRUE(waitUntil([&] { return !log.isEmpty(); }));
  EXPECT_TRUE(log.first().startsWith(QStringLiteral("экран"))) << log.first().toStdString();
  EXPECT_TRUE(lock.held());
  lock.set(false);
  EXPECT_FALSE(lock.held());
}

}  // namespace

#include "wake_lock_dbus_test.moc"
