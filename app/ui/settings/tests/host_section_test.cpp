// The own-server page on Alice's device: field checks, the host-key question, the install
// run with its masked log, and the switch to the new server. The SSH client is scripted.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include "fake_ssh.h"
#include "host/host_install_io.h"
#include "release_folder.h"
#include "settings/host_section.h"
#include "widgets/settings_rows.h"
#include "settings_fixture.h"
#include "state/client.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// The install test cuts this after six characters, into "Host-S" and "ecret-2026", and then
// searches the whole log for the full text, so a replacement must stay longer than six characters
// and must not occur in any ordinary log line.
const QString kSshPassword = QStringLiteral("Host-Secret-2026");

// SetUp points the static hooks of HostSection at this fixture's own objects. A test fills script,
// opens the page and clicks install; the page builds a FakeSsh through the factory, the fake plays
// script and notes in seen how far it got, and the test compares seen with what the page shows.
class HostPage : public test::SettingsFixture {
 protected:
  void SetUp() override {
    test::SettingsFixture::SetUp();
    // Each attempt gets a new FakeSsh over the same script and seen, so a test that installs twice
    // can change script between the runs. The lambda holds this, which is why TearDown has to
    // remove it.
    HostSection::setSshFactory([this] { return std::make_unique<test::FakeSsh>(script, seen); });
    // The accepted keys go to a temporary folder that belongs to one test. A key accepted in one
    // test is therefore unknown in the next, and the key question appears there again.
    HostSection::setKnownHostsFile(hosts.filePath(QStringLiteral("known-hosts.json")));
    ASSERT_TRUE(releases.started);
    HostSection::setReleases(releases.releases);
  }
  void TearDown() override {
    // The hooks are static and would outlive the fixture, leaving the factory with a pointer to a
    // destroyed object and the page with the path of a deleted folder.
    HostSection::setSshFactory(nullptr);
    HostSection::setKnownHostsFile(QString());
    HostSection::setReleases(std::nullopt);
    test::SettingsFixture::TearDown();
  }
  // Looked up afresh on every call and never kept, because the page can be destroyed and rebuilt
  // within one test; it gives null while no such page exists.
  HostSection* section() { return child<HostSection>(QStringLiteral("settings.hostSection")); }
  QLineEdit* field(const char* name) { return section()->findChild<QLineEdit*>(QString::fromLatin1(name)); }
  // Replaces all four fields, so nothing is left from an earlier call: an empty text, and a domain
  // that is not passed, leave the field cleared. The text goes in as key presses, so the page sees
  // the edits as typing.
  void fill(const QString& address, const QString& user, const QString& password, const QString& domain = {}) {
    // Only the first entry names std::pair; that gives the list its element type, and the other
    // braces are converted to it.
    for (auto [name, text] : {std::pair{"host.address", address}, {"host.user", user}, {"host.password", password},
                              {"host.domain", domain}}) {
      QLineEdit* edit = field(name);
      edit->clear();
      if (!text.isEmpty()) QTest::keyClicks(edit, text);
    }
  }
  QWidget* install() { return section()->findChild<QWidget*>(QStringLiteral("host.install")); }
  QWidget* dialogButton(const QString& name) {
    QWidget* w = nullptr;
    // The predicate assigns w on each poll, so the result is the button as last found. A timeout
    // records a failure but does not stop the test, and the returned pointer may then be null.
    EXPECT_TRUE(waitUntil([&] { return (w = window.findChild<QWidget*>(name)) && w->isVisible(); })) << name.toStdString();
    return w;
  }

  // Set before install is clicked. A gate in it holds the run open until the test completes it;
  // without a gate the run ends by itself.
  test::SshScript script;
  // Written by the fake: asked, execed and closed tell how far an attempt went, and user, port and
  // password what it was given.
  test::SshSeen seen;
  QTemporaryDir hosts;
  test::ReleaseFolder releases;
};

TEST_F(HostPage, FieldProblemsAreNamedBeforeAnythingIsSent) {
  open(SettingsSection::host);
  ASSERT_TRUE(section());
  struct Case {
    QString address, user, password, domain, error;
  };
  // The first case has two problems, an empty address and a bad domain, and expects the address
  // sentence: an empty address is reported before a malformed domain. The third has a port above
  // 65535, and the fifth a semicolon in the user name.
  const Case cases[] = {
      {QString(), QStringLiteral("root"), kSshPassword, QStringLiteral("bad domain"), QStringLiteral("Укажите адрес сервера")},
      {QStringLiteral("203.0.113.10"), QString(), kSshPassword, QString(), QStringLiteral("Укажите пользователя SSH")},
      {QStringLiteral("203.0.113.10:70000"), QStringLiteral("root"), kSshPassword, QString(),
       QStringLiteral("Проверьте адрес и пользователя")},
      {QStringLiteral("203.0.113.10"), QStringLiteral("root"), kSshPassword, QStringLiteral("/x"),
       QStringLiteral("Проверьте адрес и пользователя")},
      {QStringLiteral("203.0.113.10"), QStringLiteral("root;reboot"), kSshPassword, QString(),
       QStringLiteral("Проверьте адрес и пользователя")},
      {QStringLiteral("203.0.113.10"), QStringLiteral("root"), QString(), QString(), QStringLiteral("Укажите пароль SSH")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.toStdString());
    fill(c.address, c.user, c.password, c.domain);
    click(install());
    // Read straight after the click with no waiting, so the page must refuse bad fields within the
    // click itself.
    EXPECT_EQ(section()->error(), c.error);
    EXPECT_FALSE(section()->busy());
    EXPECT_TRUE(section()->log().isEmpty());
  }
  // One check covers all six cases, since nothing resets seen between them.
  EXPECT_FALSE(seen.asked);
  shots(QStringLiteral("host"), QStringLiteral("error"));
}

