// Start-up as main() runs it: every engine is handed the client session, whatever finishes
// first, and keeps it across a logout and a new sign-in.
#include <QMenu>
#include <QRegularExpression>

#include "calls/call_manager.h"
#include "data/prefs.h"
#include "p2p/file_transfers.h"
#include "pelk_v2/app_lock.h"
#include "json.h"
#include "pelk_v2/update_model.h"
#include "pelk_v2/engines.h"
#include "program_fixture.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

class StartupTest : public test::ProgramFixture {
 protected:
  // Each engine follows the one client session.
  void expectAttached(const char* when) {
    SCOPED_TRACE(when);
    PelkClient* s = session();
    ASSERT_TRUE(s);
    EXPECT_EQ(program->client.client(), s);
    EXPECT_EQ(program->calls->client(), s);
    EXPECT_TRUE(s->onReset) << "a logout would leave a call running";
    EXPECT_EQ(program->transfers->client(), s);
    EXPECT_EQ(program->notifier->client(), s);
    // The server's announcement of a release reaches the update model.
    ASSERT_TRUE(pelk::testing::waitUntil([s] { return s->connection() == RealtimeState::online; }, 30000));
    const QString version = QStringLiteral("99.%1.0").arg(++announcements);
    server.sendFrame(Json{{"t", "release"}, {"version", ss(version)}}, s->ownId());
    EXPECT_TRUE(pelk::testing::waitUntil([&] { return program->updates->announced() == version; }, 30000));
  }
  int announcements = 0;
};

}  // namespace

TEST_F(StartupTest, EveryEngineHoldsTheSessionAfterSignInAndAfterALogout) {
  seedUser(QStringLiteral("alice_w"), QStringLiteral("Алиса"));
  start();
  signIn(QStringLiteral("alice_w"));
  ASSERT_TRUE(home()) << error().toStdString();
  expectAttached("after sign-in");

  // The lock reads the session's preferences: a code set through it locks the next start.
  runTask(program->lock->setCode(QStringLiteral("1234")));
  EXPECT_TRUE(session()->prefs().lockHash().has_value());
  runTask(program->lock->disable());

  // The session stays one object: a logout and a new sign-in keep every engine on it.
  PelkClient* first = session();
  runTask(first->logout());
  ASSERT_TRUE(waitPage("authPage"));
  signIn(QStringLiteral("alice_w"));
  ASSERT_TRUE(home()) << error().toStdString();
  EXPECT_EQ(session(), first);
  expectAttached("after a new sign-in");
}

// Qt's own texts (a text field's menu, the file dialog) are Russian from the start.
TEST_F(StartupTest, QtTextsAreRussian) {
  start();
  ASSERT_TRUE(waitPage("authPage"));
  QLineEdit field;
  std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
  ASSERT_FALSE(menu->actions().isEmpty());
  const QString undo = menu->actions().first()->text();
  EXPECT_NE(undo, "&Undo");
  EXPECT_TRUE(undo.contains(QRegularExpression(QStringLiteral("[А-Яа-я]")))) << undo.toStdString();
}
