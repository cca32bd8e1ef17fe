// The installer over the real SSH client against an SSH server in this process: a libssh
// server on 127.0.0.1 that takes one password, runs no command, but takes the standard
// input, prints what it is told and exits with the status it is told.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/socket.h>

#include "host/host_install_io.h"
#include "release_folder.h"
#include "host/install_script.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

// Serves one connection on its own thread. The constructor starts listening, the thread accepts a
// single client and fills seen, and the destructor joins the thread. Once port is above 0 a client
// has to connect, because until then the thread sits in ssh_bind_accept() and the join waits for
// it.
class LocalSshServer {
 public:
  struct Plan {
    // The one password that is accepted; a test makes a login fail by giving the client another.
    std::string password = "Local-Secret-77";
    // Sent only after the client has ended its input; an empty string sends nothing on that
    // stream.
    std::string out, err;
    int exit = 0;
  };
  // Filled by run() as the requests arrive, so a field still empty shows how far the client got:
  // command stays empty when no exec request came.
  struct Seen {
    std::string user, command, input;
    bool authed = false;
  };

  // When listening fails, port stays 0 and no thread is started, which is why the tests assert on
  // port before they connect.
  explicit LocalSshServer(Plan plan) : _plan(std::move(plan)), _bind(ssh_bind_new()) {
    ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &_key);
    unsigned char* hash = nullptr;
    size_t length = 0;
    ssh_get_publickey_hash(_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
    // Formatted by sshFingerprint() so that the tests can compare it as text with what the
    // installer asks about or reports.
    fingerprint = QString::fromLatin1(sshFingerprint(QByteArray(reinterpret_cast<char*>(hash), qsizetype(length))));
    ssh_clean_pubkey_hash(&hash);
    ssh_bind_options_set(_bind, SSH_BIND_OPTIONS_IMPORT_KEY, _key);
    ssh_bind_options_set(_bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    unsigned int any = 0;
    ssh_bind_options_set(_bind, SSH_BIND_OPTIONS_BINDPORT, &any);
    if (ssh_bind_listen(_bind) != SSH_OK) return;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // Reads back the port the system picked; it comes in network byte order, hence ntohs().
    getsockname(ssh_bind_get_fd(_bind), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    // Started last, when the socket already listens and port and fingerprint are set. A client
    // that connects before the thread reaches accept waits in the listen queue.
    _thread = std::thread([this] { serve(); });
  }
  ~LocalSshServer() {
    // The join comes before the free because the thread uses _bind; there is no thread to join
    // when listening failed.
    if (_thread.joinable()) _thread.join();
    ssh_bind_free(_bind);  // frees the imported key too
  }

  int port = 0;
  QString fingerprint;
  Seen seen;  // read after the client has finished

 private:
  void serve() {
    ssh_session session = ssh_new();
    // A client that drops out during the key exchange never reaches run(), and the session is
    // still released below.
    if (ssh_bind_accept(_bind, session) == SSH_OK && ssh_handle_key_exchange(session) == SSH_OK) run(session);
    ssh_disconnect(session);
    ssh_free(session);
  }
  // Answers requests until an exec arrives, then plays the plan. The order is enforced here: a
  // channel opens only after the password was accepted, and an exec counts only once a channel is
  // open.
  void run(ssh_session session) {
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
    ssh_channel channel = nullptr;
    bool exec = false;
    while (!exec) {
      ssh_message m = ssh_message_get(session);
      // No message means that the session has ended, for example because the client refused the
      // host key; whatever seen holds by then stays.
      if (!m) return;
      const int type = ssh_message_type(m), subtype = ssh_message_subtype(m);
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
        seen.user = ssh_message_auth_user(m);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const std::string given = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
        if (given == _plan.password) {
          seen.authed = true;
          // The 0 says that the login is complete, not one step of several.
          ssh_message_auth_reply_success(m, 0);
        } else {
          // The default reply to a login request is a failure that lists the allowed methods, so
          // the list is set first.
          ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
          ssh_message_reply_default(m);
        }
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && seen.authed) {
        channel = ssh_message_channel_request_open_reply_accept(m);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_EXEC && channel) {
        seen.command = ssh_message_channel_request_command(m);
        ssh_message_channel_request_reply_success(m);
        exec = true;
      } else {
        // Covers other login methods too, such as the "none" request a client may send to learn
        // what is allowed; it is told that only a password will do.
        if (type == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    char buffer[4096];
    // Reads up to the end of input, so a client that never sends EOF gets no output and no exit
    // status.
    int n = 0;
    while ((n = ssh_channel_read(channel, buffer, sizeof buffer, 0)) > 0) seen.input.append(buffer, size_t(n));
    if (!_plan.out.empty()) ssh_channel_write(channel, _plan.out.data(), uint32_t(_plan.out.size()));
    if (!_plan.err.empty()) ssh_channel_write_stderr(channel, _plan.err.data(), uint32_t(_plan.err.size()));
    // Goes out before the close, since a closed channel carries no more requests.
    ssh_channel_request_send_exit_status(channel, _plan.exit);
    ssh_channel_send_eof(channel);
    // The wait after this is limited to 200 reads of up to 50 ms, about 10 s, so a client that
    // keeps its side open cannot hold up the destructor for much longer.
    ssh_channel_close(channel);
    // Until the client has closed its side.
    for (int i = 0; i < 200 && !ssh_channel_is_closed(channel); ++i) ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 50);
    ssh_channel_free(channel);
  }

  Plan _plan;
  ssh_bind _bind;
  ssh_key _key = nullptr;
  std::thread _thread;
};

struct SshAttempt {
  HostInstallResult result;
  QString log;
  // Every fingerprint the installer asked to confirm, in order; empty when it never asked.
  QStringList asked;
  HostScriptSources sources;  // what the script was made from
};

// One run against a release folder of the test's own; known is the file of accepted host keys
// (none: a fresh one).
SshAttempt install(int port, const QString& password, bool accept = true, QString known = {}) {
  // Both callbacks below write into this object by reference, so it has to outlive the task.
  SshAttempt run;
  test::ReleaseFolder folder;
  EXPECT_TRUE(folder.started);
  // Copied because the folder ends with this function, while the test still needs the sources to
  // rebuild the expected script.
  run.sources = folder.releases.sources;
  QTemporaryDir fresh;
  // This file does not exist yet, so the server's key is unknown and the confirmation callback
  // decides. The directory has to live until the task is done.
  if (known.isEmpty()) known = fresh.filePath(QStringLiteral("known-hosts.json"));
  const HostTarget target =
      HostTarget::parse(QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("deploy"), QString());
  run.result = runTask(installOwnServer(
                           [&run, accept](QString fingerprint) -> QCoro::Task<bool> {
                             run.asked << fingerprint;
                             co_return accept;
                           },
                           [&run](const QString& chunk) { run.log += chunk; }, password, target,
                           KnownHostKeys(known), makeLibsshClient, folder.releases),
                       60000);
  return run;
}

TEST(LibsshInstall, RunsTheScriptOverARealSshConnection) {
  LocalSshServer::Plan plan;
  plan.out = "Устанавливаю Pelk 2.0.11\n\nPELK_READY https://127.0.0.1\n";
  // The password is put into the output on purpose, to check that the log masks it.
  plan.err = "warning: Local-Secret-77 seen\n";
  LocalSshServer server(plan);
  ASSERT_GT(server.port, 0);
  const SshAttempt run = install(server.port, QString::fromStdString(plan.password));
  EXPECT_TRUE(run.result.ok) << run.result.error.value_or(QString()).toStdString() << run.log.toStdString();
  EXPECT_EQ(run.result.url, QStringLiteral("https://127.0.0.1"));
  // Exactly one question, about the key this server really holds.
  EXPECT_EQ(run.asked, QStringList{server.fingerprint});
  EXPECT_TRUE(run.log.contains(QStringLiteral("Ключ сервера (ssh-ed25519): ") + server.fingerprint + QLatin1Char('\n')));
  EXPECT_TRUE(run.log.contains(QStringLiteral("warning: •••• seen")));
  EXPECT_FALSE(run.log.contains(QStringLiteral("Local-Secret-77")));
  EXPECT_EQ(server.seen.user, "deploy");
  EXPECT_EQ(server.seen.command, kHostInstallCommand);
  const HostTarget target = HostTarget::parse(QStringLiteral("127.0.0.1:%1").arg(server.port), QStringLiteral("deploy"), {});
  // The builder is not given the login password, so equality also shows that the password was not
  // sent along with the script.
  EXPECT_EQ(QString::fromStdString(server.seen.input), buildHostInstallScript(target, QString(), run.sources));
}

// Three ways to fail at different depths: at the login, at the host key and after the script has
// run.
TEST(LibsshInstall, FailuresOfARealConnection) {
  struct Case {
    const char* name;
    std::string serverPassword;
    int exit;
    bool accept;
    QString error;
  };
  const Case cases[] = {
      {"wrong password", "Other-Secret-11", 0, true, QStringLiteral("Сервер не принял пользователя или пароль")},
      {"host key refused", "Local-Secret-77", 0, false, QStringLiteral("Ключ сервера не принят")},
      {"script failed", "Local-Secret-77", 3, true, QStringLiteral("Скрипт завершился с кодом 3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSshServer::Plan plan;
    plan.password = c.serverPassword;
    // Every server would announce success, so the last case shows that a non-zero exit status
    // outweighs the ready line.
    plan.out = "PELK_READY https://127.0.0.1\n";
    plan.exit = c.exit;
    LocalSshServer server(plan);
    ASSERT_GT(server.port, 0);
    const SshAttempt run = install(server.port, QStringLiteral("Local-Secret-77"), c.accept);
    EXPECT_FALSE(run.result.ok);
    EXPECT_EQ(run.result.error, c.error) << run.log.toStdString();
    // Holds because the two cases with exit 0 stop before the command and only the one with exit 3
    // runs it. A new row with exit 0 that reaches the command would break this check.
    EXPECT_EQ(server.seen.command.empty(), c.exit == 0);
  }
}

// A host whose key differs from the one accepted before never sees the login.
TEST(LibsshInstall, AChangedHostKeyStopsBeforeTheLogin) {
  LocalSshServer::Plan plan;
  plan.out = "PELK_READY https://127.0.0.1\n";
  LocalSshServer server(plan);
  ASSERT_GT(server.port, 0);
  QTemporaryDir dir;
  const QString known = dir.filePath(QStringLiteral("known-hosts.json"));
  // Shaped like a real fingerprint: a 32-byte digest takes 43 base64 characters without padding.
  const QString older = QStringLiteral("SHA256:") + QString(43, QLatin1Char('B'));
  // Stored under the port as well, so it has to be the port this server was just given.
  ASSERT_TRUE(KnownHostKeys(known).remember(QStringLiteral("127.0.0.1"), server.port, older));
  const SshAttempt run = install(server.port, QString::fromStdString(plan.password), true, known);
  EXPECT_FALSE(run.result.ok);
  EXPECT_TRUE(run.result.error.value_or(QString()).startsWith(
      QStringLiteral("Ключ сервера изменился: был ") + older + QStringLiteral(", теперь ") + server.fingerprint))
      << run.result.error.value_or(QString()).toStdString();
  // The callback would have accepted, so an empty list shows that a changed key is refused without
  // asking.
  EXPECT_TRUE(run.asked.isEmpty());
  EXPECT_FALSE(server.seen.authed);
  EXPECT_TRUE(server.seen.command.empty());
}

TEST(LibsshInstall, NothingListeningIsAConnectionFailure) {
  // Borrows a free port from the system and closes it again, which leaves a port where the
  // connection is refused.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const int port = probe.serverPort();
  probe.close();
  const SshAttempt run = install(port, QStringLiteral("Local-Secret-77"));
  EXPECT_EQ(run.result.error, QStringLiteral("Не удалось подключиться по SSH"));
  EXPECT_TRUE(run.asked.isEmpty());
}

}  // namespace
}  // namespace pelk
