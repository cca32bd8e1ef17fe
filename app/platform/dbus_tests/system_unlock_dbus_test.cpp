// The lock's system unlock against an authority and a logind of the test's own on a private
// bus (the suite runs under dbus-run-session; each service sits on a connection of its own, so
// every call travels through the bus daemon). The lock itself is the real one over a real
// preference file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <map>
#include <unistd.h>

#include "data/prefs.h"
#include "lock/app_lock.h"
#include "bus_service_test.h"
#include "platform/biometrics.h"
#include "platform/pref_store.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

const QString kAuthorityService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kAuthorityPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kLoginService = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kSession = QStringLiteral("c7");

// Answers as the desktop's authority does for an action that asks for the user's own
// password: a quiet check is a challenge; a check that may ask goes to the session's agent,
// whose user says yes or no, or, with no agent, stays a challenge nobody answered.
class FakeAuthority : public QDBusVirtualObject {
 public:
  struct Check {
    QString kind;
    QVariantMap subject;
    QString action;
    uint flags = 0;
  };
  bool agent = true;
  bool userSays = true;
  bool grantsQuietly = false;            // a rule of the system that lets anyone through
  bool denies = false;                   // a rule of the system that lets nobody through
  std::optional<QString> checkFails;     // the error message of every check
  std::vector<Check> checks;
  QStringList registrations;             // session ids a registration named
  bool probeStands = false;              // a registration not withdrawn yet

  void reset() {
    agent = userSays = true;
    grantsQuietly = denies = probeStands = false;
    checkFails.reset();
    checks.clear();
    registrations.clear();
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
    QDBusConnection bus(connection);
    const QString failed = QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed");
    if (m.member() == QLatin1String("CheckAuthorization")) {
      Check c;
      const QDBusArgument subject = m.arguments().value(0).value<QDBusArgument>();
      subject.beginStructure();
      subject >> c.kind >> c.subject;
      subject.endStructure();
      c.action = m.arguments().value(1).toString();
      c.flags = m.arguments().value(3).toUInt();
      checks.push_back(c);
      if (checkFails) return bus.send(m.createErrorReply(failed, *checkFails));
      bool authorized = grantsQuietly, challenge = !grantsQuietly && !denies;
      if (challenge && (c.flags & 1) && agent) authorized = userSays, challenge = false;
      QDBusArgument result;
      result.beginStructure();
      result << authorized << challenge;
      result.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
      result.endMap();
      result.endStructure();
      return bus.send(m.createReply(QVariant::fromValue(result)));
    }
    if (m.member() == QLatin1String("RegisterAuthenticationAgent")) {
      const QDBusArgument subject = m.arguments().value(0).value<QDBusArgument>();
      QString kind;
      QVariantMap details;
      subject.beginStructure();
      subject >> kind >> details;
      subject.endStructure();
      registrations << kind + u':' + details.value(QStringLiteral("session-id")).toString();
      if (agent) return bus.send(m.createErrorReply(failed, QStringLiteral("An authentication agent already exists for the given subject")));
      probeStands = true;
      return bus.send(m.createReply());
    }
    if (m.member() == QLatin1String("UnregisterAuthenticationAgent")) {
      probeStands = false;
      return bus.send(m.createReply());
    }
    return false;
  }
};

// Answers as logind does: the session a process runs in (none for a program the desktop
// started as a service of the user's own manager), and the user's graphical session.
class FakeLogind : public QDBusVirtualObject {
 public:
  std::optional<QString> ownSession;  // the session this process runs in
  QString display;                    // the user's graphical session; empty: none
  QStringList calls;                  // each method asked, with its argument

  void reset() {
    ownSession.reset();
    display.clear();
    calls.clear();
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
    QDBusConnection bus(connection);
    const QString sessions = kLoginPath + QStringLiteral("/session/_");
    const QString user = kLoginPath + QStringLiteral("/user/_") + QString::number(::getuid());
    if (m.member() == QLatin1String("GetSessionByPID")) {
      const uint pid = m.arguments().value(0).toUInt();
      calls << QStringLiteral("GetSessionByPID %1").arg(pid);
      if (!ownSession || pid != uint(QCoreApplication::applicationPid())) {
        return bus.send(m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                                           QStringLiteral("PID %1 does not belong to any known session").arg(pid)));
      }
      return bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(sessions + *ownSession))));
    }
    if (m.member() == QLatin1String("GetUser")) {
      const uint uid = m.arguments().value(0).toUInt();
      calls << QStringLiteral("GetUser %1").arg(uid);
      if (uid != ::getuid()) {
        return bus.send(m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchUser"), QStringLiteral("No such user")));
      }
      return bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(user))));
    }
    if (m.member() == QLatin1String("Get")) {
      const QString interface = m.arguments().value(0).toString(), name = m.arguments().value(1).toString();
      calls << QStringLiteral("Get %1.%2").arg(interface, name);
      if (m.path().startsWith(sessions) && interface == QLatin1String("org.freedesktop.login1.Session") && name == QLatin1String("Id")) {
        return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(m.path().mid(sessions.size())))));
      }
      if (m.path() == user && interface == QLatin1String("org.freedesktop.login1.User") && name == QLatin1String("Display")) {
        QDBusArgument pair;
        pair.beginStructure();
        pair << display << QDBusObjectPath(display.isEmpty() ? QStringLiteral("/") : sessions + display);
        pair.endStructure();
        return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(pair)))));
      }
    }
    return false;
  }
};

