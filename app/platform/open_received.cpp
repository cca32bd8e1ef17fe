#include "open_received.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QUrl>

#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcoroprocess.h>

#include "errors.h"

namespace pelk {

namespace {

FileOpener* g_opener = nullptr;

QString noApplication() { return QStringLiteral("Нет приложения, которое открывает этот файл"); }

const char* const kRunnable[] = {
    "application/x-executable",    "application/x-sharedlib",      "application/x-shellscript",
    "application/x-desktop",       "application/vnd.appimage",     "application/x-iso9660-appimage",
    "application/x-java-archive",  "application/x-msdownload",     "application/x-ms-dos-executable",
    "application/x-msi",           "application/x-ms-shortcut",    "application/x-bat",
    "application/x-perl",          "text/x-python",                "text/x-python3",
    "application/x-ruby",          "application/javascript",       "application/x-powershell",
    "application/vnd.microsoft.portable-executable", "application/x-dosexec",
};

}  // namespace

FileOpener& FileOpener::current() {
  static SystemFileOpener system;
  return g_opener ? *g_opener : system;
}

void FileOpener::setCurrent(FileOpener* opener) { g_opener = opener; }

QCoro::Task<void> SystemFileOpener::open(QString path, QString mime) {
  if (mime.isEmpty() || mime == QLatin1String("application/octet-stream")) {
    mime = QMimeDatabase().mimeTypeForFile(path).name();
  }
  QProcess query;
  auto q = qCoro(query);
  auto started = q.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mime});
  const bool ran = co_await started;
  if (!ran) throw StateError(noApplication());
  auto finished = q.waitForFinished();
  co_await finished;
  if (query.exitCode() != 0 || query.readAllStandardOutput().trimmed().isEmpty()) {
    throw StateError(noApplication());
  }
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {path})) throw StateError(noApplication());
}

QCoro::Task<void> SystemFileOpener::reveal(QString path) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  if (!_bus.isConnected()) throw StateError(QStringLiteral("Файловый менеджер недоступен"));
  QDBusPendingCall pending = _bus.asyncCall(call);
  co_await pending;
  if (pending.isError()) throw StateError(QStringLiteral("Файловый менеджер недоступен: ") + pending.error().message());
}

QCoro::Task<void> FakeFileOpener::open(QString path, QString) {
  if (noApplication) throw StateError(pelk::noApplication());
  opened << path;
  co_return;
}

QCoro::Task<void> FakeFileOpener::reveal(QString path) {
  revealed << path;
  co_return;
}

bool mayRunCode(const QString& path) {
  const QFileInfo info(path);
  if (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser)) {
    return true;
  }
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray head = file.read(4);
    if (head.startsWith("\x7f" "ELF") || head.startsWith("#!")) return true;
  }
  const QMimeDatabase db;
  const QList<QMimeType> types{db.mimeTypeForFile(path, QMimeDatabase::MatchDefault),
                               db.mimeTypeForFile(path, QMimeDatabase::MatchExtension),
                               db.mimeTypeForFile(path, QMimeDatabase::MatchContent)};
  for (const QMimeType& type : types) {
    for (const char* runnable : kRunnable) {
      if (type.inherits(QLatin1String(runnable))) return true;
    }
  }
  return false;
}

QString withoutDirectionControls(QString name) {
  name.removeIf([](QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
  });
  return name;
}

QCoro::Task<void> openReceived(QString path, QString mime, ConfirmOpen confirm) {
  if (mayRunCode(path)) {
    if (!confirm) co_return;
    auto asked = confirm(path);
    const bool yes = co_await asked;
    if (!yes) co_return;
  }
  auto opened = FileOpener::current().open(path, mime);
  co_await opened;
}

QCoro::Task<void> revealReceived(QString path) {
  auto shown = FileOpener::current().reveal(path);
  co_await shown;
}

}  // namespace pelk
