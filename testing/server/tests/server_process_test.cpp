// The server executable the program uses, run as a separate process with a data folder:
// two real clients talk through it in a direct chat and a group, and everything they were
// answered is still there after a stop, and after a kill in the middle of their writes.
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <memory>

#include "chats_fixture.h"
#include "server_client.h"
#include "state/groups_model.h"

namespace pelk::test {
namespace {

using pelk::testing::launch;
using pelk::testing::runTask;
using pelk::testing::spin;
using pelk::testing::waitUntil;

// One run of pelk-test-server.
class ServerRun {
 public:
  ~ServerRun() { kill(); }

  // Starts the executable on the folder and gives the address it prints; port 0 lets the
  // system choose.
  QString start(const QString& data, quint16 port = 0, bool mustStart = true) {
    _process = std::make_unique<QProcess>();
    _process->setProcessEnvironment(environment);
    _process->start(QStringLiteral(PELK_TEST_SERVER_EXE),
                    QStringList{QStringLiteral("--data"), data} + options + QStringList{QString::number(port)});
    if (!waitUntil([&] { return _process->canReadLine() || _process->state() == QProcess::NotRunning; }, 30000) ||
        !_process->canReadLine()) {
      if (mustStart) ADD_FAILURE() << "the server did not start: " << _process->readAllStandardError().toStdString();
      return {};
    }
    return QString::fromUtf8(_process->readLine()).trimmed();
  }

  // Starts on a port below the system's range for chosen ports, so that no other test's
  // port 0 can take it while the server is down between runs.
  QString startOnAFixedPort(const QString& data) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto port = quint16(20000 + QRandomGenerator::global()->bounded(12000));
      QString url = start(data, port, false);
      if (url.startsWith(QStringLiteral("http://"))) return url;
      end(true);
    }
    ADD_FAILURE() << "no free port for the server";
    return {};
  }
  void stop() { end(false); }
  void kill() { end(true); }
  // A start that failed: its exit code, once it ended, and what it wrote on standard error.
  int exitCode() {
    _process->waitForFinished(30000);
    return _process->exitCode();
  }
  QString errors() { return QString::fromLocal8Bit(_process->readAllStandardError()); }

  // What the next start adds to the command line, and its environment.
  QStringList options;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

 private:
  void end(bool hard) {
    if (!_process || _process->state() == QProcess::NotRunning) return;
    hard ? _process->kill() : _process->terminate();
    _process->waitForFinished(30000);
  }
  std::unique_ptr<QProcess> _process;
};

class ProgramServer : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* c : {&a, &b}) {
      if (*c) (*c)->client.reset();
    }
    spin(20);
  }

  std::unique_ptr<ChatClient> signUp(Profile& profile, const QString& name) {
    auto c = std::make_unique<ChatClient>(profile);
    runTask(c->client->registerAccount(url, name, name, QStringLiteral("correct horse battery")));
    c->waitReady();
    return c;
  }
  // The program started again over its profile: the saved session is restored.
  static std::unique_ptr<ChatClient> restart(std::unique_ptr<ChatClient>& old, Profile& profile) {
    old->client.reset();  // the program ends without signing out
    spin(50);
    auto c = std::make_unique<ChatClient>(profile);
    runTask(c->client->restore());
    c->waitReady();
    c->withGroups();
    return c;
  }
  static QStringList texts(ChatClient& c, qint64 chat) {
    if (!c.chats->hasThread(chat) || !c.chats->thread(chat).loaded) runTask(c.chats->openThread(chat));
    QStringList out;
    for (const auto& m : c.chats->thread(chat).messages) {
      out << (m->content ? m->content->text() : QStringLiteral("<%1>").arg(m->error.value_or(QString())));
    }
    return out;
  }
  // Sends and waits until the other side reads it.
  static void say(ChatClient& from, ChatClient& to, qint64 chat, const QString& text) {
    runTask(from.chats->sendText(chat, text));
    EXPECT_TRUE(waitUntil([&] { return texts(to, chat).contains(text); }, 20000)) << text.toStdString();
  }

  QTemporaryDir data;
  ServerRun server;
  QString url;
  Profile pa, pb;
  std::unique_ptr<ChatClient> a, b;
};