class SystemUnlockDbus : public pelk::testing::BusServiceTest {
 protected:
  void SetUp() override {
    BusServiceTest::SetUp();
    passed = qgetenv("XDG_SESSION_ID");
    hadPassed = qEnvironmentVariableIsSet("XDG_SESSION_ID");
    qputenv("XDG_SESSION_ID", kSession.toUtf8());
  }
  void TearDown() override {
    if (hadPassed) {
      qputenv("XDG_SESSION_ID", passed);
    } else {
      qunsetenv("XDG_SESSION_ID");
    }
    BusServiceTest::TearDown();
  }
  void serve() {
    BusServiceTest::serve(kBus, kAuthorityService, kAuthorityPath,
                          [this](QDBusConnection& bus) { return bus.registerVirtualObject(kAuthorityPath, &authority); });
  }
  void serveLogind() {
    BusServiceTest::serve(QStringLiteral("fake-logind"), kLoginService, kLoginPath, [this](QDBusConnection& bus) {
      return bus.registerVirtualObject(kLoginPath, &logind, QDBusConnection::SubPath);
    });
  }
  // The system authority, telling when its answer to whether it is offered has come (the
  // lock takes that answer at once).
  struct Watched : Biometrics {
    std::shared_ptr<Biometrics> inner;
    bool answered = false;
    QCoro::Task<std::optional<QString>> available() override {
      struct Mark {
        bool& answered;
        ~Mark() { answered = true; }
      } mark{answered};
      co_return co_await inner->available();
    }
    QCoro::Task<bool> verify(QString reason) override { co_return co_await inner->verify(reason); }
    QCoro::Task<std::optional<QString>> enroll() override { co_return co_await inner->enroll(); }
  };
  // The real lock over the system authority on the test's bus, once its probe has answered.
  std::unique_ptr<AppLock> start() {
    auto watched = std::make_shared<Watched>();
    watched->inner = Biometrics::systemAuthority(QDBusConnection::sessionBus());
    auto lock = std::make_unique<AppLock>([this] { return prefs; }, watched);
    EXPECT_TRUE(waitUntil([&] { return watched->answered; }));
    return lock;
  }

  const QString kBus = QStringLiteral("fake-authority");
  FakeAuthority authority;
  FakeLogind logind;
  QByteArray passed;
  bool hadPassed = false;
  QTemporaryDir dir;
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
};

