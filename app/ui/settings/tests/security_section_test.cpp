// The security page on Alice's device with her second device beside it: the devices list,
// ending the other device's session (it is signed out), and the e-mail with codes at sign-in.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include "server_accounts.h"
#include "settings/security_section.h"
#include "widgets/settings_rows.h"
#include "settings_fixture.h"
#include "state/client.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;
using pelk::test::ChatClient;
using pelk::test::Profile;

namespace {

class SecurityPage : public test::SettingsFixture {
 protected:
  void moreDevices() override { a2 = signIn(pa2, QStringLiteral("alice")); }
  std::vector<ChatClient*> devices() const override {
    auto out = test::SettingsFixture::devices();
    if (a2) out.push_back(a2.get());
    return out;
  }
  void TearDown() override {
    test::SettingsFixture::TearDown();
    if (a2) a2->close();
  }
  testserver::Accounts& accounts() { return server.area<testserver::Accounts>(); }
  SecuritySection* section() { return child<SecuritySection>(QStringLiteral("settings.securitySection")); }
  SettingsRow* row(const QString& name) { return section()->findChild<SettingsRow*>(name); }
  // The server's device of a client's session.
  qint64 deviceOf(ChatClient& c) {
    for (const auto& [id, d] : accounts().devices)
      if (d.user == c.id() && testserver::TestServer::sessionKey(c.client->api().token().value_or(QString())) == d.session) return id;
    return 0;
  }
  // The open prompt's field (a closed prompt's may linger hidden until it is deleted).
  QLineEdit* promptField() const {
    for (auto* edit : window.findChildren<QLineEdit*>(QStringLiteral("prompt.field")))
      if (edit->isVisible()) return edit;
    return nullptr;
  }
  // Types into the open prompt and answers it; the next prompt may open at once.
  void answerPrompt(const QString& text, bool done = true) {
    QPointer<QLineEdit> edit;
    ASSERT_TRUE(waitUntil([&] { return (edit = promptField()) != nullptr; }));
    QTest::keyClicks(edit, text);
    answer(done);
    ASSERT_TRUE(waitUntil([&] { return !edit || !edit->isVisible(); }));
  }
  // Waits for the prompt of the e-mailed code: the server has made its code by then.
  void awaitCodePrompt() {
    ASSERT_TRUE(waitUntil([&] {
      if (!promptField()) return false;
      for (auto* title : window.findChildren<QLabel*>(QStringLiteral("dialog.title")))
        if (title->isVisible() && title->text() == QStringLiteral("Код из письма")) return true;
      return false;
    }));
  }
  int requestsTo(const QString& path) const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path() == path;
    return n;
  }

  Profile pa2;
  std::unique_ptr<ChatClient> a2;
};

TEST_F(SecurityPage, ListsTheDevicesAndEndsTheOtherOnesSession) {
  const qint64 mine = deviceOf(*a), other = deviceOf(*a2);
  ASSERT_TRUE(mine && other);
  accounts().devices[other].name = QStringLiteral("Телефон Алисы");
  accounts().devices[other].platform = QStringLiteral("android");
  open(SettingsSection::security);
  ASSERT_TRUE(waitUntil([&] { return section()->sessions().has_value(); }));
  ASSERT_EQ(section()->sessions()->size(), 2);

  SettingsRow* here = row(QStringLiteral("security.session:%1").arg(mine));
  SettingsRow* phone = row(QStringLiteral("security.session:%1").arg(other));
  ASSERT_TRUE(here && phone);
  EXPECT_EQ(here->text(), QStringLiteral("Linux — это устройство"));
  EXPECT_TRUE(here->subtitle().startsWith(QStringLiteral("Активность: ")));
  EXPECT_FALSE(here->findChild<QWidget*>(QStringLiteral("security.end")));
  EXPECT_EQ(phone->text(), QStringLiteral("Телефон Алисы"));
  // The code-password block sits on the same page.
  EXPECT_TRUE(section()->findChild<QWidget*>(QStringLiteral("settings.lockSection")));
  shots(QStringLiteral("security"), QStringLiteral("devices"));

  click(phone->findChild<QWidget*>(QStringLiteral("security.end")));
  // The other device is signed out; the list loses it.
  ASSERT_TRUE(waitUntil([&] { return a2->client->status() == AuthStatus::loggedOut; }, 20000));
  ASSERT_TRUE(waitUntil([&] { return section()->sessions() && section()->sessions()->size() == 1; }));
  EXPECT_FALSE(row(QStringLiteral("security.session:%1").arg(other)));
  EXPECT_FALSE(accounts().devices.count(other));
  EXPECT_EQ(a->client->status(), AuthStatus::loggedIn);
  EXPECT_TRUE(bars().isEmpty());
}

