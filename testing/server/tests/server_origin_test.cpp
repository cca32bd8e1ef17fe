// Web pages the server's user opens reach it over loopback too: what a page sends, and what
// comes for another host's name, is refused before any route runs, and a JSON route reads
// only JSON; the server's own clients are served as before.
#include <gtest/gtest.h>

#include "clock.h"
#include "server_client.h"
#include "server_limits.h"
#include "server_origin.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;

// A request's head lines beside the request line: Host, Origin and Content-Type, each left
// out when empty, and further lines.
struct Shape {
  QByteArray host = {};
  QByteArray origin = {};
  QByteArray type = {};
  QByteArray more = {};
};
QByteArray request(const QByteArray& line, const Shape& shape, const QByteArray& body = {}) {
  QByteArray r = line + " HTTP/1.1\r\n";
  if (!shape.host.isEmpty()) r += "Host: " + shape.host + "\r\n";
  if (!shape.origin.isEmpty()) r += "Origin: " + shape.origin + "\r\n";
  if (!shape.type.isEmpty()) r += "Content-Type: " + shape.type + "\r\n";
  return r + shape.more + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}
// The realtime upgrade a browser's page sends.
QByteArray upgrade(const Shape& shape) {
  QByteArray r = "GET /ws HTTP/1.1\r\nHost: " + shape.host +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n";
  if (!shape.origin.isEmpty()) r += "Origin: " + shape.origin + "\r\n";
  return r + "\r\n";
}

QByteArray registrationBody(const QString& name) { return QByteArray::fromStdString(registration(name).dump()); }
QByteArray loginText(const QString& name, const QByteArray& key) {
  return QByteArray::fromStdString(loginBody(name, key).dump());
}

// The program's server: its sign-in waits on, on a clock the test moves.
class WebPages : public ::testing::Test {
 protected:
  void SetUp() override {
    server.area<Limits>() = Limits::forService();
    ASSERT_TRUE(server.start());
    own = "127.0.0.1:" + QByteArray::number(server.port());
    evil = "evil.example:" + QByteArray::number(server.port());
  }
  RawAnswer login(const Shape& shape, const QString& name, const QByteArray& key) {
    return rawExchange(server.port(), request("POST /api/auth/login", shape, loginText(name, key)));
  }
  // Whether the name is still free: a JSON sign-up with it is served.
  bool nameFree(const QString& name) {
    return rawExchange(server.port(), request("POST /api/auth/register", {own, {}, "application/json"}, registrationBody(name))).status ==
           200;
  }
  // No wait was spent on the account: a wrong key is answered as wrong, and the right one
  // signs in at once.
  void noWaitSpent(const QString& name) {
    const RawAnswer wrong = login({own, {}, "application/json"}, name, "guess");
    EXPECT_EQ(wrong.status, 403) << wrong.raw.toStdString();
    EXPECT_EQ(wrong.body["code"], "bad_credentials");
    const RawAnswer right = login({own, {}, "application/json"}, name, "auth-" + name.toUtf8());
    EXPECT_EQ(right.status, 200) << right.raw.toStdString();
  }

  FakeClock clock;
  ScopedClock scoped{clock};
  TestServer server;
  QByteArray own, evil;
};

