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
    ADD_FAILURE() << "no ApiError";
    return ApiError(-1, {}, {});
  }

  std::unique_ptr<Api> api;
};

TEST_F(ApiTest, BuildsPathQueryAndHeaders) {
  api->setToken(QStringLiteral("secret"));
  server.issueToken(1);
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
  for (const QString& id : {QStringLiteral("a/../b?x=1#f"), QStringLiteral("../x"), QStringLiteral("%2F 100%"),
                            QStringLiteral("...")}) {
    const J reply = runTask(api->get(QStringLiteral("/api/echo/") + Api::segment(id)));
    EXPECT_EQ(reply.obj("params").str("id"), id);
  }
  for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
    EXPECT_THROW(Api::segment(id), FormatError);
  }
}

TEST_F(ApiTest, EmptyReplyIsAnEmptyObject) {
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

  server.answerOn("GET", QStringLiteral("/api/me"), {401, "<html/>", "text/html", -1});
  EXPECT_EQ(errorOf(api->get(QStringLiteral("/api/me"))).message(), "Ошибка сервера (401)");
  EXPECT_EQ(events, 1);
}

TEST_F(ApiTest, RefusedConnectionIsANetworkError) {
  Api refused(refusedUrl(), std::nullopt);
  const ApiError e = errorOf(refused.get(QStringLiteral("/api/echo")));
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.code(), "network");
  EXPECT_TRUE(e.message().startsWith("Нет связи с сервером (")) << e.message().toStdString();
  EXPECT_TRUE(e.message().endsWith(")"));
}

TEST_F(ApiTest, SilentServerTimesOutAfter30s) {
  server.setStalled(true);
  auto out = testing::launch(api->get(QStringLiteral("/api/echo")));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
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
