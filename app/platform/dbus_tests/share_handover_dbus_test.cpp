// Shares handed to the copy that holds a profile, over a private session bus (the suite
// runs under dbus-run-session): from another process and from the program itself started
// the way its desktop entry starts it.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/share_queue.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

class ShareHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus: run under dbus-run-session";
    queue = std::make_unique<ShareQueue>(ShareQueue::folderIn(profile.path()));
    QObject::connect(queue.get(), &ShareChannel::handedOver, [this] { ++announced; });
    QObject::connect(queue.get(), &ShareChannel::raiseAsked, [this](const QString& token) { raised << token; });
    ASSERT_TRUE(serveShareHandover(*queue, shareBusName(profile.path())));
  }
  void TearDown() override { queue.reset(); }
  QString write(const QString& name) {
    const QString path = files.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("content");
    return path;
  }
  // Runs a process while this one keeps answering the bus.
  int run(QProcess& p, const QString& program, const QStringList& args) {
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted());
    EXPECT_TRUE(waitUntil([&] { return p.state() == QProcess::NotRunning; }, 60000))
        << p.readAllStandardError().toStdString();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }
  QStringList queuedPaths() {
    QStringList out;
    for (const QVariant& f : runTask(queue->invoke(QStringLiteral("pending"), {})).toMap().value(QStringLiteral("files")).toList()) {
      out << f.toMap().value(QStringLiteral("path")).toString();
    }
    return out;
  }

  QTemporaryDir profile, files;
  std::unique_ptr<ShareQueue> queue;
  int announced = 0;
  QStringList raised;  // the activation token of each request to come forward
};

TEST_F(ShareHandover, AnotherProcessHandsFilesOverTheBus) {
  const QString a = write(QStringLiteral("a.txt"));
  QProcess p;
  EXPECT_EQ(run(p, QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                 QStringLiteral("--dest=") + shareBusName(profile.path()), QStringLiteral("/org/pelk/Share"),
                 QStringLiteral("org.pelk.Share.Share"), QStringLiteral("array:string:") + a}),
            0);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(queuedPaths(), QStringList{a});
}

// A later copy asks the holder to come forward with its activation token; what is no token
// arrives as none.
TEST_F(ShareHandover, ARaiseCarriesTheActivationToken) {
  struct Case {
    const char* token;
    const char* arrives;
  } cases[] = {{"", ""}, {"kwin-1234_abc", "kwin-1234_abc"}, {"два слова", ""}};
  for (const Case& c : cases) {
    qputenv("XDG_ACTIVATION_TOKEN", c.token);
    EXPECT_TRUE(runTask(raiseRunningCopy(shareBusName(profile.path()))));
    ASSERT_FALSE(raised.isEmpty());
    EXPECT_EQ(raised.takeLast(), QString::fromUtf8(c.arrives)) << c.token;
  }
  qunsetenv("XDG_ACTIVATION_TOKEN");
  QTemporaryDir other;
  EXPECT_FALSE(runTask(raiseRunningCopy(shareBusName(other.path()))));
}

TEST_F(ShareHandover, NobodyAnswersAnotherProfile) {
  QTemporaryDir other;
  EXPECT_FALSE(runTask(handOverShare(shareBusName(other.path()), {write(QStringLiteral("x.txt"))})));
  EXPECT_TRUE(queue->ids().isEmpty());
  // One copy serves a profile.
  ShareQueue second(ShareQueue::folderIn(profile.path()));
  EXPECT_FALSE(serveShareHandover(second, shareBusName(profile.path())));
}

#ifdef PELK_PROGRAM
// The program started with files while this test holds its profile hands them over and exits.
TEST_F(ShareHandover, TheProgramStartedWithFilesHandsThemToTheHolder) {
  QLockFile lock(QDir(profile.path()).filePath(QStringLiteral("pelk.lock")));
  ASSERT_TRUE(lock.tryLock(0));
  const QString a = write(QStringLiteral("первый.pdf"));
  write(QStringLiteral("второй.png"));
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PELK_PROFILE_DIR"), profile.path());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  // Relative paths are resolved in the starting process.
  p.setWorkingDirectory(files.path());
  EXPECT_EQ(run(p, QStringLiteral(PELK_PROGRAM), {a, QStringLiteral("второй.png"), QStringLiteral("missing.txt")}), 0);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(queuedPaths(), (QStringList{a, files.filePath(QStringLiteral("второй.png"))}));
}

// The program started again without files while this test holds its profile asks the holder
// to come forward, with the token its desktop gave it, and exits.
TEST_F(ShareHandover, TheProgramStartedAgainRaisesTheHolder) {
  QLockFile lock(QDir(profile.path()).filePath(QStringLiteral("pelk.lock")));
  ASSERT_TRUE(lock.tryLock(0));
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PELK_PROFILE_DIR"), profile.path());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-42"));
  p.setProcessEnvironment(env);
  EXPECT_EQ(run(p, QStringLiteral(PELK_PROGRAM), {}), 0);
  EXPECT_EQ(raised, QStringList{QStringLiteral("token-42")});
  EXPECT_EQ(announced, 0);
}
#endif

}  // namespace
