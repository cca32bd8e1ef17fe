/*
 * Tests the own-server install in layers: masking the password in the log, finding the ready line,
 * whole installs over a scripted SSH client, and the host command in a real local bash. Whole
 * installs go through attempt(), which sets up a release folder and returns the result, the log,
 * what the client saw and the keys asked about; the time-out test instead starts the install
 * itself, because it has to move a fake clock while the install waits. The checks compare what the
 * user is told with what reached the host.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <sys/stat.h>

#include "clock.h"
#include "fake_ssh.h"
#include "host/host_install_io.h"
#include "release_folder.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

// The scrubber may release text only once it can no longer be the start of the password. "pw=hun"
// gives "pw=" and keeps "hun"; "ter2 ok" then completes the password, so the mask and " ok" come
// out.
TEST(LogScrubber, MasksThePasswordAcrossChunks) {
  struct Case {
    const char* name;
    QString password;
    QStringList chunks;
    QStringList released;  // what each take() gives; the last entry is flush()
  };
  // The mask is four dots for a password of seven characters and of one alike, so it does not give
  // away the length.
  const QString m = QStringLiteral("••••");
  // In "zzabca" the closing "a" could also start "abca" anew, yet the whole match wins and nothing
  // is left for flush().
  const Case cases[] = {
      {"split between chunks", QStringLiteral("hunter2"), {QStringLiteral("pw=hun"), QStringLiteral("ter2 ok")},
       {QStringLiteral("pw="), m + QStringLiteral(" ok"), QString()}},
      {"held back, then shown not to be the password", QStringLiteral("hunter2"),
       {QStringLiteral("a hun"), QStringLiteral("gry")}, {QStringLiteral("a "), QStringLiteral("hungry"), QString()}},
      {"one character holds nothing back", QStringLiteral("x"), {QStringLiteral("axbx"), QStringLiteral("x")},
       {QStringLiteral("a") + m + QStringLiteral("b") + m, m, QString()}},
      {"chunk ending with the whole password", QStringLiteral("abca"), {QStringLiteral("zzabca")},
       {QStringLiteral("zz") + m, QString()}},
      {"tail flushed at the end", QStringLiteral("secret"), {QStringLiteral("sec")}, {QString(), QStringLiteral("sec")}},
      {"no password", QString(), {QStringLiteral("abc")}, {QStringLiteral("abc"), QString()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogScrubber s(c.password);
    QStringList out;
    // One entry per chunk, even an empty one, so the comparison shows when text is released and
    // not just what the joined log says.
    for (const QString& chunk : c.chunks) out << s.take(chunk);
    out << s.flush();
    EXPECT_EQ(out, c.released);
  }
}

// The word must start its line and be followed by one https address and at most trailing spaces;
// of several such lines the last counts. An echoed command, an extra word or plain http gives no
// address.
TEST(HostReadyUrl, TakesTheLastWholeReadyLine) {
  struct Case {
    const char* log;
    std::optional<QString> url;
  };
  const Case cases[] = {
      {"x\nPELK_READY https://a.example\nPELK_READY https://b.example\n", QStringLiteral("https://b.example")},
      {"PELK_READY https://a.example   \n", QStringLiteral("https://a.example")},
      {"PELK_READY https://a.example more\n", std::nullopt},
      {"echo PELK_READY https://a.example\n", std::nullopt},
      {"PELK_READY http://a.example\n", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hostReadyUrl(QString::fromUtf8(c.log)), c.url) << c.log;
}

// ---- The installer over a scripted SSH client.

using Script = test::SshScript;
using Seen = test::SshSeen;
using test::FakeSsh;

// Tests search logs and sent input for this text, so it must not turn up there for another reason.
const QString kPassword = QStringLiteral("Correct-Horse-9");

// What one run leaves behind. The list of fingerprints grows only when the user is asked, so an
// empty list means that no question was put.
struct Attempt {
  HostInstallResult result;
  QString log;
  Seen seen;
  QStringList fingerprints;
};

// One run against a release folder that shape may change; known is the file of accepted host
// keys (none: a fresh one).
Attempt attempt(Script script, bool accept = true, QString password = kPassword, QString known = {},
                const std::function<void(test::ReleaseFolder&)>& shape = {}) {
  Attempt a;
  test::ReleaseFolder folder;
  EXPECT_TRUE(folder.started);
  // The change is made before the folder's settings are handed to the installer, so the run meets
  // the altered release.
  if (shape) shape(folder);
  // Deleted when this function returns, so keys accepted in one run do not reach the next; a test
  // that needs them kept passes its own path.
  QTemporaryDir fresh;
  if (known.isEmpty()) known = fresh.filePath(QStringLiteral("known-hosts.json"));
  const HostTarget target = HostTarget::parse(QStringLiteral("203.0.113.10:2222"), QStringLiteral("admin"), QString());
  // The client writes into a.seen by reference, which works because runTask() finishes before a is
  // returned.
  a.result = runTask(installOwnServer(
      [&a, accept](QString fp) -> QCoro::Task<bool> {
        a.fingerprints << fp;
        co_return accept;
      },
      [&a](const QString& chunk) { a.log += chunk; }, password, target, KnownHostKeys(known),
      [&a, script] { return std::make_unique<FakeSsh>(script, a.seen); }, folder.releases));
  return a;
}

// The shortest successful run: a ready line, with the exit status left at its default of 0.
Script ready() {
  Script s;
  s.output = {{SshExec::stdoutStream, QByteArray("PELK_READY https://203.0.113.10\n")}};
  return s;
}

TEST(InstallOwnServer, RunsTheScriptAndReportsTheReadyAddress) {
  Script s;
  // The password is cut after "Correct-" on stdout and goes on as "Horse-9" on stderr, so masking
  // has to work on the merged log. The bytes D0 B9 are one letter in UTF-8, cut between two stderr
  // chunks, so the first must wait for the second.
  s.output = {{SshExec::stdoutStream, QByteArray("Устанавливаю Pelk 2.0.11\npass=Correct-")},
              {SshExec::stderrStream, QByteArray("Horse-9 \xd0")},
              {SshExec::stderrStream, QByteArray("\xb9\n")},
              {SshExec::stdoutStream, QByteArray("\nPELK_READY https://203.0.113.10\n")}};
  const Attempt a = attempt(s);
  EXPECT_TRUE(a.result.ok);
  EXPECT_EQ(a.result.url, QStringLiteral("https://203.0.113.10"));
  EXPECT_EQ(a.seen.host, QStringLiteral("203.0.113.10"));
  EXPECT_EQ(a.seen.port, 2222);
  EXPECT_EQ(a.seen.user, QStringLiteral("admin"));
  EXPECT_EQ(a.seen.password, kPassword);
  EXPECT_EQ(a.seen.command, QString::fromLatin1(kHostInstallCommand));
  // The script travels over standard input, while the command line is the same fixed text for each
  // host.
  EXPECT_TRUE(a.seen.input.startsWith("#!/usr/bin/env bash\n"));
  EXPECT_FALSE(a.seen.input.contains(kPassword.toUtf8()));
  EXPECT_EQ(a.fingerprints, QStringList{QStringLiteral("SHA256:") + QString::fromLatin1(QByteArray(32, '\x01').toBase64(QByteArray::OmitTrailingEquals))});
  EXPECT_TRUE(a.log.startsWith(QStringLiteral("Подключаюсь к admin@203.0.113.10:2222…\nКлюч сервера (ssh-ed25519): SHA256:")));
  // The password is masked even when split between the two streams; a split UTF-8 letter survives.
  EXPECT_TRUE(a.log.contains(QStringLiteral("pass=•••• й\n"))) << a.log.toStdString();
  EXPECT_FALSE(a.log.contains(kPassword));
  EXPECT_TRUE(a.seen.closed);
}

// Success needs both a zero exit status and a ready line. Exit 1 fails although an address was
// printed, and a ready line without a status is reported as a time-out.
TEST(InstallOwnServer, OutcomesOfTheRun) {
  struct Case {
    const char* name;
    Script script;
    std::optional<QString> error;
  };
  Script noReady;
  noReady.output = {{1, "done\n"}};
  Script failedWithReady;
  failedWithReady.output = {{1, "PELK_READY https://x.example\n"}};
  failedWithReady.exit = 1;
  Script noStatus;
  noStatus.output = {{1, "PELK_READY https://x.example\n"}};
  noStatus.exit = std::nullopt;
  const Case cases[] = {
      {"exit 0 without ready line", noReady, QStringLiteral("Сервер не сообщил адрес готовности")},
      {"exit 1 with ready line", failedWithReady, QStringLiteral("Скрипт завершился с кодом 1")},
      {"no exit status", noStatus, QStringLiteral("Установка не закончилась за 20 минут")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attempt a = attempt(c.script);
    EXPECT_FALSE(a.result.ok);
    EXPECT_EQ(a.result.error, c.error);
    // The time-out line has to appear in the log exactly in the case without an exit status.
    EXPECT_EQ(a.log.contains(QStringLiteral("\nПревышено время установки (20 мин).\n")), !c.script.exit.has_value());
    EXPECT_TRUE(a.seen.closed);
  }
}

// Each kind of failure has its own sentence, which is both the result's error and the end of the
// log. No command may be started after one, yet the client must still be closed.
TEST(InstallOwnServer, ConnectionFailuresBecomeSentences) {
  struct Case {
    const char* name;
    std::optional<SshError::Kind> kind;
    bool accept;
    QString message;
    QString sentence;
  };
  const Case cases[] = {
      {"host key refused", std::nullopt, false, QString(), QStringLiteral("Ключ сервера не принят")},
      {"bad password", SshError::Kind::auth, true, QString(), QStringLiteral("Сервер не принял пользователя или пароль")},
      {"time-out", SshError::Kind::timeout, true, QString(), QStringLiteral("Сервер не ответил по SSH")},
      {"handshake", SshError::Kind::handshake, true, QString(), QStringLiteral("Не удалось подключиться по SSH")},
      {"other, password masked", SshError::Kind::other, true, QStringLiteral("odd: ") + kPassword,
       QStringLiteral("Не удалось подключиться по SSH: odd: ••••")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.connectFails = c.kind;
    // Cases without a message keep the fake's default text, which shows that their sentences do
    // not quote it. Only the last kind passes the client's message on, and there the password must
    // be masked.
    if (!c.message.isEmpty()) s.connectMessage = c.message;
    const Attempt a = attempt(s, c.accept);
    EXPECT_FALSE(a.result.ok);
    EXPECT_EQ(a.result.error, c.sentence);
    EXPECT_TRUE(a.log.endsWith(QLatin1Char('\n') + c.sentence + QLatin1Char('\n')));
    EXPECT_FALSE(a.seen.execed);
    EXPECT_TRUE(a.seen.closed);
  }
}

// The first key is asked about and remembered; later runs take it without a question, and a
// different key stops the run before the password goes out.
TEST(InstallOwnServer, TheHostKeyIsRememberedAndAChangedOneStopsTheRun) {
  QTemporaryDir dir;
  // The profile folder does not exist yet, so remembering the key also has to create it.
  const QString known = dir.filePath(QStringLiteral("profile/known-hosts.json"));
  // Under umask 022 a file created with the usual 0666 would end up as 0644, so the 0600 checked
  // below must have been set on purpose. The mask belongs to the whole process and is put back
  // right after the run.
  const mode_t before = ::umask(022);
  const Attempt first = attempt(ready(), true, kPassword, known);
  ::umask(before);
  EXPECT_TRUE(first.result.ok);
  EXPECT_EQ(first.fingerprints.size(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(known).constData(), &st), 0);
  // The mask 0777 drops the file-type bits that stat() returns along with the rights.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same file and same key: the run must succeed without a question.
  const Attempt again = attempt(ready(), true, kPassword, known);
  EXPECT_TRUE(again.result.ok);
  EXPECT_TRUE(again.fingerprints.isEmpty());

  const QString remembered = QString::fromLatin1(FakeSsh::fingerprint());
  // As long as a real fingerprint, 43 characters after the prefix, but different from the one the
  // fake shows.
  const QString older = QStringLiteral("SHA256:") + QString(43, QLatin1Char('A'));
  // Overwriting the entry makes the fake's unchanged key look like a new one to the next run.
  ASSERT_TRUE(KnownHostKeys(known).remember(QStringLiteral("203.0.113.10"), 2222, older));
  const Attempt changed = attempt(ready(), true, kPassword, known);
  EXPECT_FALSE(changed.result.ok);
  const QString warning = changed.result.error.value_or(QString());
  EXPECT_TRUE(warning.startsWith(QStringLiteral("Ключ сервера изменился: был ") + older +
                                 QStringLiteral(", теперь ") + remembered))
      << warning.toStdString();
  EXPECT_TRUE(warning.contains(QStringLiteral("Пароль не отправлен")));
  EXPECT_TRUE(changed.log.endsWith(QLatin1Char('\n') + warning + QLatin1Char('\n')));
  EXPECT_TRUE(changed.fingerprints.isEmpty());
  // The fake fetches the password only after the key check says yes, so an empty one proves that
  // it was not handed over.
  EXPECT_TRUE(changed.seen.password.isEmpty());
  EXPECT_FALSE(changed.seen.connected);
  EXPECT_FALSE(changed.seen.execed);
  EXPECT_TRUE(changed.seen.input.isEmpty());
  // The warning leaves the remembered key as it was.
  EXPECT_EQ(KnownHostKeys(known).fingerprint(QStringLiteral("203.0.113.10"), 2222), older);
}

// The command as a host's shell runs it: the script lands in a fresh private file of mktemp's
// choosing, never at a name another user of the host could have made first, and is gone after.
TEST(InstallOwnServer, TheHostCommandRunsTheScriptFromAPrivateFreshFile) {
  QTemporaryDir tmp;
  const QString planted = tmp.filePath(QStringLiteral("pelk-install.sh"));
  QFile trap(planted);
  ASSERT_TRUE(trap.open(QIODevice::WriteOnly));
  trap.write("echo planted\n");
  trap.close();
  QProcess host;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Sends mktemp into this test's own folder, so a listing of it shows what the command left
  // behind.
  env.insert(QStringLiteral("TMPDIR"), tmp.path());
  host.setProcessEnvironment(env);
  host.start(QStringLiteral("bash"), {QStringLiteral("-c"), QString::fromLatin1(kHostInstallCommand)});
  // The script reports on itself: $0 is the path it runs from, and stat adds that file's rights in
  // octal.
  host.write("echo \"ran $0 $(stat -c %a \"$0\")\"\n");
  // The end of input marks the end of the script.
  host.closeWriteChannel();
  ASSERT_TRUE(host.waitForFinished(20000));
  EXPECT_EQ(host.exitCode(), 0);
  const QString out = QString::fromUtf8(host.readAllStandardOutput()).trimmed();
  const QStringList words = out.split(QLatin1Char(' '));
  // The planted file would print only two words, so three already show that the piped script ran.
  // The split relies on a temporary path without spaces.
  ASSERT_EQ(words.size(), 3) << out.toStdString();
  EXPECT_EQ(words[0], QStringLiteral("ran"));
  EXPECT_NE(words[1], QStringLiteral("/tmp/pelk-install.sh"));
  EXPECT_TRUE(words[1].startsWith(tmp.path() + QLatin1Char('/'))) << out.toStdString();
  EXPECT_EQ(words[2], QStringLiteral("600"));
  // Checked after bash has exited, when the script's file must have been removed.
  EXPECT_FALSE(QFileInfo::exists(words[1]));
  // Another user's file of the old fixed name is neither run nor touched.
  EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files), QStringList{QStringLiteral("pelk-install.sh")});
  QFile kept(planted);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "echo planted\n");
}

// What can be known before the host is touched is checked first: the build's release address
// and key, and the release's signed checksum in that folder. A refusal reaches no host.
TEST(InstallOwnServer, ARefusedReleaseReachesNoHost) {
  // A valid key pair, but not the one the release settings name, so its signature is well formed
  // and still has to be refused.
  const SigningKeyPair stranger = SigningKeyPair::generate();
  const QString nothingChanged = QStringLiteral("На сервере ничего не менялось");
  struct Case {
    const char* name;
    std::function<void(test::ReleaseFolder&)> shape;
    QString says;  // the start of the sentence, or a part of it
  };
  // The first three cases spoil the build's settings; the others leave those alone and change what
  // the release server answers.
  const Case cases[] = {
      {"no release address in the build", [](test::ReleaseFolder& f) { f.releases.sources.releaseBase.clear(); },
       QStringLiteral("В этой сборке Pelk не задан адрес выпусков сервера")},
      {"an address that is not https",
       [](test::ReleaseFolder& f) { f.releases.sources.releaseBase = QStringLiteral("http://127.0.0.1:1/releases"); },
       QStringLiteral("Адрес выпусков сервера в этой сборке Pelk не простой https: http://127.0.0.1:1/releases")},
      {"no release key in the build", [](test::ReleaseFolder& f) { f.releases.sources.releaseKey.clear(); },
       QStringLiteral("В этой сборке Pelk нет ключа подписи выпусков")},
      {"the folder does not have the release", [](test::ReleaseFolder& f) { f.server.clearAnswers(); },
       QStringLiteral(" не скачивается с https://127.0.0.1:%1/releases/server (ответ 404)")},
      {"signed by another key",
       [&stranger](test::ReleaseFolder& f) {
         // A checksum line is 64 hex digits, two spaces and the archive's name. Here the name is
         // right, so the signature alone is at fault.
         f.publish(QByteArray(64, 'a') + "  " + f.releases.sources.archive().toUtf8() + "\n", &stranger);
       },
       QStringLiteral(" подписан не ключом Pelk — такой не ставим")},
      {"a checksum of another archive",
       [](test::ReleaseFolder& f) { f.publish(QByteArray(64, 'a') + "  pelk-server-1.0.0.tar.gz\n"); },
       QStringLiteral(": контрольная сумма не для pelk-server-2.0.11.tar.gz")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's port differs from run to run and the folder is gone when attempt() returns, so
    // it is noted while shape runs.
    quint16 port = 0;
    const Attempt a = attempt(ready(), true, kPassword, {}, [&](test::ReleaseFolder& f) {
      port = f.server.port();
      c.shape(f);
    });
    EXPECT_FALSE(a.result.ok);
    const QString error = a.result.error.value_or(QString());
    // Only a sentence with a %1 place gets the port; the others are compared as they stand.
    EXPECT_TRUE(error.contains(c.says.contains(QStringLiteral("%1")) ? c.says.arg(port) : c.says)) << error.toStdString();
    EXPECT_TRUE(error.endsWith(nothingChanged)) << error.toStdString();
    // The log holds the refusal and nothing else, not even the line that announces a connection.
    EXPECT_EQ(a.log, error + QLatin1Char('\n'));
    // The fake sets this flag on entering connect(), before any answer about the key, so false
    // means that no connection was tried.
    EXPECT_FALSE(a.seen.asked) << "no connection";
    EXPECT_TRUE(a.seen.input.isEmpty());
    EXPECT_TRUE(a.fingerprints.isEmpty());
  }
}

// Refused ahead of everything else: unlike a refused release, it writes nothing to the log and
// leaves the message to the result.
TEST(InstallOwnServer, EmptyPasswordConnectsNothing) {
  const Attempt a = attempt(Script{}, true, QString());
  EXPECT_EQ(a.result.error, QStringLiteral("Укажите пароль SSH"));
  EXPECT_TRUE(a.log.isEmpty());
  EXPECT_TRUE(a.fingerprints.isEmpty());
}

TEST(InstallOwnServer, CommandThatNeverEndsIsStoppedAfterTwentyMinutes) {
  FakeClock clock;
  ScopedClock scoped(clock);
  Script s;
  // The fake then ignores the end of input and never reports a status, so only the time limit can
  // end the run.
  s.hang = true;
  Attempt a;
  QTemporaryDir known;
  test::ReleaseFolder folder;
  const HostTarget target = HostTarget::parse(QStringLiteral("203.0.113.10"), QStringLiteral("admin"), QString());
  // Started without waiting for its end, since the test has to advance the clock while the install
  // is pending. The objects captured by reference are declared earlier, so they outlive it.
  auto result = SharedResult<HostInstallResult>::start(installOwnServer(
      [](QString) -> QCoro::Task<bool> { co_return true; }, [&a](const QString& chunk) { a.log += chunk; }, kPassword,
      target, KnownHostKeys(known.filePath(QStringLiteral("known-hosts.json"))),
      [&a, s] { return std::make_unique<FakeSsh>(s, a.seen); }, folder.releases));
  // The clock runs once the script is with the host (the release check before it has timers of its own).
  ASSERT_TRUE(testing::waitUntil([&] { return !a.seen.input.isEmpty() && clock.pending() > 0; }));
  // 1199 seconds is one short of the 20 minutes (1200 seconds), so the install must still be
  // running.
  clock.advance(1199 * 1000);
  // Lets the event loop handle whatever the advance set off; otherwise the check could pass merely
  // because nothing had run yet.
  testing::spin(20);
  EXPECT_FALSE(result->done());
  clock.advance(1000);
  // At the limit the install may finish at once or wait on one more timer, and either is accepted.
  ASSERT_TRUE(testing::waitUntil([&] { return clock.pending() > 0 || result->done(); }));
  // Lets such a timer run out, so that the result can arrive.
  clock.advance(20 * 1000);
  ASSERT_TRUE(testing::waitUntil([&] { return result->done(); }));
  EXPECT_EQ(result->take().error, QStringLiteral("Установка не закончилась за 20 минут"));
  EXPECT_TRUE(a.log.contains(QStringLiteral("Превышено время установки (20 мин).")));
}

}  // namespace
}  // namespace pelk