TEST_F(SystemUnlockDbus, OfferedOnlyWhileTheActionAsksAndAnAgentServesTheSession) {
  struct Case {
    const char* name;
    bool served, logindServed;
    std::optional<QString> passed;  // XDG_SESSION_ID
    std::function<void(FakeAuthority&, FakeLogind&)> shape;
    std::optional<QString> offered;
    QStringList registrations;
    QString logged;  // the start of the one log line, or nothing logged
  };
  const auto session = [](const QString& id) { return QStringList{QStringLiteral("unix-session:") + id}; };
  const auto none = [](FakeAuthority&, FakeLogind&) {};
  const QString offered = QStringLiteral("системному паролю");
  const Case cases[] = {
      // First, while nothing serves the authority's name or logind's.
      {"no authority on the bus", false, false, kSession, none, std::nullopt, {}, {}},
      {"no session passed and no logind", true, false, std::nullopt, none, std::nullopt, {}, {}},
      {"an agent serves the session", true, false, kSession, none, offered, session(kSession), {}},
      {"no agent", true, false, kSession, [](FakeAuthority& a, FakeLogind&) { a.agent = false; }, std::nullopt, session(kSession), {}},
      {"the system lets anyone through", true, false, kSession, [](FakeAuthority& a, FakeLogind&) { a.grantsQuietly = true; },
       std::nullopt, {}, {}},
      {"the action is not installed", true, false, kSession,
       [](FakeAuthority& a, FakeLogind&) { a.checkFails = QStringLiteral("Action org.pelk.Pelk.unlock is not registered"); },
       std::nullopt, {}, QStringLiteral("биометрия: Action org.pelk.Pelk.unlock is not registered")},
      // No session passed (a program the desktop started as a service): logind names it.
      {"the session this process runs in", true, true, std::nullopt,
       [](FakeAuthority&, FakeLogind& l) {
         l.ownSession = QStringLiteral("c9");
         l.display = QStringLiteral("c11");
       },
       offered, session(QStringLiteral("c9")), {}},
      {"the user's graphical session when the process runs in none", true, true, std::nullopt,
       [](FakeAuthority&, FakeLogind& l) { l.display = QStringLiteral("c11"); }, offered, session(QStringLiteral("c11")), {}},
      {"no graphical session either", true, true, std::nullopt, none, std::nullopt, {}, {}},
      {"a passed session is taken as it is", true, true, kSession,
       [](FakeAuthority&, FakeLogind& l) { l.ownSession = QStringLiteral("c9"); }, offered, session(kSession), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authority.reset();
    logind.reset();
    log.clear();
    c.shape(authority, logind);
    if (c.passed) {
      qputenv("XDG_SESSION_ID", c.passed->toUtf8());
    } else {
      qunsetenv("XDG_SESSION_ID");
    }
    if (c.served && !serving(kAuthorityService)) serve();
    if (c.logindServed && !serving(kLoginService)) serveLogind();
    auto lock = start();
    EXPECT_EQ(lock->bioName(), c.offered);
    EXPECT_EQ(authority.registrations, c.registrations);
    EXPECT_FALSE(authority.probeStands) << "a probe's registration is withdrawn";
    for (const FakeAuthority::Check& check : authority.checks) {
      EXPECT_EQ(check.kind, QStringLiteral("unix-process"));
      EXPECT_EQ(check.subject.value(QStringLiteral("pid")).toLongLong(), QCoreApplication::applicationPid());
      EXPECT_GT(check.subject.value(QStringLiteral("start-time")).toULongLong(), 0u);
      EXPECT_EQ(check.action, Biometrics::kUnlockAction);
      EXPECT_EQ(check.flags, 0u) << "asking whether it is offered shows no prompt";
    }
    if (c.passed) {
      EXPECT_TRUE(logind.calls.isEmpty()) << logind.calls.join(u'\n').toStdString();
    } else if (c.logindServed) {
      // This process's session first; without one, this user's graphical session.
      QStringList asked{QStringLiteral("GetSessionByPID %1").arg(QCoreApplication::applicationPid())};
      if (logind.ownSession) {
        asked << QStringLiteral("Get org.freedesktop.login1.Session.Id");
      } else {
        asked << QStringLiteral("GetUser %1").arg(::getuid()) << QStringLiteral("Get org.freedesktop.login1.User.Display");
      }
      EXPECT_EQ(logind.calls, asked);
    }
    if (c.logged.isEmpty()) {
      EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
    } else {
      ASSERT_EQ(log.size(), 1);
      EXPECT_TRUE(log.first().startsWith(c.logged)) << log.first().toStdString();
    }
  }
}

// Switching the way on and unlocking each ask the agent, with the action whose message is the
// reason; the user's answer is the lock's.
TEST_F(SystemUnlockDbus, TheAgentsAnswerSwitchesOnAndUnlocks) {
  serve();
  auto lock = start();
  ASSERT_EQ(lock->bioName(), QStringLiteral("системному паролю"));
  runTask(lock->setCode(QStringLiteral("2468")));
  struct Step {
    const char* name;
    bool agent, userSays;
    bool unlock;  // else switch on
    bool result;
  };
  const Step steps[] = {
      {"the user refuses to switch it on", true, false, false, false},
      {"the user confirms", true, true, false, true},
      {"the user refuses to unlock", true, false, true, false},
      {"the agent went away", false, true, true, false},
      {"the user unlocks", true, true, true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    authority.agent = s.agent;
    authority.userSays = s.userSays;
    authority.checks.clear();
    if (s.unlock) lock->lockNow();
    const bool result = runTask(s.unlock ? lock->unlockWithBio() : lock->enableBio());
    EXPECT_EQ(result, s.result);
    // First whether the action still asks, quietly; then the question.
    ASSERT_EQ(authority.checks.size(), 2u) << log.join(u'\n').toStdString();
    for (const FakeAuthority::Check& check : authority.checks) {
      EXPECT_EQ(check.action, s.unlock ? Biometrics::kUnlockAction : Biometrics::kEnableAction);
    }
    EXPECT_EQ(authority.checks[0].flags, 0u);
    EXPECT_EQ(authority.checks[1].flags, 1u) << "the user may be asked";
    if (s.unlock) {
      EXPECT_EQ(lock->locked(), !s.result);
    } else {
      EXPECT_EQ(lock->bioEnabled(), s.result);
    }
  }
  EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
}

// Whether the action asks is known from the start, but the system may change its mind later
// (an administrator's rule, a changed default): each unlock asks again, quietly, and takes only
// a "yes" that followed a question.
TEST_F(SystemUnlockDbus, AnUnlockTakesOnlyAYesThatFollowedAQuestion) {
  serve();
  auto lock = start();
  ASSERT_EQ(lock->bioName(), QStringLiteral("системному паролю"));
  runTask(lock->setCode(QStringLiteral("2468")));
  ASSERT_TRUE(runTask(lock->enableBio()));
  struct Case {
    const char* name;
    std::function<void(FakeAuthority&)> shape;
    bool unlocks;
    std::vector<uint> checks;  // the flags of each check, in order
    QString logged;            // the one log line, or nothing logged
  };
  const Case cases[] = {
      {"the action now lets anyone through", [](FakeAuthority& a) { a.grantsQuietly = true; }, false, {0},
       QStringLiteral("биометрия: система разрешает org.pelk.Pelk.unlock без вопроса")},
      {"the action now lets nobody through", [](FakeAuthority& a) { a.denies = true; }, false, {0}, {}},
      {"the action asks again and the user answers", [](FakeAuthority&) {}, true, {0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authority.reset();
    c.shape(authority);
    log.clear();
    lock->lockNow();
    ASSERT_TRUE(lock->locked());
    EXPECT_EQ(runTask(lock->unlockWithBio()), c.unlocks);
    EXPECT_EQ(lock->locked(), !c.unlocks);
    std::vector<uint> flags;
    for (const FakeAuthority::Check& check : authority.checks) flags.push_back(check.flags);
    EXPECT_EQ(flags, c.checks);
    if (c.logged.isEmpty()) {
      EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
    } else {
      EXPECT_EQ(log, QStringList{c.logged});
    }
  }
}

// The program's policy file declares both actions, each asking for the user's own password
// every time, with the reason as the text the agent shows.
TEST(SystemUnlockPolicy, EachActionAsksTheUsersOwnPasswordWithItsReason) {
  QFile file(QStringLiteral(PELK_POLICY_FILE));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&file);
  std::map<QString, std::map<QString, QString>> actions;
  QString id;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("action")) {
      id = xml.attributes().value(QStringLiteral("id")).toString();
    } else if (!id.isEmpty() && xml.name() != QLatin1String("defaults")) {
      const QString field = xml.name().toString();
      actions[id][field] = xml.readElementText();
    }
  }
  ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  const std::map<QString, QString> reasons{{Biometrics::kUnlockAction, QStringLiteral("Разблокировать Pelk")},
                                           {Biometrics::kEnableAction, QStringLiteral("Входить в Pelk по системному паролю")}};
  ASSERT_EQ(actions.size(), reasons.size());
  for (const auto& [action, reason] : reasons) {
    SCOPED_TRACE(action.toStdString());
    auto& a = actions[action];
    EXPECT_EQ(a[QStringLiteral("message")], reason);
    EXPECT_EQ(a[QStringLiteral("allow_active")], QStringLiteral("auth_self"));
    EXPECT_EQ(a[QStringLiteral("allow_inactive")], QStringLiteral("no"));
    EXPECT_EQ(a[QStringLiteral("allow_any")], QStringLiteral("no"));
  }
}

// `cmake --install` puts the policy where the system's authority reads actions (or where the
// packager said), not under the install prefix, where an authority before version 126 never
// looks.
TEST(SystemUnlockPolicy, InstallingPutsItWhereTheAuthorityReadsActions) {
  const QString actions = QStringLiteral(PELK_POLKIT_ACTIONS_DIR);
  ASSERT_TRUE(actions.startsWith(u'/')) << actions.toStdString();
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  QProcess install;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DESTDIR"), scratch.filePath(QStringLiteral("root")));
  install.setProcessEnvironment(env);
  install.setProcessChannelMode(QProcess::MergedChannels);
  install.start(QStringLiteral(PELK_CMAKE_COMMAND), {QStringLiteral("--install"), QStringLiteral(PELK_BUILD_DIR),
                                                     QStringLiteral("--component"), QStringLiteral("pelk_policy"),
                                                     QStringLiteral("--prefix"), QStringLiteral("/opt/pelk")});
  ASSERT_TRUE(install.waitForFinished(120000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
  QFile placed(scratch.filePath(QStringLiteral("root")) + actions + QStringLiteral("/org.pelk.Pelk.policy"));
  ASSERT_TRUE(placed.open(QIODevice::ReadOnly)) << placed.fileName().toStdString();
  QFile source(QStringLiteral(PELK_POLICY_FILE));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  EXPECT_EQ(placed.readAll(), source.readAll());
  EXPECT_FALSE(QFile::exists(scratch.filePath(QStringLiteral("root/opt/pelk/share/polkit-1"))));
}

}  // namespace
