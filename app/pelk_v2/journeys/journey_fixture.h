#pragma once
// Journeys: the messaging server (pelk-test-server with a data folder) and programs as main()
// composes them, each a process of its own with its own profile, driven through its windows
// one command at a time (driver/program_driver.cpp). Every step waits for what it needs;
// nothing sleeps for a fixed time.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

#include "identity.h"
#include "json.h"
#include "keyring_daemon.h"
#include "program_fixture.h"
#include "release_list.h"
#include "shots_dir.h"
#include "../../ui/tests/png_bytes.h"

namespace pelk::test {

// The generous bound of one step: registration derives a key, and the suites run in parallel.
inline constexpr int kStepMs = 240000;

// A picture red on the left and blue on the right, as PNG.
inline QByteArray twoColourPicture() {
  QImage image(400, 300, QImage::Format_RGB32);
  image.fill(QColor(210, 40, 40));
  for (int y = 0; y < image.height(); ++y)
    for (int x = image.width() / 2; x < image.width(); ++x) image.setPixelColor(x, y, QColor(40, 80, 210));
  return pngOf(image);
}

// Whether "open-photo" answered red at a quarter of that picture and blue at three quarters.
inline ::testing::AssertionResult showsTwoColours(const QString& answer) {
  const QStringList colours = answer.split(QLatin1Char(' '));
  if (colours.size() != 2) return ::testing::AssertionFailure() << "the viewer answered " << answer.toStdString();
  const QColor left(colours[0]), right(colours[1]);
  if (left.red() > left.blue() + 80 && right.blue() > right.red() + 80) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "colours " << answer.toStdString();
}

// pelk-test-server in a process, kept in a data folder.
class ServerProcess {
 public:
  // Starts on the port (0: one the system picks), serving release lists from `releases`;
  // false when it did not say its address.
  bool start(const QString& data, const QString& releases, quint16 port = 0) {
    _p.setProgram(QStringLiteral(PELK_TEST_SERVER_PROGRAM));
    _p.setArguments({QStringLiteral("--data"), data, QStringLiteral("--releases"), releases, QString::number(port)});
    _p.setProcessChannelMode(QProcess::SeparateChannels);
    _p.start();
    if (!_p.waitForStarted(30000)) return false;
    while (!_p.canReadLine() && _p.waitForReadyRead(30000)) {
    }
    address = QString::fromUtf8(_p.readLine()).trimmed();
    return address.startsWith(QLatin1String("http://"));
  }
  void stop() {
    _p.terminate();
    if (!_p.waitForFinished(30000)) _p.kill();
  }
  ~ServerProcess() {
    if (_p.state() != QProcess::NotRunning) stop();
  }
  quint16 port() const { return quint16(QUrl(address).port()); }
  QString address;

 private:
  QProcess _p;
};

// One program and the commands it takes.
class ProgramProcess {
 public:
  ProgramProcess(const QString& name, const QString& profile, const QString& server, const QByteArray& bus,
                 const QByteArray& releaseKey, const QProcessEnvironment& extra = {})
      : _name(name) {
    QDir().mkpath(profile);
    QProcessEnvironment env = environment(profile, server, bus, releaseKey);
    env.insert(extra);
    _p.setProcessEnvironment(env);
    _p.setProgram(QStringLiteral(PELK_PROGRAM_DRIVER));
    _p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _p.start();
    started = _p.waitForStarted(30000) && answer(kStepMs) == QLatin1String("ok started");
  }
  ~ProgramProcess() { end(); }

