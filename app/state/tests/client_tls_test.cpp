// A whole sign-in and the realtime channel over https and wss, against the test server
// listening with a certificate from the test's own CA.
#include <QSslCertificate>
#include <QSslKey>

#include "client_fixture.h"
#include "test_ca.h"

namespace pelk::testing {
namespace {

class ClientTlsTest : public ClientFixture {
 public:
  void SetUp() override {
    ClientFixture::SetUp();
    const IssuedCertificate issued = ca.issue(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(tls.startTls(QSslCertificate(issued.certPem), QSslKey(issued.keyPem, QSsl::Ec)));
    seedUser(tls, QStringLiteral("vera"), QStringLiteral("pw"));
  }
  // Requests the TLS server saw of this path.
  int seen(const QString& path) const {
    const auto& all = tls.requests();
    return int(std::count_if(all.begin(), all.end(), [&](const testserver::Request& r) { return r.path() == path; }));
  }

  TestCa ca;
  testserver::TestServer tls;
};

TEST_F(ClientTlsTest, SignsInAndKeepsItsChannelTrustingTheCaAsTheDevelopmentCa) {
  Profile p(dir.filePath(QStringLiteral("tls.json")), ca.rootPem());
  signIn(p, QStringLiteral("vera"), QStringLiteral("pw"), tls.baseUrl().toString());
  ASSERT_TRUE(waitUntil([&] { return p->connection() == RealtimeState::online; }));
  EXPECT_EQ(p->me()->user.username, QStringLiteral("vera"));
  EXPECT_EQ(tls.authedChannelCount(), 1);
  EXPECT_EQ(seen(QStringLiteral("/api/auth/login")), 1);
  p.client.reset();
}

// No request of the sign-in reaches a server the client cannot trust: no password-derived
// key is ever sent.
TEST_F(ClientTlsTest, WithoutTheCaOrForAnotherHostTheSignInFailsBeforeAnyRequest) {
  const IssuedCertificate other = ca.issue(QStringLiteral("other.example"));
  testserver::TestServer misnamed;
  ASSERT_TRUE(misnamed.startTls(QSslCertificate(other.certPem), QSslKey(other.keyPem, QSsl::Ec)));
  struct Case {
    const char* name;
    testserver::TestServer* server;
    DevCa devCa;
  };
  const Case cases[] = {{"unknown CA", &tls, std::nullopt}, {"another host", &misnamed, DevCa(ca.rootPem())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p(dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".json")), c.devCa);
    try {
      runTask(p->login(c.server->baseUrl().toString(), QStringLiteral("vera"), QStringLiteral("pw")));
      ADD_FAILURE() << "signed in";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code(), "network");
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("Нет связи с сервером ("))) << e.message().toStdString();
    }
    EXPECT_TRUE(c.server->requests().isEmpty());
    EXPECT_NE(p->status(), AuthStatus::loggedIn);
    p.client.reset();
  }
}

}  // namespace
}  // namespace pelk::testing
