/*
 * Runs Api against a loopback server and checks both ends: the replies and errors the caller gets,
 * and the requests the server recorded. The client starts without a token, so a test that needs
 * one sets it first. errorOf turns an expected failure into a value whose status, code and message
 * can be compared. Timers follow the fixture's virtual clock, so the timeout test advances it
 * instead of waiting 30 s.
 */
#include <gmock/gmock.h>

#include "net/api.h"
#include "net_fixture.h"

namespace pelk {
namespace {

using testing::runTask;
using testing::waitUntil;
using ::testing::ElementsAre;

class ApiTest : public testing::NetFixture {
 protected:
  void SetUp() override {
    // The server starts first, because the client is bound to its address on construction.
    NetFixture::SetUp();
    api = std::make_unique<Api>(server.baseUrl(), std::nullopt);
  }

  // Runs a request and gives its ApiError.
  template <typename T>
  ApiError errorOf(QCoro::Task<T> task) {
    try {
      runTask(std::move(task));
    } catch (const ApiError& e) {
      return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned; its status of -1 matches none of the expected ones.
    ADD_FAILURE() << "no ApiError";
    return ApiError(-1, {}, {});
  }

  std::unique_ptr<Api> api;
};

TEST_F(ApiTest, BuildsPathQueryAndHeaders) {
  api->setToken(QStringLiteral("secret"));
  server.issueToken(1);
  // The path lacks its leading slash and must still arrive as "/api/echo"; the "&" and "=" must
  // stay inside the value of q rather than start another parameter.
  const J reply = runTask(api->get(QStringLiteral("api/echo"), QueryMap{{"q", "a b&c=d"}}));
  EXPECT_EQ(reply.str("method"), "GET");
  EXPECT_EQ(reply.str("path"), "/api/echo");
  EXPECT_EQ(reply.obj("query").str("q"), "a b&c=d");
  EXPECT_EQ(reply.str("contentType"), "application/json; charset=utf-8");
  EXPECT_EQ(server.requests().last().header("authorization"), "Bearer secret");

  const J posted = runTask(api->post(QStringLiteral("/api/echo"), Json{{"x", 1}}));
  EXPECT_EQ(posted.obj("body").integer("x"), 1);
}

TEST_F(ApiTest, PathSegmentsCannotChangeThePath) {
  // Put into a path unescaped, the first three would alter it: slashes and ".." move it, "?" and
  // "#" end it, and "%2F" would be read as a slash. Three dots are an ordinary segment, unlike the
  // two refused below.
  for (const QString& id : {QStringLiteral("a/../b?x=1#f"), QStringLiteral("../x"), QStringLiteral("%2F 100%"),
                            QStringLiteral("...")}) {
    const J reply = runTask(api->get(QStringLiteral("/api/echo/") + Api::segment(id)));
    EXPECT_EQ(reply.obj("params").str("id"), id);
  }
  // Dots belong to the unreserved set, so escaping would leave "." and ".." as they are, and a URL
  // reads them as steps in the path.
  for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
    EXPECT_THROW(Api::segment(id), FormatError);
  }
}

TEST_F(ApiTest, EmptyReplyIsAnEmptyObject) {
  // A 204 carries no body to parse, yet the caller gets a J it can read like any other.
  server.answerOn("DELETE", QStringLiteral("/api/thing"), {204, {}, {}, -1});
  const J reply = runTask(api->del(QStringLiteral("/api/thing")));
  EXPECT_TRUE(reply.map().empty());
}

TEST_F(ApiTest, ErrorMapping) {
  struct Case {
    int status;
    QByteArray body;
    qint64 wantStatus;
    QString wantCode;
    QString wantMessage;
  };
  // A 200 whose body is not a JSON object gives status 0, since the HTTP status does not describe
  // that failure. Error statuses are kept; code and message come from the body when it is a JSON
  // object with them, as for 409, and are otherwise generic with the number in the text, as for
  // 502 with "[]".
  const Case cases[] = {
      {200, "[1,2]", 0, "bad_response", "Сервер прислал непонятный ответ"},
      {200, "\xff\xfe{}", 0, "bad_response", "Сервер прислал непонятный ответ"},
      {500, "<html>oops</html>", 500, "server_error", "Ошибка сервера (500)"},
      {502, "[]", 502, "server_error", "Ошибка сервера (502)"},
      {409, R"({"code":"conflict","message":"Занято","details":{"v":3}})", 409, "conflict", "Занято"},
      {400, R"({"code":"bad_password","message":"Неверный пароль"})", 400, "bad_password", "Неверный пароль"},
  };
  for (const Case& c : cases) {
    server.answerOn("GET", QStringLiteral("/api/x"), {c.status, c.body, "application/json", -1});
    const ApiError e = errorOf(api->get(QStringLiteral("/api/x")));
    EXPECT_EQ(e.status(), c.wantStatus) << c.body.constData();
    EXPECT_EQ(e.code(), c.wantCode) << c.body.constData();
    EXPECT_EQ(e.message(), c.wantMessage) << c.body.constData();
  }
}

TEST_F(ApiTest, UnauthorizedEventOnlyForJson401WithToken) {
  int events = 0;
  QObject::connect(api.get(), &Api::unauthorized, [&] { ++events; });
  const QByteArray json = R"({"code":"unauthorized","message":"Сессия истекла"})";
  server.answerOn("GET", QStringLiteral("/api/me"), {401, json, "application/json", -1});

  EXPECT_EQ(errorOf(api->get(QStringLiteral("/api/me"))).code(), "unauthorized");
  EXPECT_EQ(events, 0);  // no token

  api->setToken(QStringLiteral("t"));
  const ApiError e = errorOf(api->get(QStringLiteral("/api/me")));
  EXPECT_EQ(e.status(), 401);
  EXPECT_EQ(e.message(), "Сессия истекла");
  EXPECT_EQ(events, 1);

  // With an HTML body the same status still fails the request, but the signal is not raised: the
  // count stays at 1.
  server.answerOn("GET", QStringLiteral("/api/me"), {401, "<html/>", "text/html", -1});
  EXPECT_EQ(errorOf(api->get(QStringLiteral("/api/me"))).message(), "Ошибка сервера (401)");
  EXPECT_EQ(events, 1);
}

// The token goes only where it was meant: a redirect to another origin is not followed.
TEST_F(ApiTest, RedirectsToAnotherOriginAreRefusedAndSeeNoToken) {
  testserver::TestServer other;
  ASSERT_TRUE(other.start());
  // The {to} part picks the target. The second server listens on a port of its own, which is
  // enough to make it another origin.
  server.route("GET", QStringLiteral("/api/hop/{to}"), [&](const testserver::Request&, const testserver::Params& p,
                                                          testserver::Reply& reply) {
    const QUrl base = p.value("to") == "other" ? other.baseUrl() : server.baseUrl();
    reply.raw(302, {{"location", base.toEncoded() + "/api/echo"}}, {});
  });
  api->setToken(QStringLiteral("secret"));
  server.issueToken(1);

  const ApiError e = errorOf(api->get(QStringLiteral("/api/hop/other")));
  EXPECT_EQ(e.code(), "network");
  // The error alone would not prove that the token stayed home; an empty request list does.
  EXPECT_TRUE(other.requests().isEmpty());

  // A hop within the same server is followed, with the token.
  const J reply = runTask(api->get(QStringLiteral("/api/hop/self")));
  EXPECT_EQ(reply.str("path"), "/api/echo");
  EXPECT_EQ(server.requests().last().header("authorization"), "Bearer secret");
  EXPECT_TRUE(other.requests().isEmpty());
}

// Plain http to another computer is refused before any request, with a text for the user.
TEST_F(ApiTest, PlainHttpToAnotherComputerIsRefusedBeforeAnyRequest) {
  Api remote(QUrl(QStringLiteral("http://pelk.example")), std::nullopt);
  remote.setToken(QStringLiteral("secret"));
  const ApiError e = errorOf(remote.post(QStringLiteral("/api/auth/login"), Json{{"authKey", "k"}}));
  EXPECT_EQ(e.status(), 0);
  // This code sets the refusal apart from a failed connection, which also has status 0 but the
  // code "network".
  EXPECT_EQ(e.code(), "insecure_server");
  EXPECT_EQ(e.message(), QStringLiteral("Без шифрования (http://) можно подключиться только к серверу на этом "
                                        "компьютере. Укажите адрес, начинающийся с https://"));
}

// A JSON answer past 16 MiB is refused, whether its length is announced or not.
TEST_F(ApiTest, OversizedAnswerIsRefused) {
  // The JSON around the value takes 8 bytes, so this body is 16777224 bytes, 8 over the limit of
  // 16777216. The one below has 16 fewer letters and ends 8 under it.
  const QByteArray big = "{\"a\":\"" + QByteArray(16 << 20, 'x') + "\"}";
  server.answerOn("GET", QStringLiteral("/api/big"), {200, big, "application/json", -1});
  const ApiError e = errorOf(api->get(QStringLiteral("/api/big")));
  EXPECT_EQ(e.code(), "too_large");
  EXPECT_EQ(e.message(), QStringLiteral("Сервер прислал слишком большой ответ"));
  const QByteArray fits = "{\"a\":\"" + QByteArray((16 << 20) - 16, 'x') + "\"}";
  server.answerOn("GET", QStringLiteral("/api/big"), {200, fits, "application/json", -1});
  EXPECT_EQ(runTask(api->get(QStringLiteral("/api/big"))).str("a").size(), (16 << 20) - 16);
}

TEST_F(ApiTest, RefusedConnectionIsANetworkError) {
  Api refused(refusedUrl(), std::nullopt);
  const ApiError e = errorOf(refused.get(QStringLiteral("/api/echo")));
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.code(), "network");
  // The text in parentheses is left open; only what surrounds it is compared.
  EXPECT_TRUE(e.message().startsWith("Нет связи с сервером (")) << e.message().toStdString();
  EXPECT_TRUE(e.message().endsWith(")"));
}

TEST_F(ApiTest, SilentServerTimesOutAfter30s) {
  server.setStalled(true);
  // Launched rather than run to its end, because the test has to move the clock while the request
  // is pending.
  auto out = testing::launch(api->get(QStringLiteral("/api/echo")));
  // The server holds the request, and the client has seen it go out: its connect limit (15 s)
  // is off the clock, which the network thread tells the client only through queued signals.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1 && clock.nextDue() >= clock.nowMs() + 30'000; }));
  // One millisecond short of the limit; the spin gives a premature timeout the chance to show
  // before the check.
  clock.advance(29'999);
  testing::spin(20);
  EXPECT_FALSE(out->done);
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  const auto error = out->errorAs<ApiError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "network");
  EXPECT_EQ(error->message(), "Сервер не отвечает");
}

}  // namespace
}  // namespace pelk
