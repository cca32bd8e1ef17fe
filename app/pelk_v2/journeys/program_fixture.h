#pragma once
// The program as main() composes it, started in this test process against a test server on
// loopback: its own profile folder, a private session bus (no secret service: the session is
// not kept) and the window offscreen. Widgets are found by their object names.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/root_window.h"
#include "auth/auth_page.h"
#include "bytes.h"
#include "vault.h"
#include "pelk_v2/program.h"
#include "run_task.h"
#include "server_accounts.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "test_server.h"
#include "theme/animation.h"

namespace pelk::test {

inline constexpr const char* kPassword = "password1";

// A session bus of the test's own, for as long as the object lives.
class PrivateBus {
 public:
  PrivateBus() {
    _daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--print-address=1")});
    if (!_daemon.waitForStarted(10000)) return;
    while (!_daemon.canReadLine() && _daemon.waitForReadyRead(10000)) {
    }
    address = _daemon.readLine().trimmed();
    if (!address.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", address);
  }
  ~PrivateBus() {
    _daemon.terminate();
    _daemon.waitForFinished(5000);
  }
  QByteArray address;

 private:
  QProcess _daemon;
};

class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(profile.isValid());
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    ASSERT_TRUE(server.start());
    qputenv("PELK_PROFILE_DIR", profile.path().toLocal8Bit());
    qputenv("PELK_DEFAULT_SERVER", address().toLocal8Bit());
    prepareProcess();
    Motion::setReduced(true);
  }
  void TearDown() override {
    // The key upload of a sign-in runs on the client: it ends before the client goes.
    if (PelkClient* c = session(); c && c->status() == AuthStatus::loggedIn) {
      testing::waitUntil([c] { return c->e2e().ready(); }, 30000);
    }
    program.reset();
    testing::spin(20);
    Motion::setReduced(false);
  }

  // The program as main() starts it.
  void start() {
    program = startPelk({});
    ASSERT_TRUE(program);
  }
  PelkClient* session() const { return program ? program->session.get() : nullptr; }
  RootWindow& window() const { return program->window; }
  QString page() const { return window().page() ? window().page()->objectName() : QString(); }
  bool waitPage(const QString& name, int ms = 30000) const {
    return testing::waitUntil([&] { return page() == name; }, ms);
  }
  // Signed in, the home shown and the end-to-end engine running.
  bool home() const {
    return testing::waitUntil([this] { return page() == "home" && session() && session()->e2e().ready(); }, 60000);
  }

  QString address() const { return server.baseUrl().toString(); }
  testserver::Accounts& accounts() { return server.area<testserver::Accounts>(); }
  // An account whose password derivation is cheap.
  qint64 seedUser(const QString& name, const QString& displayName) {
    const QByteArray salt = randomBytes(16);
    const qint64 iterations = PelkClient::kMinIterations;
    const LoginKeys keys = LoginKeys::deriveBlocking(kPassword, salt, int(iterations));
    return accounts().addUser(name, displayName, salt, iterations, keys.authKey);
  }

  template <typename W = QWidget>
  W* find(const char* name) const {
    W* w = window().findChild<W*>(QString::fromLatin1(name));
    return w && w->isVisibleTo(&window()) ? w : nullptr;
  }
  void type(const char* name, const QString& value) {
    QLineEdit* e = find<QLineEdit>(name);
    ASSERT_TRUE(e) << name;
    e->clear();
    for (const QChar ch : value) QTest::sendKeyEvent(QTest::Click, e, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
  void click(const char* name) {
    QAbstractButton* b = nullptr;
    ASSERT_TRUE(testing::waitUntil([&] { return (b = find<QAbstractButton>(name)) != nullptr; })) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  QString error() const {
    auto* l = find<QLabel>("auth.error");
    return l ? l->text() : QString();
  }
  // Signs in through the page, on this test's server (the default address is read once a
  // process).
  void signIn(const QString& name) {
    ASSERT_TRUE(waitPage("authPage"));
    if (!find<QLineEdit>("auth.server")) click("auth.serverToggle");
    type("auth.server", address());
    type("auth.username", name);
    type("auth.password", QString::fromLatin1(kPassword));
    click("auth.submit");
  }

  PrivateBus bus;
  QTemporaryDir profile;
  testserver::TestServer server;
  std::unique_ptr<Running> program;
};

}  // namespace pelk::test
