#include "platform/biometrics.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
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

// The desktop's authority: each reason is an action of the program's own policy file
// (org.pelk.Pelk.policy), whose message the agent shows, since a program may not pass a text
// of its own; each action asks for the user's own password every time.
class SystemAuthority final : public Biometrics {
 public:
  SystemAuthority(const QDBusConnection& bus, QString sessionId) : _bus(bus), _sessionId(std::move(sessionId)) {}

  QCoro::Task<std::optional<QString>> available() override {
    if (!_bus.isConnected() || _sessionId.isEmpty()) co_return std::nullopt;
    // Without the authority on the bus the system offers nothing: an answer, not a failure.
    auto checking = check(kUnlockAction, 0, kProbeMs);
    const QDBusMessage reply = co_await std::move(checking);
    if (reply.type() == QDBusMessage::ErrorMessage &&
        (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))) {
      co_return std::nullopt;
    }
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
    auto checking = check(action, kAllowUserInteraction, kPromptMs);
    const QDBusMessage reply = co_await std::move(checking);
    co_return answerOf(reply).authorized;
  }

  // The system keeps nothing for the program: the prompt confirms the switch.
  QCoro::Task<std::optional<QString>> enroll() override { co_return QString(); }

 private:
  struct Answer {
    bool authorized = false, challenge = false;
  };

  QCoro::Task<QDBusMessage> check(QString action, quint32 flags, int timeoutMs) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CheckAuthorization"));
    const QVariantMap process{{QStringLiteral("pid"), QVariant::fromValue(quint32(QCoreApplication::applicationPid()))},
                              {QStringLiteral("start-time"), QVariant::fromValue(quint64(startTime()))},
                              {QStringLiteral("uid"), QVariant::fromValue(qint32(::getuid()))}};
    call << QVariant::fromValue(subjectOf(QStringLiteral("unix-process"), process)) << action
         << QVariant::fromValue(noDetails()) << flags << QString();
    QDBusPendingCall pending = _bus.asyncCall(call, timeoutMs);
    co_await pending;
    co_return pending.reply();
  }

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

  // Whether an authentication agent serves this desktop session. The authority takes one agent
  // per session and refuses a second, so a registration that is refused means one is there; one
  // that is taken means nobody was, and it is withdrawn at once.
  QCoro::Task<bool> hasAgent() {
    const QDBusArgument session = subjectOf(QStringLiteral("unix-session"), {{QStringLiteral("session-id"), _sessionId}});
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("RegisterAuthenticationAgent"));
    call << QVariant::fromValue(session) << QStringLiteral("ru_RU.UTF-8") << kProbePath;
    QDBusPendingCall registering = _bus.asyncCall(call, kProbeMs);
    co_await registering;
    const QDBusMessage reply = registering.reply();
    if (reply.type() == QDBusMessage::ErrorMessage) {
      if (reply.errorMessage().contains(QLatin1String("already exists"))) co_return true;
      throw PelkError(reply.errorMessage());
    }
    QDBusMessage withdraw =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnregisterAuthenticationAgent"));
    withdraw << QVariant::fromValue(session) << kProbePath;
    QDBusPendingCall withdrawing = _bus.asyncCall(withdraw, kProbeMs);
    co_await withdrawing;
    if (withdrawing.isError()) throw PelkError(withdrawing.error().message());
    co_return false;
  }

  static inline const QString kName = QStringLiteral("системному паролю");
  QDBusConnection _bus;
  QString _sessionId;
};

}  // namespace

const QString Biometrics::kUnlockAction = QStringLiteral("org.pelk.Pelk.unlock");
const QString Biometrics::kEnableAction = QStringLiteral("org.pelk.Pelk.enable-unlock");

std::shared_ptr<Biometrics> Biometrics::systemAuthority(const QDBusConnection& bus, QString sessionId) {
  return std::make_shared<SystemAuthority>(bus, std::move(sessionId));
}

std::shared_ptr<Biometrics> Biometrics::system() {
  return systemAuthority(QDBusConnection::systemBus(), qEnvironmentVariable("XDG_SESSION_ID"));
}

}  // namespace pelk
