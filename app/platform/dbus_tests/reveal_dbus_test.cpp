// Showing a file in the file manager, against a file manager object on a private session bus (the suite runs
// under dbus-run-session).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTemporaryDir>
#include <QUrl>

#include "errors.h"
#include "platform/open_received.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

const QString kRevealService = QStringLiteral("org.freedesktop.FileManager1");
const QString kRevealPath = QStringLiteral("/org/freedesktop/FileManager1");

// The file manager's object: records what it was asked to show.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QStringList shown;
  QString startupId;
  int calls = 0;

 public slots:
  // Q_SCRIPTABLE is needed: serve() exports scriptable slots only, so without the mark the method
  // would be missing from the bus.
  Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString& startup) {
    ++calls;
    shown = uris;
    startupId = startup;
  }
};

// Puts the fake file manager on the session bus only when a test calls serve(), and takes it off
// again afterwards. Each test gets a fresh fixture, so the recorded calls start at zero.
class RevealDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) GTEST_SKIP() << "no session bus: run the suite under dbus-run-session";
  }
  void TearDown() override {
    bus.unregisterObject(kRevealPath);
    bus.unregisterService(kRevealService);
  }
  bool serve() {
    // The object goes first, so that whoever sees the service name also finds the object behind
    // it.
    return bus.registerObject(kRevealPath, &manager, QDBusConnection::ExportScriptableSlots) && bus.registerService(kRevealService);
  }

  // QDBusConnection has no default constructor; this unconnected one holds the place until SetUp.
  QDBusConnection bus{QString()};
  FakeFileManager manager;
};

TEST_F(RevealDbus, AsksTheFileManagerToShowTheFile) {
  ASSERT_TRUE(serve());
  QTemporaryDir dir;
  // Spaces and Cyrillic letters make the path differ from its URL form, so the checks below cover
  // the conversion both ways.
  const QString path = dir.filePath(QStringLiteral("отчёт за май.pdf"));
  SystemFileOpener opener;
  runTask(opener.reveal(path));
  EXPECT_EQ(manager.calls, 1);
  EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(path).toString()});
  EXPECT_EQ(QUrl(manager.shown.value(0)).toLocalFile(), path);
  EXPECT_EQ(manager.startupId, QString());
}

TEST_F(RevealDbus, NoFileManagerOnTheBusIsAnError) {
  // Makes sure the name is free; with a file manager on the bus the call could succeed and the
  // test would prove nothing.
  ASSERT_FALSE(bus.interface()->isServiceRegistered(kRevealService).value());
  SystemFileOpener opener;
  try {
    runTask(opener.reveal(QStringLiteral("/tmp/x")));
    FAIL() << "no error";
  } catch (const StateError& e) {
    // Only the fixed beginning is compared, and the whole message is printed if it differs.
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Файловый менеджер недоступен: "))) << e.message().toStdString();
  }
  EXPECT_EQ(manager.calls, 0);
}

}  // namespace

#include "reveal_dbus_test.moc"
