/*
 * Keeps shares as JSON files in one folder and passes them between copies of the program over the
 * session bus. A later copy calls Share on the running one; that reaches handOver, which lets
 * enqueue write the record and then emits handedOver. The channel's caller asks for "pending" and,
 * when done with the answer, sends "ack", which deletes the file. The folder is the queue's whole
 * state, so records outlast the process. The front record is answered again until it is
 * acknowledged, even when the answer is an error, and those behind it wait.
 */
#include "platform/share_queue.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <qcoro/qcorosignal.h>
#include <algorithm>
#include <sys/stat.h>

#include "log.h"
#include "platform/private_files.h"

namespace pelk {

namespace {

const QString kShareInterface = QStringLiteral("org.pelk.Share");
const QString kObject = QStringLiteral("/org/pelk/Share");
const QString kSuffix = QStringLiteral(".share");
// "s" + 13 digits of milliseconds + "-" + serial + "-" + 8 random hex digits.
const QRegularExpression kId(QStringLiteral("^s\\d{13}-\\d{6}-[0-9a-f]{8}$"));

QVariantMap failed(const QString& id, const QString& error) {
  return QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("error"), error}};
}

// An activation token as desktops make them: short, printable, without spaces.
bool plausibleToken(const QString& token) {
  if (token.isEmpty() || token.size() > 256) return false;
  // The bounds leave out the space (0x20) and DEL (0x7f), so control characters and non-ASCII
  // letters fail as well.
  return std::all_of(token.begin(), token.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

// The hand-over object on the session bus.
class ShareHandoverObject : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pelk.Share")
 public:
  // As the queue's child, the object is destroyed along with the queue, and the destroyed handler
  // in serveShareHandover then takes it off the bus.
  explicit ShareHandoverObject(ShareQueue& queue) : QObject(&queue), _queue(queue) {}

 public slots:
  Q_SCRIPTABLE bool Share(const QStringList& paths) { return _queue.handOver(paths); }
  Q_SCRIPTABLE void Raise(const QString& activationToken) {
    // A token that fails the test is replaced by an empty one instead of dropping the call, so the
    // request to come forward still goes out.
    emit _queue.raiseAsked(plausibleToken(activationToken) ? activationToken : QString());
  }

 private:
  ShareQueue& _queue;
};

// A hidden file: its name begins with ".", or it lies in a hidden folder of the home. `path`
// is canonical, so the home is taken as canonical too (it may be, or lie under, a link).
bool hidden(const QString& path) {
  if (QFileInfo(path).fileName().startsWith(QLatin1Char('.'))) return true;
  const QString canonicalHome = QFileInfo(QDir::homePath()).canonicalFilePath();
  const QString home = canonicalHome.isEmpty() ? QDir::homePath() : canonicalHome;
  // The added slash keeps /home/u2 from passing for a folder under /home/u. Outside the home only
  // the file's own name counts, and that was tested above.
  if (!path.startsWith(home + QLatin1Char('/'))) return false;
  // With the home /home/u, the path /home/u/.config/app/key.txt gives the parts .config, app and
  // key.txt; the first one makes the file hidden.
  const QStringList below = path.mid(home.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return std::any_of(below.begin(), below.end(), [](const QString& part) { return part.startsWith(QLatin1Char('.')); });
}

// stat looks at the file without opening it, so a FIFO, socket or device is turned away before a
// read could block on it.
bool regularFile(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ShareQueue::ShareQueue(QString dir, QObject* parent) : ShareChannel(parent), _dir(std::move(dir)) {
  makePrivateDir(_dir);
}

QString ShareQueue::folderIn(const QString& profileDir) { return QDir(profileDir).filePath(QStringLiteral("share")); }

QStringList ShareQueue::ids() const {
  QStringList out;
  // Names start with zero-padded milliseconds and then the serial, so sorting by name gives the
  // order of creation as long as the clock does not step back.
  const QStringList names = QDir(_dir).entryList({QStringLiteral("*") + kSuffix}, QDir::Files, QDir::Name);
  for (const QString& name : names) {
    const QString id = name.chopped(kSuffix.size());
    if (kId.match(id).hasMatch()) out << id;
  }
  return out;
}

bool ShareQueue::enqueue(const QStringList& paths, const QString& text) {
  if (paths.isEmpty() && text.isEmpty()) return false;
  QJsonArray files;
  for (const QString& path : paths) {
    files.append(QJsonObject{{QStringLiteral("name"), QFileInfo(path).fileName()}, {QStringLiteral("path"), path}});
  }
  QJsonObject record{{QStringLiteral("files"), files}};
  if (!text.isEmpty()) record.insert(QStringLiteral("text"), text);
  // The first share at 1700000000000 ms with the random number 0x1a2b becomes
  // s1700000000000-000001-00001a2b. The serial orders shares made within one millisecond; the
  // random part keeps names apart when another process, with a serial of its own, writes at the
  // same moment. A change of this format must be matched in kId, or ids would skip the records.
  const QString id = QStringLiteral("s%1-%2-%3")
                         .arg(QDateTime::currentMSecsSinceEpoch(), 13, 10, QLatin1Char('0'))
                         .arg(++_serial % 1000000, 6, 10, QLatin1Char('0'))
                         .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  // Repeated for each record, so that a folder removed after the constructor ran does not stop
  // later shares.
  makePrivateDir(_dir);
  QSaveFile file(QDir(_dir).filePath(id + kSuffix));
  if (!file.open(QIODevice::WriteOnly) || !makePrivate(file)) {
    debugLog(QStringLiteral("Не удалось записать отправку"), file.errorString());
    return false;
  }
  file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
  // A failed write shows up here too: QSaveFile remembers it, and commit then returns false and
  // leaves no record under the final name.
  if (!file.commit()) {
    debugLog(QStringLiteral("Не удалось записать отправку"), file.errorString());
    return false;
  }
  return true;
}

bool ShareQueue::handOver(const QStringList& paths) {
  QStringList files;
  for (const QString& p : paths) {
    // A relative path is dropped, because the calling process's working directory is not known
    // here. cleanPath tidies only the text and does not resolve links.
    if (QFileInfo(p).isAbsolute()) files << QDir::cleanPath(p);
  }
  const bool queued = enqueue(files);
  // Even an empty hand-over brings the program forward.
  emit handedOver();
  return queued;
}

// Checks the files of the oldest record afresh at every call, since they may have changed after
// they were queued. The first file that fails turns the whole record into an error; the error
// carries the id, so the caller can still acknowledge the record and reach the next.
QVariant ShareQueue::pending() const {
  const QStringList queued = ids();
  if (queued.isEmpty()) return QVariant();
  const QString id = queued.front();
  QFile file(QDir(_dir).filePath(id + kSuffix));
  const QString unreadable = QStringLiteral("Не удалось прочитать отправку.");
  if (!file.open(QIODevice::ReadOnly)) return failed(id, unreadable);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return failed(id, unreadable);
  const QJsonObject record = doc.object();
  QVariantList files;
  for (const QJsonValue& v : record.value(QStringLiteral("files")).toArray()) {
    const QString shared = v.toObject().value(QStringLiteral("path")).toString();
    // enqueue writes its paths unchecked, so a relative or empty one is caught only here.
    if (shared.isEmpty() || !QFileInfo(shared).isAbsolute()) return failed(id, unreadable);
    // A link is shown and sent as what it points to, so the name seen is the file sent.
    const QString resolved = QFileInfo(shared).canonicalFilePath();
    // canonicalFilePath is empty for a missing file or a broken link. The recorded path then
    // serves just to name the file in the error below.
    const QString path = resolved.isEmpty() ? shared : resolved;
    const QString name = QFileInfo(path).fileName();
    const QFileInfo info(path);
    if (info.isDir()) {
      return failed(id, QStringLiteral("Не удалось прочитать файлы. Папки целиком пока не поддерживаются."));
    }
    if (resolved.isEmpty() || !info.isReadable()) {
      return failed(id, QStringLiteral("Файл «") + name + QStringLiteral("» больше недоступен."));
    }
    if (hidden(path)) {
      return failed(id, QStringLiteral("Файл «") + name + QStringLiteral("» скрытый — такие файлы не отправляются."));
    }
    if (!regularFile(path)) {
      return failed(id, QStringLiteral("«") + name + QStringLiteral("» — не обычный файл, такие не отправляются."));
    }
    files.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("path"), path}});
  }
  QVariantMap out{{QStringLiteral("id"), id}, {QStringLiteral("files"), files}};
  if (record.contains(QStringLiteral("text"))) out.insert(QStringLiteral("text"), record.value(QStringLiteral("text")).toString());
  return out;
}

