#include "platform/biometrics.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>
#include <QMap>
#include <unistd.h>

#include <qcoro/qcorodbuspendingcall.h>

#include "errors.h"

namespace pelk {
namespace {

const QString kService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
// Where a probing agent would be found; it is never asked anything (see hasAgent).
const QString kProbePath = QStringLiteral("/org/pelk/Pelk/AgentProbe");
const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");
constexpr quint32 kAllowUserInteraction = 1;
constexpr int kProbeMs = 5000;
// The user types a password in the agent's dialog; the answer waits for that.
constexpr int kPromptMs = 10 * 60 * 1000;

// The process's start time in clock ticks since boot (field 22 of /proc/self/stat), which with
// the pid names this process and no later one of the same pid.
quint64 startTime() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = stat.readAll();
  // The command name in parentheses may hold spaces: count from its end.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

QDBusArgument subjectOf(const QString& kind, const QVariantMap& details) {
  QDBusArgument subject;
  subject.beginStructure();
  subject << kind;
  subject.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
  for (auto it = details.cbegin(); it != details.cend(); ++it) {
    subject.beginMapEntry();
    subject << it.key() << QDBusVariant(it.value());
    subject.endMapEntry();
  }
  subject.endMap();
  subject.endStructure();
  return subject;
}

QDBusArgument noDetails() {
  QDBusArgument details;
  details.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
  details.endMap();
  return details;
}

// An error a service answers that only says it is not there.
bool absent(const QDBusMessage& reply) {
  return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The desktop's authority: each reason is an action of the program's own policy file
// (org.pelk.Pelk.policy), whose message the agent shows, since a program may not pass a text
// of its own; each action asks for the user's own password every time.
class SystemAuthority final : public Biometrics {
 public:
  explicit SystemAuthority(const QDBusConnection& bus) : _bus(bus) {}

  QCoro::Task<std::optional<QString>> available() override {
    if (!_bus.isConnected()) co_return std::nullopt;
    QString session = qEnvironmentVariable("XDG_SESSION_ID");
    if (session.isEmpty()) {
      auto finding = loginSession();
      session = co_await std::move(finding);
    }
    if (session.isEmpty()) co_return std::nullopt;
    _session = session;
    // Without the authority on the bus the system offers nothing: an answer, not a failure.
    auto checking = check(kUnlockAction, 0, kProbeMs);
    const QDBusMessage reply = co_await std::move(checking);
    if (absent(reply)) co_return std::nullopt;
    const Answer answer = answerOf(reply);
    // Only an action that asks: one the system grants without a question would open the lock
    // for anyone at the keyboard.
    if (answer.authorized || !answer.challenge) co_return std::nullopt;
    auto probing = hasAgent();
    if (!co_await std::move(probing)) co_return std::nullopt;
    co_return kName;
  }

  QCoro::Task<bool> verify(QString reason) override {
    QString action;
    if (reason == QStringLiteral("Разблокировать Pelk")) {
      action = kUnlockAction;
    } else if (reason == QStringLiteral("Входить в Pelk по ") + kName) {
      action = kEnableAction;
    } else {
      throw StateError(QStringLiteral("нет действия для «") + reason + u'»');
    }
    // What the system answers now, not at start: a grant that needs no question (a rule or a
    // default changed since) would let anyone at the keyboard through, so only a "yes" that
    // follows a question counts.
    auto checking = check(action, 0, kProbeMs);
    const Answer quiet = answerOf(co_await std::move(checking));
    if (quiet.authorized) throw PelkError(QStringLiteral("система разрешает ") + action + QStringLiteral(" без вопроса"));
    if (!quiet.challenge) co_return false;
    auto asking = check(action, kAllowUserInteraction, kPromptMs);
    const QDBusMessage reply = co_await std::move(asking);
    co_return answerOf(reply).authorized;
  }

  // The system keeps nothing for the program: the prompt confirms the switch.
  QCoro::Task<std::optional<QString>> enroll() override { co_return QString(); }

 private:
  struct Answer {
    bool authorized = false, challenge = false;
  };

  static Answer answerOf(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) throw PelkError(reply.errorMessage());
    if (reply.arguments().size() != 1 || reply.signature() != QLatin1String("(bba{ss})")) {
      throw FormatError(QStringLiteral("неожиданный ответ службы проверки: ") + reply.signature());
    }
    const QDBusArgument arg = reply.arguments().first().value<QDBusArgument>();
    Answer answer;
    QMap<QString, QString> details;
    arg.beginStructure();
    arg >> answer.authorized >> answer.challenge >> details;
    arg.endStructure();
    return answer;
  }

  QCoro::Task<QDBusMessage> call(QDBusMessage message, int timeoutMs) {
    QDBusPendingCall pending = _bus.asyncCall(message, timeoutMs);
    co_await pending;
    co_return pending.reply();
  }

  QCoro::Task<QDBusMessage> check(QString action, quint32 flags, int timeoutMs) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CheckAuthorization"));
    const QVariantMap process{{QStringLiteral("pid"), QVariant::fromValue(quint32(QCoreApplication::applicationPid()))},
                              {QStringLiteral("start-time"), QVariant::fromValue(quint64(startTime()))},
                              {QStringLiteral("uid"), QVariant::fromValue(qint32(::getuid()))}};
    message << QVariant::fromValue(subjectOf(QStringLiteral("unix-process"), process)) << action
            << QVariant::fromValue(noDetails()) << flags << QString();
    auto calling = call(message, timeoutMs);
    co_return co_await std::move(calling);
  }