TEST_F(HostPage, InstallsAfterTheKeyIsAcceptedAndSwitchesToTheNewServer) {
  const QString ready = QStringLiteral("https://203.0.113.10");
  // Keeps the run from finishing while the disabled fields are checked.
  script.gate = Completion::make();
  // The password arrives in two chunks, so masking each chunk on its own would let both halves
  // through. The log has to join them before it looks for the secret.
  script.output = {{1, QByteArray("Устанавливаю Pelk 2.0.11. Предыдущие файлы: /root/pelk/backups/install-2.0.11.x\n")},
                   {2, ("sudo: echo " + kSshPassword.left(6)).toUtf8()},
                   {2, (kSshPassword.mid(6) + "\n").toUtf8()},
                   {1, ("\nPELK_READY " + ready + "\n").toUtf8()}};
  open(SettingsSection::host);
  // The address carries the user and the port as well as the host; further down the fake must have
  // received the user "admin" and port 2222.
  fill(QStringLiteral("admin@203.0.113.10:2222"), QStringLiteral("admin"), kSshPassword);
  // The eye shows the password and hides it again.
  QLineEdit* secret = field("host.password");
  EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  click(section()->findChild<QWidget*>(QStringLiteral("host.eye")));
  EXPECT_EQ(secret->echoMode(), QLineEdit::Normal);
  click(section()->findChild<QWidget*>(QStringLiteral("host.eye")));
  EXPECT_EQ(secret->echoMode(), QLineEdit::Password);

  click(install());
  QWidget* accept = dialogButton(QStringLiteral("dialog.yes"));
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("host.fingerprint"))->text(), QString::fromLatin1(test::FakeSsh::fingerprint()));
  EXPECT_TRUE(section()->busy());
  shots(QStringLiteral("host"), QStringLiteral("key"));
  // A tap beside the dialog does not answer it.
  QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(5, 5));
  // Lets the effects of the click run first; otherwise the button would still be visible even if
  // the tap had closed the dialog.
  QApplication::processEvents();
  EXPECT_TRUE(accept->isVisible());
  click(accept);

  // While the script runs every field and the button are disabled.
  ASSERT_TRUE(waitUntil([&] { return seen.execed; }));
  for (const char* name : {"host.address", "host.user", "host.password", "host.domain"}) EXPECT_FALSE(field(name)->isEnabled()) << name;
  EXPECT_FALSE(install()->isEnabled());
  shots(QStringLiteral("host"), QStringLiteral("busy"));
  script.gate->complete();

  ASSERT_TRUE(waitUntil([&] { return !section()->busy(); }));
  EXPECT_EQ(section()->readyUrl(), ready);
  EXPECT_EQ(section()->error(), QString());
  // A finished install empties the password field. A refused key leaves it filled, as the test of
  // the refusal shows.
  EXPECT_TRUE(field("host.password")->text().isEmpty());
  EXPECT_EQ(seen.user, QStringLiteral("admin"));
  EXPECT_EQ(seen.port, 2222);
  EXPECT_EQ(seen.password, kSshPassword);
  const QString log = section()->log();
  EXPECT_TRUE(log.startsWith(QStringLiteral("Подключаюсь к admin@203.0.113.10:2222…\nКлюч сервера (ssh-ed25519): SHA256:")));
  // The four dots stand for all sixteen characters, although the chunks held six and ten of them.
  EXPECT_TRUE(log.contains(QStringLiteral("sudo: echo ••••\n")));
  EXPECT_FALSE(log.contains(kSshPassword));
  auto* switcher = section()->findChild<SettingsRow*>(QStringLiteral("host.switch"));
  ASSERT_TRUE(switcher && switcher->isVisible());
  EXPECT_EQ(switcher->text(), QStringLiteral("Переключиться на ") + ready);
  shots(QStringLiteral("host"), QStringLiteral("ready"));

  // A new domain makes the address stale; the password field alone does not.
  QTest::keyClicks(field("host.password"), QStringLiteral("x"));
  EXPECT_TRUE(switcher->isVisible());
  QTest::keyClicks(field("host.domain"), QStringLiteral("c"));
  EXPECT_FALSE(switcher->isVisible());
  field("host.domain")->clear();

  // Once more, and then the switch: the client goes to the new server's sign-in, Alice stays saved.
  // The host's key was accepted the first time: nothing is asked now.
  fill(QStringLiteral("203.0.113.10:2222"), QStringLiteral("admin"), kSshPassword);
  script.gate.reset();
  click(install());
  ASSERT_TRUE(waitUntil([&] { return section()->readyUrl().has_value(); }));
  EXPECT_FALSE(window.findChild<QWidget*>(QStringLiteral("host.fingerprint")));
  click(section()->findChild<QWidget*>(QStringLiteral("host.switch")));
  ASSERT_TRUE(waitUntil([&] { return a->client->status() == AuthStatus::loggedOut; }));
  EXPECT_EQ(a->client->server(), ready);
  bool aliceSaved = false;
  for (const SavedSession& s : runTask(a->client->accounts().list())) aliceSaved |= s.username == QStringLiteral("alice");
  EXPECT_TRUE(aliceSaved);
}