  // What a program of the journey is started with: everything it keeps, caches or saves
  // stays in its profile folder.
  static QProcessEnvironment environment(const QString& profile, const QString& server, const QByteArray& bus,
                                         const QByteArray& releaseKey) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PELK_PROFILE_DIR"), profile);
    env.insert(QStringLiteral("HOME"), profile);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), profile + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), profile + QStringLiteral("/cache"));
    env.insert(QStringLiteral("PELK_DEFAULT_SERVER"), server);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(bus));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("PELK_JOURNEY_SHOTS"), testing::shotsDir(QStringLiteral("journeys")));
    env.insert(QStringLiteral("PELK_JOURNEY_RELEASE_KEY"), QString::fromLatin1(releaseKey.toBase64()));
    return env;
  }

  // Sends one command and waits for its answer line: "ok [value]" or "fail <why>".
  QString ask(const QString& command, int ms = kStepMs) {
    if (_p.state() != QProcess::Running) return QStringLiteral("fail not running");
    _p.write(command.toUtf8() + '\n');
    _p.waitForBytesWritten(10000);
    return answer(ms);
  }
  // The value of a command that must succeed; records a failure otherwise.
  QString ok(const QString& command, int ms = kStepMs) {
    const QString reply = ask(command, ms);
    EXPECT_TRUE(reply.startsWith(QLatin1String("ok"))) << _name.toStdString() << ": " << command.toStdString() << " -> "
                                                      << reply.toStdString();
    return reply.mid(3);
  }
  // Asks the program to quit: success once its process has ended by itself with status 0.
  ::testing::AssertionResult quit() { return endedInOrder("quit", ask(QStringLiteral("quit"))); }
  // SIGTERM, as a desktop session sends at its end: success as for quit().
  ::testing::AssertionResult terminate() {
    _p.terminate();
    return endedInOrder("SIGTERM", QString());
  }
  // Ends it without warning.
  void kill() {
    _p.kill();
    _p.waitForFinished(30000);
  }
  void end() {
    if (_p.state() == QProcess::NotRunning) return;
    _p.closeWriteChannel();  // the end of its input ends the program
    if (!_p.waitForFinished(30000)) _p.kill();
    _p.waitForFinished(10000);
  }
  bool started = false;

 private:
  ::testing::AssertionResult endedInOrder(const char* how, const QString& reply) {
    // An end already seen while the answer was read is not waited for again (that wait fails).
    if (_p.state() != QProcess::NotRunning && !_p.waitForFinished(60000)) {
      return ::testing::AssertionFailure() << _name.toStdString() << " still runs";
    }
    if (_p.exitStatus() == QProcess::NormalExit && _p.exitCode() == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << _name.toStdString() << " ended "
                                         << (_p.exitStatus() == QProcess::CrashExit ? "by a crash" : "with status ")
                                         << (_p.exitStatus() == QProcess::CrashExit ? "" : std::to_string(_p.exitCode()))
                                         << " (after " << how << ", answer: " << reply.toStdString() << ")";
  }
  QString answer(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
      while (_p.canReadLine()) {
        const QString line = QString::fromUtf8(_p.readLine()).trimmed();
        if (line.startsWith(QLatin1String("@@ "))) return line.mid(3);
      }
      if (_p.state() != QProcess::Running) return QStringLiteral("fail ended");
      // The test's own services (a notification service on the bus) answer meanwhile.
      testing::waitUntil([this] { return _p.canReadLine() || _p.state() != QProcess::Running; }, 1000);
    }
    return QStringLiteral("fail no answer");
  }
  QString _name;
  QProcess _p;
};

class JourneyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    ASSERT_TRUE(QDir().mkpath(releases()));
    ASSERT_TRUE(server.start(serverData(), releases())) << "pelk-test-server did not start";
  }
  void TearDown() override {
    alice.reset();
    bob.reset();
  }
  // Alice and Bob register in programs of their own; Alice finds Bob and writes `first`, which
  // Bob reads in their chat, open on both sides.
  void meet(const QString& suffix, const QString& first) {
    alice = program(QStringLiteral("alice"));
    bob = program(QStringLiteral("bob"));
    ASSERT_TRUE(alice->started && bob->started);
    alice->ok(QStringLiteral("register alice_%1 Алиса").arg(suffix));
    bobId = bob->ok(QStringLiteral("register bob_%1 Боб").arg(suffix));
    ASSERT_FALSE(bobId.isEmpty());
    chat = alice->ok(QStringLiteral("open-user bob_%1 %2").arg(suffix, bobId));
    ASSERT_FALSE(chat.isEmpty());
    alice->ok(QStringLiteral("send ") + first);
    bob->ok(QStringLiteral("open-chat ") + chat);
    bob->ok(QStringLiteral("wait-text ") + first);
  }
  // What a journey adds to the environment of its program `name`.
  virtual QProcessEnvironment environmentOf(const QString&) const { return {}; }
  // A program with a profile folder of its own under the test's root.
  std::unique_ptr<ProgramProcess> program(const QString& name) {
    auto p = std::make_unique<ProgramProcess>(name, root.filePath(name), server.address, bus.address,
                                              releaseSigner.publicKey(), environmentOf(name));
    EXPECT_TRUE(p->started) << name.toStdString() << " did not start";
    return p;
  }
  QString serverData() const { return root.filePath(QStringLiteral("server")); }
  QString releases() const { return root.filePath(QStringLiteral("releases")); }
  // A file of the test's own under its root.
  QString write(const QString& name, const QByteArray& bytes) const {
    const QString path = root.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) << name.toStdString();
    return path;
  }
  // The server offers `version` of a package for this platform in a list the programs trust.
  void publishRelease(const QString& version) {
    const pelk::testing::ReleaseList list{.version = version,
                                          .title = QStringLiteral("Быстрее и светлее"),
                                          .notes = QStringLiteral("- Темы\n- Звонки"),
                                          .package = "pelk-" + version.toLatin1(),
                                          .file = QStringLiteral("pelk-%1.zip").arg(version)};
    for (const auto& [name, bytes] : list.files(releaseSigner)) write(QStringLiteral("releases/") + name, bytes);
  }

  QTemporaryDir root;
  PrivateBus bus;
  ServerProcess server;
  std::unique_ptr<ProgramProcess> alice, bob;
  QString chat;   // theirs, once they met
  QString bobId;  // his user id, once they met
  SigningKeyPair releaseSigner = SigningKeyPair::generate();
};

}  // namespace pelk::test