// A page's requests as a browser sends them without asking anyone (a form, a no-cors fetch,
// a WebSocket), and every request after its name was rebound to 127.0.0.1: refused before
// any route, in the server's error shape; no account is made, no sign-in wait spent, no
// channel opened.
TEST_F(WebPages, PagesAndForeignHostsAreRefusedBeforeAnyRoute) {
  signUp(server, QStringLiteral("sam"));
  const QByteArray port = QByteArray::number(server.port());
  struct Case {
    const char* what;
    QByteArray request;
    int status;
  };
  const auto formRegister = [&](const Shape& shape) {
    return request("POST /api/auth/register", shape, registrationBody(QStringLiteral("mallory")));
  };
  const auto formLogin = [&](const Shape& shape) {
    return request("POST /api/auth/login", shape, loginText(QStringLiteral("sam"), "guess"));
  };
  const Shape page{own, "https://evil.example", "text/plain"};
  const Shape rebound{evil, {}, "text/plain"};
  const std::vector<Case> cases{
      {"upgrade from a page", upgrade({own, "https://evil.example"}), 403},
      {"upgrade from a sandboxed page", upgrade({own, "null"}), 403},
      {"upgrade from a page of another port", upgrade({own, "http://127.0.0.1:" + port}), 403},
      {"upgrade to a rebound name", upgrade({evil, {}}), 421},
      {"upgrade from a rebound page", upgrade({evil, "http://" + evil}), 421},
      {"form sign-up", formRegister(page), 403},
      {"form sign-up, sandboxed", formRegister({own, "null", "text/plain"}), 403},
      {"sign-up to a rebound name", formRegister(rebound), 421},
      {"json sign-up to a rebound name", formRegister({evil, {}, "application/json"}), 421},
      {"form sign-in", formLogin(page), 403},
      {"form sign-in, url-encoded", formLogin({own, "https://evil.example", "application/x-www-form-urlencoded"}), 403},
      {"sign-in to a rebound name", formLogin(rebound), 421},
      {"proof to a rebound name", request("GET /api/server-proof?nonce=n", {evil}), 421},
      {"proof to a rebound name without port", request("GET /api/server-proof?nonce=n", {"evil.example"}), 421},
      {"proof to the address without port", request("GET /api/server-proof?nonce=n", {"127.0.0.1"}), 421},
      {"proof to another port", request("GET /api/server-proof?nonce=n", {"localhost:1"}), 421},
      {"proof to a name with a trailing dot", request("GET /api/server-proof?nonce=n", {"localhost.:" + port}), 421},
      {"proof without a host", request("GET /api/server-proof?nonce=n", {}), 421},
      {"proof from a page", request("GET /api/server-proof?nonce=n", {own, "https://evil.example"}), 403},
  };
  // More tries than the free ones before a wait.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const RawAnswer answer = rawExchange(server.port(), c.request);
      ASSERT_EQ(answer.status, c.status) << answer.raw.toStdString();
      EXPECT_EQ(answer.body["code"], c.status == 421 ? "misdirected" : "forbidden");
      EXPECT_EQ(answer.body["message"], c.status == 421 ? "Запрос адресован другому серверу"
                                                        : "Сервер не принимает запросы веб-страниц");
    }
  }
  EXPECT_EQ(server.channelCount(), 0);
  EXPECT_EQ(server.connectionsSeen(), 0);
  EXPECT_TRUE(nameFree(QStringLiteral("mallory")));
  noWaitSpent(QStringLiteral("sam"));
}

// The same requests with the server's own name, without Origin and with JSON bodies, as the
// program sends them, are served as before, under each of its names.
TEST_F(WebPages, ItsOwnClientsAreServedUnderEachOfItsNames) {
  const QByteArray port = QByteArray::number(server.port());
  int n = 0;
  for (const QByteArray& name : {QByteArray("127.0.0.1"), QByteArray("localhost"), QByteArray("LocalHost"), QByteArray("[::1]")}) {
    SCOPED_TRACE(name.toStdString());
    const Shape shape{name + ':' + port, {}, "application/json; charset=utf-8"};
    EXPECT_TRUE(rawExchange(server.port(), upgrade(shape)).raw.startsWith("HTTP/1.1 101 "));
    const RawAnswer proof = rawExchange(server.port(), request("GET /api/server-proof?nonce=n", shape));
    EXPECT_EQ(proof.status, 200) << proof.raw.toStdString();
    EXPECT_EQ(proof.body["proof"], server.proof("n").toStdString());
    const QString user = QStringLiteral("user%1").arg(++n);
    const RawAnswer made = rawExchange(server.port(), request("POST /api/auth/register", shape, registrationBody(user)));
    EXPECT_EQ(made.status, 200) << made.raw.toStdString();
    EXPECT_EQ(login(shape, user, "auth-" + user.toUtf8()).status, 200);
  }
  EXPECT_EQ(server.connectionsSeen(), 4);
  // The program's own client library, through the realtime channel and the HTTP API.
  const Account alice = signUp(server, QStringLiteral("alice"));
  Channel channel(server, alice.token);
  EXPECT_EQ(server.authedChannelCount(), 1);
}

