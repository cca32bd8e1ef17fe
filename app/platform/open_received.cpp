/*
 * Opens and reveals received files through a replaceable opener, and asks first when a file could
 * run code. openReceived tests the path with mayRunCode, awaits the caller's confirmation if one
 * is needed, then hands the path to FileOpener::current(). The system opener gets a desktop entry
 * id from xdg-mime, loads that entry and builds an argument list from its Exec line; when this
 * yields no command it falls back to xdg-open. The opener set for tests is a plain global pointer
 * that is not owned here.
 */
#include "open_received.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QUrl>

#include <utility>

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

// Desktop entry string escapes: \s \n \t \r \\; any other backslash stays.
QString unescapeValue(const QString& value) {
  // This runs before execWords, so an Exec value passes two layers of escapes: \\$ in the file
  // becomes \$ here, and inside quotes execWords then turns that into $. A backslash at the very
  // end has nothing to escape and is kept.
  QString out;
  out.reserve(value.size());
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] != u'\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const QChar next = value[++i];
    switch (next.unicode()) {
      case u's': out += u' '; break;
      case u'n': out += u'\n'; break;
      case u't': out += u'\t'; break;
      case u'r': out += u'\r'; break;
      case u'\\': out += u'\\'; break;
      default: out += u'\\'; out += next; break;  // not an escape: kept as written
    }
  }
  return out;
}

// The Exec line's words: blanks split them, double quotes keep blanks, and within quotes a
// backslash escapes " ` $ and itself. Nothing when a quote is left open.
std::optional<QStringList> execWords(const QString& exec) {
  QStringList words;
  QString word;
  // Tells an empty quoted word from no word at all: "" sets inWord without adding a character, so
  // it still yields an empty argument.
  bool inWord = false;
  bool quoted = false;
  // Quotes may open or close in the middle of a word: a "b c"d gives two words, a and b cd.
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quoted) {
      if (c == u'"') {
        quoted = false;
      } else if (c == u'\\' && i + 1 < exec.size() && QStringView(u"\"`$\\").contains(exec[i + 1])) {
        word += exec[++i];
      } else {
        word += c;
      }
    } else if (c == u' ' || c == u'\t') {
      if (inWord) words << std::exchange(word, {});
      inWord = false;
    } else {
      inWord = true;
      if (c == u'"') {
        quoted = true;
      } else {
        word += c;
      }
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) words << word;
  return words;
}

QStringList dataDirs() {
  // The user's folder goes first, so an entry there hides one with the same id in the system
  // folders.
  QString home = qEnvironmentVariable("XDG_DATA_HOME");
  if (home.isEmpty()) home = QDir::homePath() + QStringLiteral("/.local/share");
  QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
  if (dirs.isEmpty()) dirs = QStringLiteral("/usr/local/share:/usr/share");
  return QStringList{home} + dirs.split(u':', Qt::SkipEmptyParts);
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::find(const QString& id) {
  // The id is the output of xdg-mime and becomes part of a path, so one that holds a slash is
  // refused.
  if (id.isEmpty() || id.contains(u'/') || !id.endsWith(QLatin1String(".desktop"))) return std::nullopt;
  QStringList names{id};
  // Only the first hyphen becomes a folder: a-b-c.desktop is also looked for as a/b-c.desktop, not
  // as a/b/c.desktop.
  if (id.contains(u'-')) names << QString(id).replace(id.indexOf(u'-'), 1, u'/');
  for (const QString& dir : dataDirs()) {
    for (const QString& name : names) {
      const QString path = dir + QStringLiteral("/applications/") + name;
      // The first file that exists decides. If read rejects it, the result is empty and later
      // folders are not tried.
      if (QFileInfo(path).isFile()) return read(path);
    }
  }
  return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntry::read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  DesktopEntry entry;
  entry.path = path;
  bool inGroup = false;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.startsWith(u'[')) {
      // Any group header sets this anew, so an Exec or Name in a later group, such as a desktop
      // action, is not mixed into the entry.
      inGroup = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    if (!inGroup || line.startsWith(u'#') || eq < 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = unescapeValue(line.mid(eq + 1).trimmed());
    // The first of a key counts; localised keys (Name[ru]) have other names.
    if (key == QLatin1String("Exec") && entry.exec.isNull()) entry.exec = value;
    if (key == QLatin1String("Name") && entry.name.isNull()) entry.name = value;
    if (key == QLatin1String("Icon") && entry.icon.isNull()) entry.icon = value;
    if (key == QLatin1String("Terminal")) entry.terminal = value == QLatin1String("true");
  }
  if (entry.exec.isEmpty()) return std::nullopt;
  return entry;
}

QStringList DesktopEntry::command(const QString& file) const {
  const auto words = execWords(exec);
  // The program must be given literally, so a line that starts with a field code gives no command.
  // This also guarantees that the loop puts at least one word into out, which out.first() below
  // relies on.
  if (!words || words->isEmpty() || words->first().startsWith(u'%')) return {};
  QStringList out;
  bool placed = false;
  for (const QString& word : *words) {
    if (word.size() == 2 && word[0] == u'%') {
      switch (word[1].unicode()) {
        case u'f': case u'F': case u'u': case u'U':
          // A second file code adds nothing: app %f %u gives app and the path once.
          if (!placed) out << file;
          placed = true;
          continue;
        case u'i':
          if (!icon.isEmpty()) out << QStringLiteral("--icon") << icon;
          continue;
        case u'c': out << name; continue;
        case u'k': out << path; continue;
        case u'%': out << QStringLiteral("%"); continue;
        default: continue;  // deprecated codes stand for nothing
      }
    }
    out << QString(word).replace(QLatin1String("%%"), QLatin1String("%"));
  }
  if (out.first().isEmpty()) return {};
  if (!placed) out << file;
  return out;
}

FileOpener& FileOpener::current() {
  static SystemFileOpener system;
  return g_opener ? *g_opener : system;
}

// Ownership stays with the caller: the opener must live until it is replaced and the tasks started
// on it have ended.
void FileOpener::setCurrent(FileOpener* opener) { g_opener = opener; }

QCoro::Task<void> SystemFileOpener::open(QString path, QString mime) {
  // An empty type or the catch-all binary type does not point to an application, so the type is
  // worked out from the file. Any other type is used as given.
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
  const QString id = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
  if (query.exitCode() != 0 || id.isEmpty()) throw StateError(noApplication());
  const auto entry = DesktopEntry::find(id);
  QStringList command = entry && !entry->terminal ? entry->command(path) : QStringList{};
  if (command.isEmpty()) command = QStringList{QStringLiteral("xdg-open"), path};
  // The list is passed by reference, so by the time startDetached reads it takeFirst has removed
  // the program, whichever argument is evaluated first. The arguments go over as a list, so blanks
  // in path need no quoting.
  if (!QProcess::startDetached(command.takeFirst(), command)) throw StateError(noApplication());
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
  // The member flag noApplication hides the function of that name, hence the pelk:: prefix. A
  // failed open is not recorded in opened.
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
  // Folders normally carry exec bits too, so a folder path also counts as able to run code.
  if (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser)) {
    return true;
  }
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray head = file.read(4);
    // The literal is split because E is a hex digit: written as one string, \x7fE would be read as
    // a single escape.
    if (head.startsWith("\x7f" "ELF") || head.startsWith("#!")) return true;
  }
  const QMimeDatabase db;
  // One match out of the three is enough. Plain text named run.sh, without a #! line, is caught by
  // its extension even if its content looks harmless.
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
    // Without confirm, and after a refusal, the task ends normally rather than raising, so its end
    // does not tell the caller that the file was opened.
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
