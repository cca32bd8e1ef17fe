/*
 * Checks how received files are judged, named, opened and shown in a folder. The first tests call
 * plain functions on sample files and names; the confirmation test swaps a FakeFileOpener in as
 * the current opener, so nothing is launched. Later tests run SystemFileOpener against a temporary
 * desktop built from XDG variables, or against a private D-Bus daemon, and skip when xdg-mime or
 * dbus-daemon is absent. The moc include at the end is needed because a Q_OBJECT class is defined
 * in this source.
 */
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include "platform/open_received.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

QString write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes,
              QFile::Permissions extra = {}) {
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  f.close();
  // setPermissions replaces the whole mode, so the owner's read and write bits are given again:
  // ExeOwner as the extra results in 0700.
  if (extra) QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | extra);
  return path;
}

// Environment variables changed for one test and put back after it.
class ScopedEnv {
 public:
  void set(const char* name, const QByteArray& value) {
    remember(name);
    qputenv(name, value);
  }
  void unset(const char* name) {
    remember(name);
    qunsetenv(name);
  }
  ~ScopedEnv() {
    // Undone newest first, so a name changed twice ends at its original value: with "1" set to "2"
    // and then "3", the saved values are "1" and "2", and the last one written back is "1".
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      if (it->second) {
        qputenv(it->first.constData(), *it->second);
      } else {
        qunsetenv(it->first.constData());
      }
    }
  }

 private:
  // Must run before the change. An unset variable is kept as nullopt, apart from one set to an
  // empty value, so the destructor knows whether to unset it or write it back.
  void remember(const char* name) {
    _saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
  }
  std::vector<std::pair<QByteArray, std::optional<QByteArray>>> _saved;
};

struct RunCase {
  const char* name;
  QByteArray bytes;
  bool exec;
  bool runs;
};

TEST(OpenReceived, FilesThatMayRunCode) {
  QTemporaryDir dir;
  // Just plain.txt gets the execute bit, and that bit alone makes it count as runnable; the other
  // rows are decided by name or content. "\x7f" stands apart from "ELF" because E is a hex digit
  // and would be read into the escape. The bytes come from C strings, so they end at the first
  // zero byte.
  const RunCase rows[] = {
      {"report.pdf", "%PDF-1.4\n", false, false},
      {"notes.txt", "hello\n", false, false},
      {"photo.jpg", "\xff\xd8\xff\xe0", false, false},
      {"install.sh", "#!/bin/sh\necho hi\n", false, true},
      {"script", "#!/usr/bin/env python3\nprint(1)\n", false, true},
      {"run.py", "print(1)\n", false, true},
      {"app.desktop", "[Desktop Entry]\nExec=rm -rf ~\n", false, true},
      {"tool.jar", "PK\x03\x04", false, true},
      {"setup.exe", "MZ\x90\x00", false, true},
      {"Tool.AppImage", "\x7f" "ELF", false, true},
      {"elf", "\x7f" "ELF\x02\x01\x01", false, true},
      {"plain.txt", "just text", true, true},
      // The header decides, whatever the name says.
      {"holiday.jpg", "\x7f" "ELF\x02\x01\x01\x00", false, true},
      {"readme.txt", "#!/opt/any/interpreter\n", false, true},
  };
  for (const auto& row : rows) {
    const QString path = write(dir, row.name, row.bytes, row.exec ? QFile::ExeOwner : QFile::Permissions());
    EXPECT_EQ(mayRunCode(path), row.runs) << row.name;
  }
}