TEST_F(SecurityPage, EndingAGoneSessionShowsTheServersRefusal) {
  const qint64 other = deviceOf(*a2);
  open(SettingsSection::security);
  ASSERT_TRUE(waitUntil([&] { return section()->sessions() && section()->sessions()->size() == 2; }));
  // The other device signs out on its own first.
  runTask(a2->client->logout());
  ASSERT_FALSE(accounts().devices.count(other));
  click(row(QStringLiteral("security.session:%1").arg(other))->findChild<QWidget*>(QStringLiteral("security.end")));
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Сеанс уже завершён")); }));
  ASSERT_TRUE(waitUntil([&] { return section()->sessions() && section()->sessions()->size() == 1; }));
}

TEST_F(SecurityPage, LinksAnEmailAndAsksForCodesAtSignIn) {
  open(SettingsSection::security);
  ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("security.linkEmail")); }));
  shots(QStringLiteral("security"), QStringLiteral("no_email"));

  // A malformed address is refused here; nothing is sent.
  click(row(QStringLiteral("security.linkEmail")));
  answerPrompt(QStringLiteral("alice-at-example"));
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Неверный адрес почты")); }));
  EXPECT_EQ(requestsTo(QStringLiteral("/api/me/email")), 0);
  clearBars();

  // Cancelling the code leaves the account without an address, silently.
  click(row(QStringLiteral("security.linkEmail")));
  answerPrompt(QStringLiteral("  alice@example.org "));
  awaitCodePrompt();
  EXPECT_EQ(promptField()->placeholderText(),
            QStringLiteral("Отправлен на a***@example.org"));
  shots(QStringLiteral("security"), QStringLiteral("code_prompt"));
  answerPrompt(QString(), false);
  pelk::testing::spin(50);
  EXPECT_FALSE(a->client->me()->email);
  EXPECT_TRUE(row(QStringLiteral("security.linkEmail")));
  EXPECT_TRUE(bars().isEmpty());

  // A wrong code is the server's refusal; the right one links the address.
  click(row(QStringLiteral("security.linkEmail")));
  answerPrompt(QStringLiteral("alice@example.org"));
  awaitCodePrompt();
  answerPrompt(QStringLiteral("000000"));
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Неверный код")); }));
  clearBars();
  click(row(QStringLiteral("security.linkEmail")));
  answerPrompt(QStringLiteral("alice@example.org"));
  awaitCodePrompt();
  answerPrompt(accounts().lastCode);
  ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("security.email")); }));
  EXPECT_EQ(row(QStringLiteral("security.email"))->text(), QStringLiteral("alice@example.org"));
  EXPECT_EQ(row(QStringLiteral("security.email"))->subtitle(), QStringLiteral("Почта подтверждена"));
  SettingsRow* codes = row(QStringLiteral("security.loginCodes"));
  ASSERT_TRUE(codes);
  EXPECT_FALSE(codes->isChecked());

  // Codes on: the next sign-in of Alice elsewhere needs the e-mailed code.
  click(codes);
  ASSERT_TRUE(waitUntil([&] {
    SettingsRow* r = row(QStringLiteral("security.loginCodes"));
    return r && r->isChecked();
  }));
  EXPECT_TRUE(a->client->me()->loginCodes);
  shots(QStringLiteral("security"), QStringLiteral("email"));
  Profile pa3;
  ChatClient third(pa3);
  auto challenge = runTask(third.client->login(url(), QStringLiteral("alice"), kPassword));
  EXPECT_TRUE(challenge.has_value());

  // Unlinking at once brings the link row back and turns the codes off.
  click(row(QStringLiteral("security.email"))->findChild<QWidget*>(QStringLiteral("security.unlinkEmail")));
  ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("security.linkEmail")); }));
  EXPECT_FALSE(a->client->me()->email);
  EXPECT_FALSE(a->client->me()->loginCodes);
  third.close();
}

}  // namespace
