// HTTPS and WSS against the test server listening with a certificate from the test's own CA,
// which the client trusts as its development CA.
#include <QSslCertificate>
#include <QSslKey>
#include <gmock/gmock.h>

#include "net/api.h"
#include "net/realtime.h"
#include "net_fixture.h"
#include "server_media.h"
#include "test_ca.h"

namespace pelk {
namespace {

using testing::runTask;
using testing::waitUntil;

class TlsTest : public ::testing::Test {
 protected:
  // A test server listening with a certificate for host from the test's CA.
  std::unique_ptr<testserver::TestServer> listening(const QString& host) {
    const testing::IssuedCertificate issued = ca.issue(host);
    auto server = std::make_unique<testserver::TestServer>();
    EXPECT_TRUE(server->startTls(QSslCertificate(issued.certPem), QSslKey(issued.keyPem, QSsl::Ec)));
    return server;
  }

  FakeClock clock;
  ScopedClock scoped{clock};
  testing::TestCa ca;
};

TEST_F(TlsTest, ApiAndRealtimeWorkTrustingTheTestCaAsTheDevelopmentCa) {
  auto owned = listening(QStringLiteral("127.0.0.1"));
  testserver::TestServer& server = *owned;
  ASSERT_EQ(server.baseUrl().scheme(), "https");
  Api api(server.baseUrl(), ca.rootPem());
  const QString token = server.issueToken(5);
  api.setToken(token);
  const J echo = runTask(api.post(QStringLiteral("/api/echo"), Json{{"x", 1}}));
  EXPECT_EQ(echo.obj("body").integer("x"), 1);
  EXPECT_EQ(server.requests().last().header("authorization"), "Bearer " + token.toUtf8());

  EXPECT_EQ(api.wsUri().scheme(), "wss");
  Realtime realtime(token, ca.rootPem(), api.wsUri());
  std::vector<std::string> frames;
  QObject::connect(&realtime, &Realtime::frame, [&](const J& f) { frames.push_back(f.map().value("t", "")); });
  realtime.start();
  ASSERT_TRUE(waitUntil([&] { return realtime.state() == RealtimeState::online; }, 10000));
  server.sendFrame(Json{{"t", "typing"}, {"chat", 1}});
  EXPECT_TRUE(waitUntil([&] { return std::count(frames.begin(), frames.end(), "typing") == 1; }, 10000));
  EXPECT_EQ(server.authedChannelCount(), 1);
}

// A media file larger than what the server gives a connection ahead comes whole over TLS,
// and so does a range of it.
TEST_F(TlsTest, AMediaFileAndARangeOfItComeWhole) {
  auto owned = listening(QStringLiteral("127.0.0.1"));
  testserver::TestServer& server = *owned;
  QByteArray file(3 * 1024 * 1024 + 5, Qt::Uninitialized);
  for (qsizetype i = 0; i < file.size(); ++i) file[i] = char((i * 13 + i / 509) & 0xff);
  const QString path = QStringLiteral("/api/media/") + server.area<testserver::MediaArea>().put(file);
  Api api(server.baseUrl(), ca.rootPem());
  api.setToken(server.issueToken(5));
  EXPECT_TRUE(runTask(api.download(path)) == file);
  EXPECT_TRUE(runTask(api.downloadRange(path, 1000, file.size() - 2)) == file.mid(1000, file.size() - 1001));
}

// Without the CA, or with a certificate for another host, nothing reaches the server.
TEST_F(TlsTest, AnUntrustedOrMisnamedCertificateFailsBeforeAnyRequest) {
  struct Case {
    const char* name;
    const char* host;
    bool trustCa;
  };
  const Case cases[] = {{"unknown CA", "127.0.0.1", false}, {"another host", "other.example", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = listening(QString::fromLatin1(c.host));
    testserver::TestServer& server = *owned;
    Api api(server.baseUrl(), c.trustCa ? DevCa(ca.rootPem()) : std::nullopt);
    api.setToken(QStringLiteral("secret"));
    try {
      runTask(api.post(QStringLiteral("/api/echo"), Json{{"password", "x"}}));
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code(), "network");
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("Нет связи с сервером ("))) << e.message().toStdString();
    }
    EXPECT_TRUE(server.requests().isEmpty());
  }
}

}  // namespace
}  // namespace pelk
