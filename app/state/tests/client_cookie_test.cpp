// The device cookie a server gives a sign-in is kept for its account across signing out and
// restarts, and sent with that account's next sign-in, never with another's.
#include "client_fixture.h"
#include "log.h"

namespace pelk::testing {
namespace {

using testserver::Accounts;

class DeviceCookieTest : public ClientFixture {
 protected:
  // The cookie each sign-in request carried, in order; empty for none.
  std::vector<QString> sentCookies() const {
    std::vector<QString> out;
    for (const auto& r : server.requests()) {
      if (r.method != "POST" || r.path() != QStringLiteral("/api/auth/login")) continue;
      const auto body = r.json();
      out.push_back(body && body->contains("deviceCookie") ? qs((*body)["deviceCookie"].get<std::string>()) : QString());
    }
    return out;
  }
  std::optional<QString> kept(Profile& p, const QString& name) { return runTask(p->deviceCookies().find(address(), name)); }
  const Accounts::User& user(const QString& name) { return *accounts().byName(name); }
};

TEST_F(DeviceCookieTest, KeptAcrossSigningOutAndSentOnlyForItsAccount) {
  seedUser(QStringLiteral("bob"), QStringLiteral("pw-b"));
  Profile& p = profile();
  runTask(p->registerAccount(address(), QStringLiteral("alice"), QStringLiteral("Алиса"), QStringLiteral("pw-a")));
  ASSERT_TRUE(waitUntil([&] { return p->e2e().ready(); }));
  const auto fromRegistration = kept(p, QStringLiteral("alice"));
  ASSERT_TRUE(fromRegistration.has_value());
  EXPECT_TRUE(Accounts::knowsCookie(user(QStringLiteral("alice")), *fromRegistration));

  // Signed out and started again: the account is gone from the book, its cookie stays.
  runTask(p->logout());
  EXPECT_TRUE(runTask(p->accounts().list()).isEmpty());
  p.restart();
  runTask(p->restore());
  ASSERT_EQ(p->status(), AuthStatus::loggedOut);
  EXPECT_EQ(kept(p, QStringLiteral("alice")), fromRegistration);

  // Bob's sign-in on this device has no cookie to send; alice's, typed otherwise, sends hers
  // and keeps the one that sign-in was given.
  signIn(p, QStringLiteral("bob"), QStringLiteral("pw-b"));
  const auto bobs = kept(p, QStringLiteral("bob"));
  ASSERT_TRUE(bobs.has_value());
  runTask(p->logout());
  signIn(p, QStringLiteral(" @Alice "), QStringLiteral("pw-a"));
  ASSERT_EQ(sentCookies(), (std::vector<QString>{QString(), *fromRegistration}));
  const auto fromSignIn = kept(p, QStringLiteral("alice"));
  ASSERT_TRUE(fromSignIn.has_value());
  EXPECT_NE(*fromSignIn, *fromRegistration);
  EXPECT_TRUE(Accounts::knowsCookie(user(QStringLiteral("alice")), *fromSignIn));
  EXPECT_EQ(kept(p, QStringLiteral("bob")), bobs);
  runTask(p->logout());
  signIn(p, QStringLiteral("bob"), QStringLiteral("pw-b"));
  EXPECT_EQ(sentCookies().back(), *bobs);

  // Another installation keeps none of them; the same name on another server is another account.
  Profile& other = profile();
  EXPECT_FALSE(kept(other, QStringLiteral("alice")).has_value());
  EXPECT_FALSE(runTask(p->deviceCookies().find(QStringLiteral("https://elsewhere.example"), QStringLiteral("alice"))));
}

// A server that gives no cookie changes nothing: no cookie is kept or sent, and signing in,
// out and in again works as before.
TEST_F(DeviceCookieTest, AServerWithoutCookiesChangesNothing) {
  accounts().issuesCookies = false;
  seedUser(QStringLiteral("carol"), QStringLiteral("pw"));
  Profile& p = profile();
  signIn(p, QStringLiteral("carol"), QStringLiteral("pw"));
  runTask(p->logout());
  signIn(p, QStringLiteral("carol"), QStringLiteral("pw"));
  EXPECT_EQ(p->status(), AuthStatus::loggedIn);
  EXPECT_EQ(sentCookies(), (std::vector<QString>{QString(), QString()}));
  EXPECT_FALSE(p.secure->values().contains(QString::fromLatin1(DeviceCookies::key)));
  EXPECT_FALSE(kept(p, QStringLiteral("carol")).has_value());
}

// Without a working secure storage the cookie serves for the rest of the run, and the log
// says the storage is down without ever holding the cookie.
TEST_F(DeviceCookieTest, AFailingStorageKeepsItForTheRunAndLogsNoCookie) {
  QStringList log;
  setLogSink([&log](const QString& line) { log << line; });
  seedUser(QStringLiteral("dora"), QStringLiteral("pw"));
  Profile& p = profile();
  p.secure->setFailing(true);
  signIn(p, QStringLiteral("dora"), QStringLiteral("pw"));
  const auto cookie = kept(p, QStringLiteral("dora"));
  ASSERT_TRUE(cookie.has_value());
  runTask(p->logout());
  signIn(p, QStringLiteral("dora"), QStringLiteral("pw"));
  EXPECT_EQ(sentCookies().back(), *cookie);
  setLogSink({});
  EXPECT_TRUE(log.filter(QStringLiteral("Защищённое хранилище недоступно: ")).size() > 0);
  for (const QString& line : log) EXPECT_FALSE(line.contains(*cookie)) << line.toStdString();
}

}  // namespace
}  // namespace pelk::testing