// Behind a proxy the person running the server names the hosts it is reached by and the
// pages that may call it: those are served, each exactly as named, and no other.
TEST_F(WebPages, NamedHostsAndOriginsAreServed) {
  QString error;
  WebAccess& access = server.area<WebAccess>();
  ASSERT_TRUE(access.allowHosts(QStringLiteral("chat.example.org, Chat.Example.org:8443"), error)) << error.toStdString();
  ASSERT_TRUE(access.allowOrigins(QStringLiteral("https://chat.example.org"), error)) << error.toStdString();
  struct Case {
    QByteArray host;
    QByteArray origin;
    int status;  // of the proof, and of the upgrade (101 for 200)
  };
  const std::vector<Case> cases{
      {"chat.example.org", {}, 200},
      {"CHAT.example.org:8443", {}, 200},
      {"chat.example.org", "https://chat.example.org", 200},
      {"chat.example.org", "HTTPS://Chat.Example.Org", 200},
      {own, "https://chat.example.org", 200},
      {"chat.example.org:9999", {}, 421},
      {"chat.example.org:" + QByteArray::number(server.port()), {}, 421},
      {"sub.chat.example.org", {}, 421},
      {"chat.example.org", "https://chat.example.org:8443", 403},
      {"chat.example.org", "http://chat.example.org", 403},
      {"chat.example.org", "null", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.toStdString() + " " + c.origin.toStdString());
    const RawAnswer proof = rawExchange(server.port(), request("GET /api/server-proof?nonce=n", {c.host, c.origin}));
    EXPECT_EQ(proof.status, c.status) << proof.raw.toStdString();
    EXPECT_EQ(rawExchange(server.port(), upgrade({c.host, c.origin})).status, c.status == 200 ? 101 : c.status);
  }
}

// A JSON route reads only a body that says it is JSON, so that no form or no-cors request is
// read even where the host and origin checks let a page through; routes of raw bytes keep
// their own types.
TEST_F(WebPages, JsonRoutesReadOnlyJson) {
  QString error;
  ASSERT_TRUE(server.area<WebAccess>().allowHosts(QString::fromLatin1(evil), error));
  ASSERT_TRUE(server.area<WebAccess>().allowOrigins(QStringLiteral("https://evil.example"), error));
  const Account sam = signUp(server, QStringLiteral("sam"));
  struct Case {
    QByteArray type;
    int status;
  };
  const std::vector<Case> cases{
      {"text/plain", 415},
      {"text/plain; charset=utf-8", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"application/jsonp", 415},
      {"text/json", 415},
      {{}, 415},  // a body of no type
      {"application/json", 200},
      {"Application/JSON; charset=UTF-8", 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.toStdString());
    const Shape shape{evil, "https://evil.example", c.type};
    const QString user = QStringLiteral("user%1").arg(++n);
    const RawAnswer made = rawExchange(server.port(), request("POST /api/auth/register", shape, registrationBody(user)));
    EXPECT_EQ(made.status, c.status) << made.raw.toStdString();
    if (c.status == 415) {
      EXPECT_EQ(made.body["code"], "unsupported_media_type");
      EXPECT_EQ(made.body["message"], "Тело запроса должно быть в формате JSON");
      for (int round = 0; round < 8; ++round) EXPECT_EQ(login(shape, QStringLiteral("sam"), "guess").status, 415);
      EXPECT_TRUE(nameFree(user));
    }
  }
  noWaitSpent(QStringLiteral("sam"));
  // Without a body there is nothing to read; an upload keeps its own type.
  const RawAnswer echo = rawExchange(server.port(), request("GET /api/echo", {own}));
  EXPECT_EQ(echo.status, 200) << echo.raw.toStdString();
  const QByteArray bearer = "Authorization: Bearer " + sam.token.toUtf8() + "\r\n";
  const RawAnswer upload = rawExchange(server.port(), request("POST /api/media", {own, {}, "application/octet-stream", bearer}, "file"));
  EXPECT_EQ(upload.status, 200) << upload.raw.toStdString();
}

// The lists the person running the server gives: each entry of its form, or a clear refusal.
TEST(WebAccessLists, EntriesAreOfTheirForm) {
  struct Case {
    const char* list;
    bool hosts;
    bool ok;
  };
  const std::vector<Case> cases{
      {"chat.example.org", true, true},
      {"chat.example.org:8443, 10.0.0.5,[fd00::1]:443", true, true},
      {" , ", true, true},
      {"chat.example.org/", true, false},
      {"user@chat.example.org", true, false},
      {"chat example", true, false},
      {"*", true, false},
      {"https://chat.example.org", true, false},
      {"https://chat.example.org, http://127.0.0.1:8080", false, true},
      {"null", false, false},
      {"https://chat.example.org/", false, false},
      {"chat.example.org", false, false},
      {"*", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    WebAccess access;
    QString error;
    const QString list = QString::fromLatin1(c.list);
    EXPECT_EQ(c.hosts ? access.allowHosts(list, error) : access.allowOrigins(list, error), c.ok);
    EXPECT_EQ(error.isEmpty(), c.ok) << error.toStdString();
  }
}

}  // namespace
}  // namespace pelk::testserver
