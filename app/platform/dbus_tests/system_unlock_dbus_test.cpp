// The lock's system unlock against an authority of the test's own on a private bus (the
// suite runs under dbus-run-session; the authority sits on a connection of its own, so every
// call travels through the bus daemon). The lock itself is the real one over a real
// preference file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <map>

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
  std::optional<QString> checkFails;     // the error message of every check
  std::vector<Check> checks;
  QStringList registrations;             // session ids a registration named
  bool probeStands = false;              // a registration not withdrawn yet

  void reset() {
    agent = userSays = true;
    grantsQuietly = probeStands = false;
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
      bool authorized = grantsQuietly, challenge = !grantsQuietly;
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

class SystemUnlockDbus : public pelk::testing::BusServiceTest {
 protected:
  void serve() {
    BusServiceTest::serve(kBus, kAuthorityService, kAuthorityPath,
                          [this](QDBusConnection& bus) { return bus.registerVirtualObject(kAuthorityPath, &authority); });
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
  std::unique_ptr<AppLock> start(const QString& session = kSession) {
    auto watched = std::make_shared<Watched>();
    watched->inner = Biometrics::systemAuthority(QDBusConnection::sessionBus(), session);
    auto lock = std::make_unique<AppLock>([this] { return prefs; }, watched);
    EXPECT_TRUE(waitUntil([&] { return watched->answered; }));
    return lock;
  }

  const QString kBus = QStringLiteral("fake-authority");
  FakeAuthority authority;
  QTemporaryDir dir;
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
};

TEST_F(SystemUnlockDbus, OfferedOnlyWhileTheActionAsksAndAnAgentServesTheSession) {
  struct Case {
    const char* name;
    bool served;
    QString session;
    std::function<void(FakeAuthority&)> shape;
    std::optional<QString> offered;
    QStringList registrations;
    QString logged;  // the start of the one log line, or nothing logged
  };
  const QString mine = QStringLiteral("unix-session:") + kSession;
  const Case cases[] = {
      // First, while nothing serves the authority's name.
      {"no authority on the bus", false, kSession, [](FakeAuthority&) {}, std::nullopt, {}, {}},
      {"an agent serves the session", true, kSession, [](FakeAuthority&) {}, QStringLiteral("системному паролю"), {mine}, {}},
      {"no agent", true, kSession, [](FakeAuthority& a) { a.agent = false; }, std::nullopt, {mine}, {}},
      {"the system lets anyone through", true, kSession, [](FakeAuthority& a) { a.grantsQuietly = true; }, std::nullopt, {}, {}},
      {"the action is not installed", true, kSession,
       [](FakeAuthority& a) { a.checkFails = QStringLiteral("Action org.pelk.Pelk.unlock is not registered"); },
       std::nullopt, {}, QStringLiteral("биометрия: Action org.pelk.Pelk.unlock is not registered")},
      {"no login session", true, QString(), [](FakeAuthority&) {}, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authority.reset();
    log.clear();
    c.shape(authority);
    if (c.served && !serving()) serve();
    auto lock = start(c.session);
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
    ASSERT_EQ(authority.checks.size(), 1u) << log.join(u'\n').toStdString();
    EXPECT_EQ(authority.checks[0].action, s.unlock ? Biometrics::kUnlockAction : Biometrics::kEnableAction);
    EXPECT_EQ(authority.checks[0].flags, 1u) << "the user may be asked";
    if (s.unlock) {
      EXPECT_EQ(lock->locked(), !s.result);
    } else {
      EXPECT_EQ(lock->bioEnabled(), s.result);
    }
  }
  EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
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

}  // namespace