TEST_F(ProgramServer, TwoClientsTalkThroughItAndFindEverythingAfterAStopAndAKill) {
  ASSERT_TRUE(data.isValid());
  url = server.startOnAFixedPort(data.path());
  ASSERT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:"))) << url.toStdString();
  const quint16 port = quint16(QUrl(url).port());
  ASSERT_NE(port, 0);

  a = signUp(pa, QStringLiteral("alice"));
  b = signUp(pb, QStringLiteral("bob"));
  GroupsModel& groups = a->withGroups();
  b->withGroups();
  const auto bob = runTask(a->client->users().get(b->id()));
  ASSERT_TRUE(bob);
  const qint64 direct = runTask(a->chats->openDirect(*bob));
  const qint64 group = runTask(groups.create(QStringLiteral("Клуб"), {*bob}));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(direct) && b->chats->byId(group); }, 20000));
  const QStringList talk{QStringLiteral("Привет, Боб"), QStringLiteral("Привет, Алиса")};
  for (const qint64 chat : {direct, group}) {
    say(*a, *b, chat, talk[0]);
    say(*b, *a, chat, talk[1]);
  }

  // Stopped and started again on the same folder: both programs, started again too, restore
  // their sessions and read what was said.
  a->client.reset();
  b->client.reset();
  server.stop();
  ASSERT_EQ(server.start(data.path(), port), url);
  a = restart(a, pa);
  b = restart(b, pb);
  // The group's thread begins with the service line of its making.
  auto said = [&](ChatClient& c, qint64 chat) { return texts(c, chat).mid(chat == group ? 1 : 0); };
  for (const qint64 chat : {direct, group}) {
    EXPECT_EQ(said(*a, chat), talk);
    EXPECT_EQ(said(*b, chat), talk);
  }
  say(*b, *a, direct, QStringLiteral("Сервер снова с нами"));

  // Killed while Alice writes one message after another: every message she was answered
  // for is there after the next start.
  bool stop = false;
  auto writes = launch([](ChatClient* c, qint64 chat, bool* stop) -> QCoro::Task<void> {
    for (int i = 0; !*stop && i < 500; ++i) {
      auto sent = c->chats->sendText(chat, QStringLiteral("Сообщение %1").arg(i));
      co_await sent;
    }
  }(a.get(), direct, &stop));
  auto answered = [&] {
    QStringList out;
    for (const auto& m : a->chats->thread(direct).messages) {
      if (m->senderId == a->id() && m->status == MsgStatus::sent && m->id > 0 && m->content) out << m->content->text();
    }
    return out;
  };
  const int before = answered().size();
  ASSERT_TRUE(waitUntil([&] { return answered().size() >= before + 5; }, 30000));
  server.kill();
  stop = true;
  ASSERT_TRUE(waitUntil([&] { return writes->done; }, 60000));
  const QStringList kept = answered();
  a->client.reset();
  b->client.reset();

  ASSERT_EQ(server.start(data.path(), port), url);
  b = restart(b, pb);
  a = restart(a, pa);
  const QStringList seen = texts(*b, direct);
  for (const QString& text : kept) EXPECT_TRUE(seen.contains(text)) << text.toStdString();
  EXPECT_EQ(seen.mid(0, 3), (QStringList{talk[0], talk[1], QStringLiteral("Сервер снова с нами")}));
  say(*a, *b, group, QStringLiteral("И в группе всё на месте"));
  EXPECT_EQ(said(*b, group).mid(0, 2), talk);
}

// Behind a proxy: the host names and the pages given by option and by environment are served
// beside the server's own name, others are refused; an entry of the wrong form stops the
// start with a clear message.
TEST(ServerExecutable, ServesTheHostsAndOriginsItWasGiven) {
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  ServerRun server;
  server.options = {QStringLiteral("--allow-host"), QStringLiteral("chat.example.org"), QStringLiteral("--allow-origin"),
                    QStringLiteral("https://a.example, https://b.example")};
  server.environment.insert(QStringLiteral("PELK_SERVER_HOSTS"), QStringLiteral("proxy.example:8443"));
  server.environment.insert(QStringLiteral("PELK_SERVER_ORIGINS"), QStringLiteral("https://c.example"));
  const auto port = quint16(QUrl(server.start(data.path())).port());
  ASSERT_NE(port, 0);
  const QByteArray own = "127.0.0.1:" + QByteArray::number(port);
  struct Case {
    QByteArray host;
    QByteArray origin;
    int status;
  };
  const std::vector<Case> cases{
      {own, {}, 200},
      {"chat.example.org", {}, 200},
      {"proxy.example:8443", {}, 200},
      {"evil.example:" + QByteArray::number(port), {}, 421},
      {own, "https://a.example", 200},
      {own, "https://b.example", 200},
      {own, "https://c.example", 200},
      {own, "https://d.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.toStdString() + " " + c.origin.toStdString());
    QByteArray request = "GET /api/server-proof?nonce=n HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (!c.origin.isEmpty()) request += "Origin: " + c.origin + "\r\n";
    EXPECT_EQ(pelk::testserver::client::rawExchange(port, request + "\r\n").status, c.status);
  }
  server.stop();

  for (const char* variable : {"", "PELK_SERVER_ORIGINS"}) {
    SCOPED_TRACE(variable);
    ServerRun refused;
    if (*variable) refused.environment.insert(QString::fromLatin1(variable), QStringLiteral("https://a.example,null"));
    else refused.options = {QStringLiteral("--allow-origin"), QStringLiteral("null")};
    EXPECT_TRUE(refused.start(data.path(), 0, false).isEmpty());
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_TRUE(refused.errors().contains(QStringLiteral("«null» не источник"))) << refused.errors().toStdString();
  }
}

}  // namespace
}  // namespace pelk::test