  // A property of a logind object; throws on an error answer.
  QCoro::Task<QVariant> loginProperty(QString path, QString interface, QString name) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(kLogin, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message << interface << name;
    auto calling = call(message, kProbeMs);
    const QDBusMessage reply = co_await std::move(calling);
    if (reply.type() == QDBusMessage::ErrorMessage) throw PelkError(reply.errorMessage());
    co_return qdbus_cast<QDBusVariant>(reply.arguments().value(0)).variant();
  }

  // The login session logind names for this process when the desktop passed none: the one
  // the process runs in, else (a program the desktop started as a service of the user's own
  // manager runs in none) the user's graphical session. Empty when there is none.
  QCoro::Task<QString> loginSession() {
    QDBusMessage bySelf = QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager, QStringLiteral("GetSessionByPID"));
    bySelf << quint32(QCoreApplication::applicationPid());
    auto asking = call(bySelf, kProbeMs);
    const QDBusMessage own = co_await std::move(asking);
    if (absent(own)) co_return QString();
    if (own.type() != QDBusMessage::ErrorMessage) {
      const QString path = qdbus_cast<QDBusObjectPath>(own.arguments().value(0)).path();
      auto reading = loginProperty(path, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Id"));
      const QVariant id = co_await std::move(reading);
      co_return id.toString();
    }
    if (own.errorName() != QLatin1String("org.freedesktop.login1.NoSessionForPID")) throw PelkError(own.errorMessage());
    QDBusMessage byUser = QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager, QStringLiteral("GetUser"));
    byUser << quint32(::getuid());
    auto finding = call(byUser, kProbeMs);
    const QDBusMessage user = co_await std::move(finding);
    if (user.errorName() == QLatin1String("org.freedesktop.login1.NoSuchUser")) co_return QString();
    if (user.type() == QDBusMessage::ErrorMessage) throw PelkError(user.errorMessage());
    const QString path = qdbus_cast<QDBusObjectPath>(user.arguments().value(0)).path();
    auto reading = loginProperty(path, QStringLiteral("org.freedesktop.login1.User"), QStringLiteral("Display"));
    const QVariant display = co_await std::move(reading);
    // (so): the session's id and its object.
    if (display.metaType() != QMetaType::fromType<QDBusArgument>()) {
      throw FormatError(QStringLiteral("неожиданный ответ logind: ") + QString::fromLatin1(display.typeName()));
    }
    const QDBusArgument pair = display.value<QDBusArgument>();
    QString id;
    QDBusObjectPath object;
    pair.beginStructure();
    pair >> id >> object;
    pair.endStructure();
    co_return id;
  }

  // Whether an authentication agent serves this desktop session. The authority takes one agent
  // per session and refuses a second, so a registration that is refused means one is there; one
  // that is taken means nobody was, and it is withdrawn at once.
  QCoro::Task<bool> hasAgent() {
    const QDBusArgument session = subjectOf(QStringLiteral("unix-session"), {{QStringLiteral("session-id"), _session}});
    QDBusMessage registration =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("RegisterAuthenticationAgent"));
    registration << QVariant::fromValue(session) << QStringLiteral("ru_RU.UTF-8") << kProbePath;
    auto registering = call(registration, kProbeMs);
    const QDBusMessage reply = co_await std::move(registering);
    if (reply.type() == QDBusMessage::ErrorMessage) {
      if (reply.errorMessage().contains(QLatin1String("already exists"))) co_return true;
      throw PelkError(reply.errorMessage());
    }
    QDBusMessage withdrawal =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnregisterAuthenticationAgent"));
    withdrawal << QVariant::fromValue(session) << kProbePath;
    auto withdrawing = call(withdrawal, kProbeMs);
    const QDBusMessage withdrawn = co_await std::move(withdrawing);
    if (withdrawn.type() == QDBusMessage::ErrorMessage) throw PelkError(withdrawn.errorMessage());
    co_return false;
  }

  static inline const QString kName = QStringLiteral("системному паролю");
  QDBusConnection _bus;
  QString _session;  // the login session the agent is looked for in
};

}  // namespace

const QString Biometrics::kUnlockAction = QStringLiteral("org.pelk.Pelk.unlock");
const QString Biometrics::kEnableAction = QStringLiteral("org.pelk.Pelk.enable-unlock");

std::shared_ptr<Biometrics> Biometrics::systemAuthority(const QDBusConnection& bus) {
  return std::make_shared<SystemAuthority>(bus);
}

std::shared_ptr<Biometrics> Biometrics::system() { return systemAuthority(QDBusConnection::systemBus()); }

}  // namespace pelk