QCoro::Task<QVariant> ShareQueue::invoke(const QString& method, const QVariantMap& args) {
  if (method == QLatin1String("pending")) co_return pending();
  if (method == QLatin1String("ack")) {
    // The id names a file: only the queue's own ids are accepted.
    const QVariant id = args.value(QStringLiteral("id"));
    // The pattern admits neither a slash nor a dot, so the path built from the id cannot lead out
    // of the folder.
    if (id.typeId() != QMetaType::QString || !kId.match(id.toString()).hasMatch()) {
      throw ChannelError(QStringLiteral("bad-id"), QStringLiteral("Неизвестная отправка"));
    }
    // Acknowledging the same id twice is harmless: the second call finds no file and gives the
    // same answer.
    QFile::remove(QDir(_dir).filePath(id.toString() + kSuffix));
    co_return QVariant();
  }
  throw ChannelMissing(QStringLiteral("pelk/share ") + method);
}

QStringList shareArguments(const QStringList& args, const QString& cwd) {
  QStringList out;
  for (const QString& arg : args) {
    QString path = arg;
    if (arg.startsWith(QLatin1String("file:"))) {
      const QUrl url(arg);
      if (!url.isLocalFile()) continue;
      path = url.toLocalFile();
    } else if (arg.startsWith(QLatin1Char('-')) || arg.contains(QLatin1String("://"))) {
      // A file whose name begins with a dash has to be given with a path, as ./-name.
      continue;
    }
    // The folder counts only for a relative path: with cwd /tmp, a.txt becomes /tmp/a.txt, while
    // /srv/b.txt stays as it is.
    const QFileInfo info(QDir(cwd), path);
    if (info.exists()) out << QDir::cleanPath(info.absoluteFilePath());
  }
  return out;
}