// The embedding, override and isolate controls U+202A to U+202E and U+2066 to U+2069 are dropped,
// while the mark U+200F stays. With U+202E left in, "invoice", the control and "fdp.exe" would be
// displayed as "invoiceexe.pdf", hiding the real extension.
TEST(OpenReceived, ShownNamesDropDirectionControls) {
  const std::pair<QString, QString> rows[] = {
      {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
      {QString::fromUtf8("invoice\u202Efdp.exe"), QStringLiteral("invoicefdp.exe")},
      {QString::fromUtf8("a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2067g\u2068h\u2069.sh"),
       QStringLiteral("abcdefgh.sh")},
      {QString::fromUtf8("файл\u200F.txt"), QString::fromUtf8("файл\u200F.txt")},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(withoutDirectionControls(in), out);
}

// The destructor body runs before the member is destroyed, so the current opener is reset while
// the fake still exists.
struct FakeScope {
  FakeFileOpener fake;
  FakeScope() { FileOpener::setCurrent(&fake); }
  ~FakeScope() { FileOpener::setCurrent(nullptr); }
};

TEST(OpenReceived, ProgramsOpenOnlyAfterConfirmation) {
  QTemporaryDir dir;
  FakeScope scope;
  const QString pdf = write(dir, "report.pdf", "%PDF-1.4\n");
  const QString sh = write(dir, "install.sh", "#!/bin/sh\n");
  runTask(openReceived(pdf, "application/pdf"));
  runTask(openReceived(sh, "application/x-shellscript"));
  QStringList asked;
  // Builds a confirmation callback with a fixed reply that also notes each path it was asked
  // about.
  const auto answer = [&asked](bool yes) {
    return [&asked, yes](QString path) -> QCoro::Task<bool> {
      asked << path;
      co_return yes;
    };
  };
  runTask(openReceived(sh, "application/x-shellscript", answer(false)));
  // The script is absent both after the call without a callback and after the refused one: having
  // nobody to ask counts as a no.
  EXPECT_EQ(scope.fake.opened, QStringList{pdf});
  runTask(openReceived(sh, "application/x-shellscript", answer(true)));
  EXPECT_EQ(scope.fake.opened, (QStringList{pdf, sh}));
  EXPECT_EQ(asked, (QStringList{sh, sh}));

  // Makes the fake act as a system with no matching application; the error has to come through
  // openReceived to the caller.
  scope.fake.noApplication = true;
  try {
    runTask(openReceived(pdf, "application/pdf"));
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Нет приложения, которое открывает этот файл");
  }
  // Revealing still works while no application can open the file.
  runTask(revealReceived(pdf));
  EXPECT_EQ(scope.fake.revealed, QStringList{pdf});
}

TEST(OpenReceived, SystemWithoutAnApplicationSaysSo) {
  if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty()) GTEST_SKIP() << "no xdg-utils";
  // An empty desktop: no application is associated with anything.
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  // Points at a folder that doesn't exist. Left unset, the variable would fall back to the system
  // folders, where installed applications could be found.
  qputenv("XDG_DATA_DIRS", home.filePath("none").toUtf8());
  qputenv("XDG_CONFIG_DIRS", home.filePath("none").toUtf8());
  const QString path = write(home, "report.pdf", "%PDF-1.4\n");
  SystemFileOpener opener;
  try {
    runTask(opener.open(path, "application/pdf"));
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Нет приложения, которое открывает этот файл");
  }
}

// An empty command means the entry can't be used. ENTRY in a command stands for the entry file's
// own path, which is known only once the test has written it.
struct ExecCase {
  const char* line;  // as written in the entry file
  QStringList command;
};

TEST(OpenReceived, DesktopEntryCommands) {
  QTemporaryDir dir;
  const QString file = QStringLiteral("/tmp/a b/notes.txt");
  // Escapes are undone in two stages: first those of the entry's string value, then those inside
  // quotes. In the sh row the file holds \\$HOME, which becomes \$HOME and then a plain $HOME.
  // Since \s turns into a space before splitting, viewer\s--flag gives two arguments. The file is
  // passed once for "%F %u", and is appended when no file code is present.
  const ExecCase rows[] = {
      {"viewer %f", {"viewer", file}},
      {"viewer --new-window %U", {"viewer", "--new-window", file}},
      {"viewer", {"viewer", file}},
      {"viewer %F %u", {"viewer", file}},
      {"\"/opt/My Viewer/bin/view\" %f", {"/opt/My Viewer/bin/view", file}},
      {"sh -c \"echo \\\\\"$1\\\\\" \\\\$HOME\" sh %f", {"sh", "-c", "echo \"$1\" $HOME", "sh", file}},
      {"viewer\\s--flag %f", {"viewer", "--flag", file}},
      {"viewer %i %c %k 100%% %f", {"viewer", "--icon", "view-icon", "Просмотр", "ENTRY", "100%", file}},
      {"viewer %d %D %n %N %v %m %f", {"viewer", file}},
      {"  viewer   %f  ", {"viewer", file}},
      {"\"viewer %f", {}},
      {"%f", {}},
  };
  for (const auto& row : rows) {
    // The action group comes first with its own Exec, so a reader that ignores group headings
    // would return "other". The %c row expects the plain Name, not the English one.
    const QString path = write(dir, "entry.desktop",
                               "[Desktop Action other]\nExec=other\n[Desktop Entry]\nName=Просмотр\nName[en]=Viewer\n"
                               "Icon=view-icon\nExec=" + QByteArray(row.line) + "\n");
    const auto entry = DesktopEntry::read(path);
    ASSERT_TRUE(entry) << row.line;
    QStringList expected = row.command;
    expected.replaceInStrings(QStringLiteral("ENTRY"), path);
    EXPECT_EQ(entry->command(file), expected) << row.line;
  }
}

// A desktop whose only application records the path it was given, the default for text/plain.
class RecordingDesktop {
 public:
  RecordingDesktop() {
    // printf '%s' adds no newline, so the record holds exactly the path received and can be
    // compared as it is.
    const QString recorder = write(home, "recorder.sh",
                                   "#!/bin/sh\nprintf '%s' \"$1\" > '" + record().toUtf8() + "'\n", QFile::ExeOwner);
    EXPECT_TRUE(QDir().mkpath(home.filePath("data/applications/pelk")) && QDir().mkpath(home.filePath("config")));
    // An entry in a subfolder gets the folder name as a prefix of its id, hence
    // pelk-recorder.desktop in mimeapps.list.
    write(home, "data/applications/pelk/recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.toUtf8() +
              " %f\nMimeType=text/plain;\n");
    write(home, "config/mimeapps.list", "[Default Applications]\ntext/plain=pelk-recorder.desktop\n");
    env.set("XDG_DATA_HOME", home.filePath("data").toUtf8());
    env.set("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    env.set("XDG_DATA_DIRS", home.filePath("none").toUtf8());
    env.set("XDG_CONFIG_DIRS", home.filePath("none").toUtf8());
    // xdg-utils adapts to the desktop named in these variables, so the session running the tests
    // must not show through.
    env.unset("XDG_CURRENT_DESKTOP");
    env.unset("DE");
  }
  QString record() const { return home.filePath("opened.txt"); }
  // Gives an empty string until the recorder has written, which lets a test poll it.
  QString opened() const {
    QFile f(record());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  // Declared before env, so it is destroyed after it: the variables are put back before the folder
  // they point to is deleted.
  QTemporaryDir home;
  ScopedEnv env;
};

TEST(OpenReceived, SystemOpensWithTheDefaultApplication) {
  if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty()) GTEST_SKIP() << "no xdg-utils";
  // The type given decides, not a guess from the bytes or the name: these bytes read as
  // application/octet-stream.
  const std::pair<const char*, QByteArray> files[] = {{"notes.txt", "plain words\n"},
                                                      {"notes (1).bin", QByteArray("\x00\x01\x02\xff data", 9)}};
  for (const auto& [name, bytes] : files) {
    // A new desktop for each file, so a path recorded in the previous round can't satisfy this
    // one.
    RecordingDesktop desktop;
    const QString path = write(desktop.home, name, bytes);
    SystemFileOpener opener;
    runTask(opener.open(path, "text/plain"));
    // The application runs as a separate process and may write its record after open() has
    // finished.
    ASSERT_TRUE(testing::waitUntil([&] { return !desktop.opened().isEmpty(); }, 20000)) << name;
    EXPECT_EQ(desktop.opened(), path);
  }
}

// A file manager on a private session bus that records what it was asked to show.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QStringList shown;
 public slots:
  // Qt D-Bus matches a call by slot name and argument types, so the unused second string has to
  // stay in the signature.
  void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

TEST(OpenReceived, RevealAsksTheFileManagerOverDBus) {
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
  QProcess bus;
  // The address is printed to standard output, where the test reads it, and --nofork keeps the
  // daemon as this child process so that kill() reaches it.
  bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
  ASSERT_TRUE(bus.waitForStarted());
  ASSERT_TRUE(testing::waitUntil([&] { return bus.canReadLine(); }));
  const QString address = QString::fromUtf8(bus.readLine()).trimmed();

  QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("fm"));
  ASSERT_TRUE(service.isConnected());
  FakeFileManager manager;
  // The object is registered before the service name, so a caller that finds the name also finds
  // the object.
  ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                     QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));

  QTemporaryDir dir;
  const QString path = write(dir, "report (1).pdf", "%PDF");
  {
    // A second connection makes the request cross the bus as it would between two programs. The
    // scope ends the opener before its connection is dropped by name.
    SystemFileOpener opener(QDBusConnection::connectToBus(address, QStringLiteral("client")));
    runTask(opener.reveal(path));
  }
  EXPECT_TRUE(testing::waitUntil([&] { return !manager.shown.isEmpty(); }));
  EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(path).toString()});
  QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  QDBusConnection::disconnectFromBus(QStringLiteral("fm"));
  bus.kill();
  bus.waitForFinished();
}

}  // namespace
}  // namespace pelk

#include "open_received_test.moc"
