// The accounts page on Alice's device: saved accounts switch, are removed with their server
// session closed, and a remembered server without an account opens the sign-in.
#include <gtest/gtest.h>

#include <QApplication>

#include "config/config.h"
#include "json.h"
#include "net/api.h"
#include "settings/accounts_section.h"
#include "widgets/settings_rows.h"
#include "settings_fixture.h"
#include "state/client.h"
#include "widgets/overlays.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

class AccountsPage : public test::SettingsFixture {
 protected:
  PelkClient& client() { return *a->client; }
  QString server() { return AppConfig::normalizeServer(url()); }
  SettingsRow* accountRow(const QString& username) {
    return child<SettingsRow>(QStringLiteral("accounts.account:") + username + QLatin1Char('@') + server());
  }
  std::optional<SavedSession> saved(const QString& username) {
    for (const SavedSession& s : runTask(client().accounts().list()))
      if (s.username == username) return s;
    return std::nullopt;
  }
  // The server's answer to the token: true while its session lives.
  bool sessionLives(const QString& token) {
    Api api(QUrl(url()), client().devCa());
    api.setToken(token);
    try {
      runTask(api.get(QStringLiteral("/api/me")));
      return true;
    } catch (const ApiError&) {
      return false;
    }
  }
};

TEST_F(AccountsPage, SwitchesToAnotherAccountAndRemovesOneWithItsServerSession) {
  // Carol signs in on Alice's device beside her; Carol is current.
  runTask(client().addAccount());
  runTask(client().registerAccount(url(), QStringLiteral("carol"), QStringLiteral("  "), kPassword));
  ASSERT_TRUE(waitUntil([&] { return client().me() && client().me()->user.username == QStringLiteral("carol"); }));
  open(SettingsSection::accounts);
  ASSERT_TRUE(waitUntil([&] { return accountRow(QStringLiteral("alice")) && accountRow(QStringLiteral("carol")); }));

  // Carol without a display name is listed by username over the bare server address; her
  // row has no remove button and tapping it does nothing.
  SettingsRow* carol = accountRow(QStringLiteral("carol"));
  EXPECT_EQ(carol->text(), QStringLiteral("carol"));
  EXPECT_EQ(carol->subtitle(), server());
  EXPECT_EQ(carol->findChild<QWidget*>(QStringLiteral("accounts.remove")), nullptr);
  SettingsRow* alice = accountRow(QStringLiteral("alice"));
  EXPECT_EQ(alice->text(), QStringLiteral("alice"));
  EXPECT_TRUE(alice->findChild<QWidget*>(QStringLiteral("accounts.remove")));
  click(carol);
  EXPECT_FALSE(child<AccountsSection>(QStringLiteral("settings.accountsSection"))->busy());
  EXPECT_TRUE(child(QStringLiteral("accounts.logout"))->isVisible());
  EXPECT_TRUE(child(QStringLiteral("accounts.server:") + server()));
  shots(QStringLiteral("accounts"), QStringLiteral("two"));

  // Tapping Alice switches to her; while it runs no row takes taps.
  click(accountRow(QStringLiteral("alice")));
  EXPECT_TRUE(child<AccountsSection>(QStringLiteral("settings.accountsSection"))->busy());
  for (QWidget* row : named(QStringLiteral("accounts."))) EXPECT_FALSE(row->isEnabled()) << row->objectName().toStdString();
  ASSERT_TRUE(waitUntil([&] { return client().me() && client().me()->user.username == QStringLiteral("alice"); }));
  ASSERT_TRUE(waitUntil([&] {
    SettingsRow* row = accountRow(QStringLiteral("alice"));
    return row && row->text() == QStringLiteral("alice display") && row->isEnabled();
  }));
  EXPECT_EQ(accountRow(QStringLiteral("alice"))->subtitle(), QStringLiteral("@alice · ") + server());

  // Removing Carol closes her session on the server and drops her from the list.
  const std::optional<SavedSession> carolSaved = saved(QStringLiteral("carol"));
  ASSERT_TRUE(carolSaved);
  ASSERT_TRUE(sessionLives(carolSaved->token));
  click(accountRow(QStringLiteral("carol"))->findChild<QWidget*>(QStringLiteral("accounts.remove")));
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return !accountRow(QStringLiteral("carol")); }));
  EXPECT_FALSE(saved(QStringLiteral("carol")));
  EXPECT_FALSE(sessionLives(carolSaved->token));
  EXPECT_TRUE(bars().isEmpty());
  shots(QStringLiteral("accounts"), QStringLiteral("one"));
}

