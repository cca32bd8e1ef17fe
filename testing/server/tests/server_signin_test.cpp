// Guesses at an account's key from any local address share one wait, while a device that
// signed in before (it shows the device cookie it was given) keeps signing in; and the
// copies all accounts announce stay within the server's bound.
#include <QHostAddress>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "clock.h"
#include "server_accounts.h"
#include "server_client.h"
#include "server_limits.h"
#include "server_transfers.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;

// 127.0.0.n
QHostAddress loopback(int n) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(n)); }

class Cookies : public ::testing::Test {
 protected:
  void SetUp() override {
    server.area<Limits>() = Limits::forService();
    ASSERT_TRUE(server.start());
  }
  // A sign-in try from the address, with a device cookie unless it is empty.
  Answer login(const QHostAddress& from, const QString& name, const QByteArray& key, const QString& cookie = {}) {
    Json body{{"username", ss(name)}, {"authKey", b64(key)}, {"device", Json::object()}};
    if (!cookie.isEmpty()) body["deviceCookie"] = ss(cookie);
    return callFrom(server, from, "POST", QStringLiteral("/api/auth/login"), body);
  }
  // The cookie of a registration or sign-in answer.
  static QString cookieOf(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.raw.toStdString();
    EXPECT_TRUE(a.body.contains("deviceCookie")) << a.raw.toStdString();
    return a.body.contains("deviceCookie") ? qs(a.body["deviceCookie"].get<std::string>()) : QString();
  }
  QString signUpFrom(const QHostAddress& from, const QString& name) {
    return cookieOf(callFrom(server, from, "POST", QStringLiteral("/api/auth/register"), registration(name)));
  }
  // Wrong keys from a new loopback address each, until the account's wait for untrusted
  // tries runs: every try is answered 403 or 429, and 429 from the seventh on.
  void guessFromEverywhere(const QString& name, int tries, int firstAddress = 2) {
    for (int n = 0; n < tries; ++n) {
      const int status = login(loopback(firstAddress + n), name, "guess").status;
      ASSERT_EQ(status, n < 6 ? 403 : 429) << "try " << n;
    }
  }
  FakeClock clock;
  ScopedClock scoped{clock};
  TestServer server;
};

// Every loopback address is one client to the wait, in each of its spellings.
TEST(ServerAddresses, LoopbackIsOneAddress) {
  for (const char* a : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "::ffff:127.0.0.3"})
    EXPECT_FALSE(realAddress(QString::fromLatin1(a))) << a;
  for (const char* a : {"10.0.0.1", "::ffff:10.0.0.1", "2001:db8::1"}) EXPECT_TRUE(realAddress(QString::fromLatin1(a))) << a;
}

// A stranger moving to a new loopback address for every guess is under the account's wait
// all the same: 30 guesses, all but the first six answered 429, none of them looked at.
// The owner's right key with the cookie of an earlier sign-in signs in at once, from any
// address; without it, or with a cookie that is not this account's, it waits too.
TEST_F(Cookies, GuessesFromEveryLoopbackAddressWaitWhileTheOwnerSignsIn) {
  const QString samCookie = signUpFrom(loopback(1), QStringLiteral("sam"));
  const QString bobCookie = signUpFrom(loopback(1), QStringLiteral("bobby"));
  EXPECT_NE(samCookie, bobCookie);
  ASSERT_NO_FATAL_FAILURE(guessFromEverywhere(QStringLiteral("sam"), 30));
  const Answer waiting = login(loopback(40), QStringLiteral("sam"), "auth-sam");
  EXPECT_EQ(waiting.status, 429) << waiting.raw.toStdString();
  EXPECT_EQ(waiting.body["details"]["retryAfterMs"], 1000);

  struct Case {
    const char* name;
    QString cookie;
  };
  const Case untrusted[] = {
      {"a cookie of another account", bobCookie},
      {"a made-up cookie", QString(64, QLatin1Char('0'))},
      {"the cookie's digest", QString::fromLatin1(Accounts::digest(samCookie.toUtf8()).toHex())},
      {"an overlong text", samCookie + QString(200, QLatin1Char('0'))},
  };
  for (const Case& c : untrusted) EXPECT_EQ(login(loopback(41), QStringLiteral("sam"), "auth-sam", c.cookie).status, 429) << c.name;

  const Answer owner = login(loopback(42), QStringLiteral("sam"), "auth-sam", samCookie);
  ASSERT_EQ(owner.status, 200) << owner.raw.toStdString();
  EXPECT_TRUE(owner.body.contains("token"));
  // That sign-in has a cookie of its own, and the first one still serves.
  const QString second = cookieOf(owner);
  EXPECT_NE(second, samCookie);
  EXPECT_EQ(login(loopback(43), QStringLiteral("sam"), "auth-sam", second).status, 200);
  EXPECT_EQ(login(loopback(43), QStringLiteral("sam"), "auth-sam", samCookie).status, 200);
  // Another account is not slowed by sam's guesser.
  EXPECT_EQ(login(loopback(44), QStringLiteral("bobby"), "auth-bobby").status, 200);
  // The wait of untrusted tries ran on meanwhile; once it is over they are looked at again.
  clock.advance(1000);
  EXPECT_EQ(login(loopback(45), QStringLiteral("sam"), "auth-sam").status, 200);
}

