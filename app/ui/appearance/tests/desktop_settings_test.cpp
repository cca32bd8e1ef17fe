/*
 * Runs the portal client against a fake settings service on a private D-Bus daemon, so the user's
 * own session plays no part. The test opens one connection as the service and one as the client,
 * registers the object first and the bus name later, and sets the fake's answer before each read.
 * Both ends live in the test's thread, so the event loop has to keep running during a read for the
 * fake to answer.
 */
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>

#include "log.h"
#include "platform/desktop_settings.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

// The settings portal on a private bus, answering what the test put in `values`.
class FakePortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  enum class Answer { value, missing, silent };
  Answer answer = Answer::value;
  QVariant value;

 public slots:
  // The key is not looked at, so the test has to change the value itself before it goes from the
  // accent to the animation setting.
  QDBusVariant Read(const QString& ns, const QString& key) {
    Q_UNUSED(ns);
    Q_UNUSED(key);
    // In both special cases the value returned below is not sent: an error reply takes its place,
    // or no reply comes and the caller has to give up by itself.
    if (answer == Answer::missing) {
      sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key"));
    } else if (answer == Answer::silent) {
      setDelayedReply(true);
    }
    // A variant within the reply's own variant, so the client has two layers to unwrap.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
  }
};

namespace {

// Builds the portal's form of a colour, a D-Bus structure of three doubles.
QVariant channels(double r, double g, double b) {
  QDBusArgument arg;
  arg.beginStructure();
  arg << r << g << b;
  arg.endStructure();
  return QVariant::fromValue(arg);
}

struct PrivateBus {
  QProcess daemon;
  QString address;
  bool start() {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (exe.isEmpty()) return false;
    // Without forking, the daemon stays a child process that can be killed later, and it prints
    // its address as a line that is read below.
    daemon.start(exe, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon.waitForStarted() || !pelk::testing::waitUntil([&] { return daemon.canReadLine(); })) return false;
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    return true;
  }
  // Qt keeps connections by name for the whole process, so they are closed by the same names the
  // test opened them with, before the daemon is stopped.
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus(QStringLiteral("settings-client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("settings-portal"));
    daemon.kill();
    daemon.waitForFinished();
  }
};

}  // namespace

TEST(DesktopSettings, AccentFromThePortal) {
  PrivateBus bus;
  if (!bus.start()) GTEST_SKIP() << "dbus-daemon is not available";
  QDBusConnection service = QDBusConnection::connectToBus(bus.address, QStringLiteral("settings-portal"));
  FakePortal portal;
  ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                     QDBusConnection::ExportAllSlots));
  QDBusConnection client = QDBusConnection::connectToBus(bus.address, QStringLiteral("settings-client"));
  PortalDesktopSettings settings(client, 300);

  // No portal on the bus yet.
  EXPECT_FALSE(runTask(settings.readSystemAccent()));
  ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

  struct Case {
    FakePortal::Answer answer;
    QVariant value;
    std::optional<quint32> accent;
  };
  using A = FakePortal::Answer;
  // Channels run from 0 to 1, so 210/255, 125/255 and 45/255 come back as the bytes D2, 7D and 2D.
  // A channel outside that range makes the whole colour invalid instead of being clamped.
  const Case cases[] = {
      {A::value, channels(210 / 255.0, 125 / 255.0, 45 / 255.0), 0xFFD27D2Du},
      {A::value, channels(0, 0, 1), 0xFF0000FFu},
      {A::value, channels(1.2, 0, 0), std::nullopt},
      {A::value, channels(0, -0.1, 0), std::nullopt},
      {A::value, QVariant(QStringLiteral("#d27d2d")), std::nullopt},
      {A::value, QVariant(0.5), std::nullopt},
      {A::missing, {}, std::nullopt},
      {A::silent, channels(0, 0, 1), std::nullopt},
  };
  QStringList log;
  setLogSink([&](const QString& line) { log << line; });
  int row = 0;
  for (const Case& c : cases) {
    portal.answer = c.answer;
    portal.value = c.value;
    EXPECT_EQ(runTask(settings.readSystemAccent()), c.accent) << "row " << row;
    ++row;
  }
  setLogSink({});
  EXPECT_TRUE(log.filter(QStringLiteral("цвет системы: ")).size() >= 2);  // the missing key and the silence

  portal.answer = A::value;
  portal.value = QVariant(false);
  EXPECT_EQ(runTask(settings.animationsEnabled()), false);
  // A text is not taken for false: a value of the wrong type counts as unknown.
  portal.value = QVariant(QStringLiteral("no"));
  EXPECT_EQ(runTask(settings.animationsEnabled()), std::nullopt);
}

#include "desktop_settings_test.moc"