TEST_F(AccountsPage, AnAccountOnAnUnreachableServerIsRemovedWithANote) {
  // A port nothing listens on: the server of the saved account is gone.
  const QString gone = QStringLiteral("http://127.0.0.1:9");
  runTask(client().accounts().upsert(SavedSession{gone, QStringLiteral("tok"), 77, QStringLiteral("ghost"), {}}));
  open(SettingsSection::accounts);
  SettingsRow* ghost = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (ghost = child<SettingsRow>(QStringLiteral("accounts.account:ghost@") + gone)); }));
  // Dismissing the question keeps the account.
  click(ghost->findChild<QWidget*>(QStringLiteral("accounts.remove")));
  answer(false);
  QApplication::processEvents();
  EXPECT_TRUE(saved(QStringLiteral("ghost")));
  click(ghost->findChild<QWidget*>(QStringLiteral("accounts.remove")));
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return !child(QStringLiteral("accounts.account:ghost@") + gone); }));
  EXPECT_FALSE(saved(QStringLiteral("ghost")));
  EXPECT_TRUE(bars().contains(QStringLiteral("Аккаунт убран с устройства. Сессия на сервере может дожить до срока.")));
  EXPECT_EQ(client().ownId(), a->id());
}

TEST_F(AccountsPage, ARememberedServerWithoutAnAccountOpensTheSignIn) {
  const QString other = QStringLiteral("https://other.example");
  runTask(client().accounts().rememberServer(other));
  open(SettingsSection::accounts);
  QWidget* row = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (row = child(QStringLiteral("accounts.server:") + other)); }));
  click(row);
  ASSERT_TRUE(waitUntil([&] { return client().status() == AuthStatus::loggedOut; }));
  EXPECT_EQ(AppConfig::normalizeServer(client().server()), other);
  // Alice stays saved for a later switch.
  EXPECT_TRUE(saved(QStringLiteral("alice")));
}

TEST_F(AccountsPage, ARememberedServerSwitchesToItsAccountOfTheSameName) {
  // Two accounts on a second server address of the same test server; one has Alice's name.
  const QString alias = QStringLiteral("http://localhost:") + QString::number(QUrl(url()).port());
  const std::optional<SavedSession> mine = saved(QStringLiteral("alice"));
  ASSERT_TRUE(mine);
  runTask(client().accounts().upsert(SavedSession{alias, QStringLiteral("x"), 500, QStringLiteral("zed"), {}}));
  runTask(client().accounts().upsert(SavedSession{alias, mine->token, mine->userId, QStringLiteral("alice"), mine->vaultKey}));
  runTask(client().accounts().rememberServer(alias));
  open(SettingsSection::accounts);
  QWidget* row = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (row = child(QStringLiteral("accounts.server:") + AppConfig::normalizeServer(alias))); }));
  click(row);
  ASSERT_TRUE(waitUntil([&] { return AppConfig::normalizeServer(client().server()) == AppConfig::normalizeServer(alias); }));
  ASSERT_TRUE(waitUntil([&] { return client().me() && client().me()->user.username == QStringLiteral("alice"); }));
  EXPECT_EQ(client().ownId(), mine->userId);
}

TEST_F(AccountsPage, LogOutClosesTheSessionAfterTheQuestion) {
  open(SettingsSection::accounts);
  QWidget* out = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (out = child(QStringLiteral("accounts.logout"))) && out->isVisible(); }));
  const QString token = saved(QStringLiteral("alice"))->token;
  click(out);
  answer(false);
  QApplication::processEvents();
  EXPECT_EQ(client().status(), AuthStatus::loggedIn);
  click(out);
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return client().status() == AuthStatus::loggedOut; }));
  EXPECT_FALSE(sessionLives(token));
  EXPECT_FALSE(saved(QStringLiteral("alice")));
}

}  // namespace