// A cookie's wrong keys make that cookie wait, and only it: a stolen cookie is slowed like
// any guesser, the tries of untrusted devices and of the account's other cookies go on.
TEST_F(Cookies, ACookieHasAWaitOfItsOwn) {
  const QString stolen = signUpFrom(loopback(1), QStringLiteral("sam"));
  const QString phone = cookieOf(login(loopback(1), QStringLiteral("sam"), "auth-sam"));
  for (int n = 0; n < 6; ++n) ASSERT_EQ(login(loopback(2 + n), QStringLiteral("sam"), "guess", stolen).status, 403) << n;
  for (int n = 0; n < 10; ++n) ASSERT_EQ(login(loopback(10 + n), QStringLiteral("sam"), "guess", stolen).status, 429) << n;
  const Answer waiting = login(loopback(30), QStringLiteral("sam"), "auth-sam", stolen);
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.body["details"]["retryAfterMs"], 1000);
  EXPECT_EQ(login(loopback(31), QStringLiteral("sam"), "auth-sam", phone).status, 200);
  EXPECT_EQ(login(loopback(32), QStringLiteral("sam"), "auth-sam").status, 200);
  clock.advance(1000);
  EXPECT_EQ(login(loopback(33), QStringLiteral("sam"), "auth-sam", stolen).status, 200);
}

// An account keeps the cookies of its newest sign-ins: past them the oldest is a stranger's.
TEST_F(Cookies, OnlyTheNewestCookiesServe) {
  const QString oldest = signUpFrom(loopback(1), QStringLiteral("sam"));
  QString newest;
  for (size_t n = 0; n < Accounts::kDeviceCookies; ++n) newest = cookieOf(login(loopback(1), QStringLiteral("sam"), "auth-sam"));
  EXPECT_EQ(server.area<Accounts>().byName(QStringLiteral("sam"))->deviceCookies.size(), Accounts::kDeviceCookies);
  ASSERT_NO_FATAL_FAILURE(guessFromEverywhere(QStringLiteral("sam"), 7));
  EXPECT_EQ(login(loopback(20), QStringLiteral("sam"), "auth-sam", oldest).status, 429);
  EXPECT_EQ(login(loopback(20), QStringLiteral("sam"), "auth-sam", newest).status, 200);
}

// Cookies are kept with the server's data: after a restart the owner's cookie still signs
// in past a stranger's wait. A code sign-in is given a cookie too, once confirmed.
TEST(ServerCookies, KeptAcrossARestartAndGivenAtTheCodeStep) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString data = home.filePath(QStringLiteral("data"));
  QString cookie;
  {
    TestServer server;
    QString error;
    ASSERT_TRUE(server.openData(data, error)) << error.toStdString();
    ASSERT_TRUE(server.start());
    const Answer made = call(server, "POST", QStringLiteral("/api/auth/register"), {}, registration(QStringLiteral("sam")));
    ASSERT_EQ(made.status, 200);
    cookie = qs(made.body["deviceCookie"].get<std::string>());
  }
  FakeClock clock;
  ScopedClock scoped{clock};
  TestServer server;
  server.area<Limits>() = Limits::forService();
  QString error;
  ASSERT_TRUE(server.openData(data, error)) << error.toStdString();
  ASSERT_TRUE(server.start());
  const auto login = [&](const QHostAddress& from, const QByteArray& key, const QString& withCookie) {
    Json body{{"username", "sam"}, {"authKey", b64(key)}, {"device", Json::object()}};
    if (!withCookie.isEmpty()) body["deviceCookie"] = ss(withCookie);
    return callFrom(server, from, "POST", QStringLiteral("/api/auth/login"), body);
  };
  for (int n = 0; n < 8; ++n) login(loopback(2 + n), "guess", {});
  EXPECT_EQ(login(loopback(20), "auth-sam", {}).status, 429);
  EXPECT_EQ(login(loopback(20), "auth-sam", cookie).status, 200);

  server.area<Accounts>().byName(QStringLiteral("sam"))->email = QStringLiteral("sam@example.org");
  server.area<Accounts>().byName(QStringLiteral("sam"))->loginCodes = true;
  const Answer step = login(loopback(21), "auth-sam", cookie);
  ASSERT_EQ(step.status, 200);
  EXPECT_FALSE(step.body.contains("deviceCookie"));
  const Answer confirmed = call(server, "POST", QStringLiteral("/api/auth/login/confirm"), {},
                                Json{{"challengeId", step.body["challengeId"]}, {"code", ss(server.area<Accounts>().lastCode)}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.raw.toStdString();
  EXPECT_TRUE(confirmed.body["deviceCookie"].is_string());
}

}  // namespace
}  // namespace pelk::testserver