TEST_F(HostPage, RefusedKeyEndsTheAttemptWithItsSentence) {
  open(SettingsSection::host);
  fill(QStringLiteral("203.0.113.10"), QStringLiteral("root"), kSshPassword);
  click(install());
  click(dialogButton(QStringLiteral("dialog.no")));
  ASSERT_TRUE(waitUntil([&] { return !section()->busy(); }));
  EXPECT_EQ(section()->error(), QStringLiteral("Ключ сервера не принят"));
  // The key is judged before the script is started, so a refusal means that nothing was run on the
  // host.
  EXPECT_FALSE(seen.execed);
  EXPECT_TRUE(section()->log().endsWith(QStringLiteral("\nКлюч сервера не принят\n")));
  EXPECT_EQ(field("host.password")->text(), kSshPassword);
  shots(QStringLiteral("host"), QStringLiteral("refused"));
}

// A build without the release address refuses in the error line before any host is reached.
TEST_F(HostPage, ABuildWithoutAReleaseAddressTouchesNoHost) {
  // A copy is changed, so the fixture's own releases keep their address. SetUp has already handed
  // over the full set, and this one replaces it before the page opens.
  HostReleases unset = releases.releases;
  unset.sources.releaseBase.clear();
  HostSection::setReleases(unset);
  open(SettingsSection::host);
  fill(QStringLiteral("203.0.113.10"), QStringLiteral("root"), kSshPassword);
  click(install());
  // The fields are valid here, so the attempt gets past their checks and its refusal is awaited
  // instead of being read straight after the click.
  ASSERT_TRUE(waitUntil([&] { return !section()->busy(); }));
  const QString refusal = QStringLiteral(
      "В этой сборке Pelk не задан адрес выпусков сервера — ставить нечего. На сервере ничего не менялось");
  EXPECT_EQ(section()->error(), refusal);
  // The refusal is the entire log: not even the line about connecting comes before it.
  EXPECT_EQ(section()->log(), refusal + QLatin1Char('\n'));
  EXPECT_FALSE(seen.asked);
  EXPECT_FALSE(window.findChild<QWidget*>(QStringLiteral("host.fingerprint")));
  shots(QStringLiteral("host"), QStringLiteral("no-release"));
}

TEST_F(HostPage, LeavingDuringAnInstallAndComingBackShowsAnIdlePage) {
  script.gate = Completion::make();
  // The output holds a ready line so that a run still tied to the page would leave a visible
  // trace: a log and an address.
  script.output = {{1, QByteArray("PELK_READY https://203.0.113.10\n")}};
  open(SettingsSection::host);
  fill(QStringLiteral("203.0.113.10"), QStringLiteral("root"), kSshPassword);
  click(install());
  click(dialogButton(QStringLiteral("dialog.yes")));
  ASSERT_TRUE(waitUntil([&] { return seen.execed; }));
  ws->controller().pop();
  // The old page has to be gone before the next one opens, or section() could find the old one.
  ASSERT_TRUE(waitUntil([&] { return !section(); }));
  open(SettingsSection::host);
  ASSERT_TRUE(waitUntil([&] { return section() && section()->isVisible(); }));
  EXPECT_FALSE(section()->busy());
  for (const char* name : {"host.address", "host.user", "host.password", "host.domain"}) {
    EXPECT_TRUE(field(name)->text().isEmpty()) << name;
    EXPECT_TRUE(field(name)->isEnabled()) << name;
  }
  // The run goes on to its end without touching the new page.
  script.gate->complete();
  // Only after the run has closed do the empty log and the missing address prove anything; before
  // that its output might still be on the way.
  ASSERT_TRUE(waitUntil([&] { return seen.closed; }));
  EXPECT_TRUE(section()->log().isEmpty());
  EXPECT_FALSE(section()->readyUrl());
}

}  // namespace