QString shareBusName(const QString& profileDir) {
  // Both copies must arrive at the same name, so the path is made absolute before hashing. 16 hex
  // digits keep 64 bits of the hash, and the "p" before them is needed because an element of a
  // well-known bus name may not begin with a digit.
  const QByteArray hash = QCryptographicHash::hash(QDir(profileDir).absolutePath().toUtf8(), QCryptographicHash::Sha256);
  return QStringLiteral("org.pelk.Pelk.p") + QString::fromLatin1(hash.toHex().left(16));
}

bool serveShareHandover(ShareQueue& queue, const QString& busName) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto* object = new ShareHandoverObject(queue);
  // The object is registered before the name is claimed, so a caller that finds the name finds the
  // object too.
  if (!bus.registerObject(kObject, object, QDBusConnection::ExportScriptableSlots)) {
    delete object;
    return false;
  }
  if (!bus.registerService(busName)) {
    bus.unregisterObject(kObject);
    delete object;
    return false;
  }
  // The handler holds a copy of the name and nothing of the object, which is already being torn
  // down when destroyed is emitted.
  QObject::connect(object, &QObject::destroyed, [busName] {
    QDBusConnection b = QDBusConnection::sessionBus();
    b.unregisterObject(kObject);
    b.unregisterService(busName);
  });
  return true;
}

namespace {

// Calls the running copy's hand-over object; false (with a log line) when nobody answers.
QCoro::Task<bool> callRunningCopy(QString busName, QString method, QVariant argument, QString failure) {
  // The parameters are taken by value because the coroutine still needs them after the caller's
  // own strings may be gone.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) co_return false;
  QDBusMessage call = QDBusMessage::createMethodCall(busName, kObject, kShareInterface, method);
  call << argument;
  QDBusPendingCallWatcher watcher(bus.asyncCall(call, kHandOverAnswerMs));
  // The watcher reports through the event loop, even when the reply is already in, so waiting for
  // the signal after sending the call misses nothing.
  auto done = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
  co_await std::move(done);
  // A time-out, an absent service and an error reply all end here. The reply's own value is not
  // read, so true says that the copy answered and no more.
  if (watcher.isError()) {
    debugLog(failure, watcher.error().message());
    co_return false;
  }
  co_return true;
}

}  // namespace

QCoro::Task<bool> handOverShare(QString busName, QStringList paths) {
  return callRunningCopy(std::move(busName), QStringLiteral("Share"), paths,
                         QStringLiteral("Не удалось передать файлы запущенной копии"));
}

QCoro::Task<bool> raiseRunningCopy(QString busName) {
  return callRunningCopy(std::move(busName), QStringLiteral("Raise"), qEnvironmentVariable("XDG_ACTIVATION_TOKEN"),
                         QStringLiteral("Запущенная копия не отвечает"));
}

}  // namespace pelk

#include "share_queue.moc"
