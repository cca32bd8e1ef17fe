// A desktop notification of a message, shown by a notification service on the journey's
// private session bus, and its click, which brings the chat up.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "journey_fixture.h"

using namespace pelk;

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// The notification service: numbers what it shows and keeps it.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    uint id;
    QString summary, body;
  };
  std::vector<Shown> shown;
  uint next = 10;

 public slots:
  Q_SCRIPTABLE uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString& body,
                           const QStringList&, const QVariantMap&, int) {
    const uint id = replaces ? replaces : ++next;
    shown.push_back({id, summary, body});
    return id;
  }
  Q_SCRIPTABLE void CloseNotification(uint) {}
  Q_SCRIPTABLE QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
  Q_SCRIPTABLE QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    spec = QStringLiteral("1.2");
    return QStringLiteral("fake");
  }
};

class NotifyJourney : public test::JourneyFixture {
 protected:
  void SetUp() override {
    JourneyFixture::SetUp();
    if (HasFatalFailure()) return;
    serviceBus = QDBusConnection::connectToBus(QString::fromUtf8(bus.address), QStringLiteral("notifications"));
    ASSERT_TRUE(serviceBus.registerObject(kPath, &service, QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(serviceBus.registerService(kService));
  }
  void TearDown() override {
    JourneyFixture::TearDown();
    serviceBus.unregisterObject(kPath);
    serviceBus.unregisterService(kService);
    QDBusConnection::disconnectFromBus(serviceBus.name());
  }
  // The service reports a click on a notification.
  bool click(uint id) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    return serviceBus.send(signal);
  }

  FakeNotifications service;
  QDBusConnection serviceBus{QString()};
};

}  // namespace

TEST_F(NotifyJourney, AMessageWhileAwayIsNotifiedAndItsClickOpensTheChat) {
  meet(QStringLiteral("n"), QStringLiteral("Привет!"));
  if (HasFatalFailure()) return;

  // Alice leaves the chat and the window; Bob writes.
  alice->ok(QStringLiteral("go-home"));
  alice->ok(QStringLiteral("background"));
  bob->ok(QStringLiteral("send Ты здесь?"));
  const FakeNotifications::Shown* shown = nullptr;
  ASSERT_TRUE(pelk::testing::waitUntil(
      [&] {
        for (const auto& s : service.shown)
          if (s.body.contains(QStringLiteral("Ты здесь?"))) shown = &s;
        return shown != nullptr;
      },
      test::kStepMs));
  EXPECT_EQ(shown->summary, QStringLiteral("Боб"));
  alice->ok(QStringLiteral("shot journey4_notified"));

  ASSERT_TRUE(click(shown->id));
  alice->ok(QStringLiteral("wait-chat ") + chat);
  alice->ok(QStringLiteral("shot journey4_opened"));
}

#include "notify_journey_test.moc"
