#include <gtest/gtest.h>

#include <QTimer>

#include "clock.h"
#include "fake_ssh.h"
#include "host/host_install_io.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

TEST(LogScrubber, MasksThePasswordAcrossChunks) {
  struct Case {
    const char* name;
    QString password;
    QStringList chunks;
    QStringList released;  // what each take() gives; the last entry is flush()
  };
  const QString m = QStringLiteral("••••");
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
    for (const QString& chunk : c.chunks) out << s.take(chunk);
    out << s.flush();
    EXPECT_EQ(out, c.released);
  }
}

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

const QString kPassword = QStringLiteral("Correct-Horse-9");

struct Attempt {
  HostInstallResult result;
  QString log;
  Seen seen;
  QStringList fingerprints;
};

Attempt attempt(Script script, bool accept = true, QString password = kPassword) {
  Attempt a;
  const HostTarget target = HostTarget::parse(QStringLiteral("203.0.113.10:2222"), QStringLiteral("admin"), QString());
  a.result = runTask(installOwnServer(
      [&a, accept](QString fp) -> QCoro::Task<bool> {
        a.fingerprints << fp;
        co_return accept;
      },
      [&a](const QString& chunk) { a.log += chunk; }, password, target,
      [&a, script] { return std::make_unique<FakeSsh>(script, a.seen); }));
  return a;
}

TEST(InstallOwnServer, RunsTheScriptAndReportsTheReadyAddress) {
  Script s;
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
  EXPECT_TRUE(a.seen.input.startsWith("#!/usr/bin/env bash\n"));
  EXPECT_FALSE(a.seen.input.contains(kPassword.toUtf8()));
  EXPECT_EQ(a.fingerprints, QStringList{QStringLiteral("SHA256:") + QString::fromLatin1(QByteArray(32, '\x01').toBase64(QByteArray::OmitTrailingEquals))});
  EXPECT_TRUE(a.log.startsWith(QStringLiteral("Подключаюсь к admin@203.0.113.10:2222…\nКлюч сервера (ssh-ed25519): SHA256:")));
  // The password is masked even when split between the two streams; a split UTF-8 letter survives.
  EXPECT_TRUE(a.log.contains(QStringLiteral("pass=•••• й\n"))) << a.log.toStdString();
  EXPECT_FALSE(a.log.contains(kPassword));
  EXPECT_TRUE(a.seen.closed);
}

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
    EXPECT_EQ(a.log.contains(QStringLiteral("\nПревышено время установки (20 мин).\n")), !c.script.exit.has_value());
    EXPECT_TRUE(a.seen.closed);
  }
}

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
    if (!c.message.isEmpty()) s.connectMessage = c.message;
    const Attempt a = attempt(s, c.accept);
    EXPECT_FALSE(a.result.ok);
    EXPECT_EQ(a.result.error, c.sentence);
    EXPECT_TRUE(a.log.endsWith(QLatin1Char('\n') + c.sentence + QLatin1Char('\n')));
    EXPECT_FALSE(a.seen.execed);
    EXPECT_TRUE(a.seen.closed);
  }
}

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
  s.hang = true;
  Attempt a;
  const HostTarget target = HostTarget::parse(QStringLiteral("203.0.113.10"), QStringLiteral("admin"), QString());
  auto result = SharedResult<HostInstallResult>::start(installOwnServer(
      [](QString) -> QCoro::Task<bool> { co_return true; }, [&a](const QString& chunk) { a.log += chunk; }, kPassword,
      target, [&a, s] { return std::make_unique<FakeSsh>(s, a.seen); }));
  ASSERT_TRUE(testing::waitUntil([&] { return clock.pending() > 0; }));
  clock.advance(1199 * 1000);
  testing::spin(20);
  EXPECT_FALSE(result->done());
  clock.advance(1000);
  ASSERT_TRUE(testing::waitUntil([&] { return clock.pending() > 0 || result->done(); }));
  clock.advance(20 * 1000);
  ASSERT_TRUE(testing::waitUntil([&] { return result->done(); }));
  EXPECT_EQ(result->take().error, QStringLiteral("Установка не закончилась за 20 минут"));
  EXPECT_TRUE(a.log.contains(QStringLiteral("Превышено время установки (20 мин).")));
}

}  // namespace
}  // namespace pelk
