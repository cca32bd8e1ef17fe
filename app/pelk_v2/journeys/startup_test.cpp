// Start-up as main() runs it: every engine is handed the client session, whatever finishes
// first, and keeps it across a logout and a new sign-in.
#include <QLockFile>
#include <QMenu>
#include <QRegularExpression>

#include "calls/call_manager.h"
#include "data/prefs.h"
#include "p2p/file_transfers.h"
#include "lock/app_lock.h"
#include "json.h"
#include "update/update_model.h"
#include "notify/notifier.h"
#include "program_fixture.h"
#include "clock.h"
#include "data/prefs.h"
#include "platform/pref_store.h"
#include "platform/secure_storage.h"
#include "server_chats.h"
#include "shots_dir.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "state/chats_model.h"
#include "state/users_model.h"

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
  // A clock a test may stop; it outlives the program, whose timers it may hold.
  FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
  std::optional<ScopedClock> frozen;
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

// A quitting program hands the server the history records of the messages it opened, also
// those its upload timer still holds: a later sign-in, with a new device, reads them.
TEST_F(StartupTest, QuittingHandsOverTheHistoryOfOpenedMessages) {
  seedUser(QStringLiteral("alice_h"), QStringLiteral("Алиса"));
  seedUser(QStringLiteral("bob_h"), QStringLiteral("Боб"));
  start();
  signIn(QStringLiteral("alice_h"));
  ASSERT_TRUE(home()) << error().toStdString() << " on " << page().toStdString() << ", encryption "
                      << (session() && session()->e2e().ready() ? "ready" : "not ready");
  const qint64 alice = session()->ownId();

  // Bob in a client of his own writes to Alice.
  QTemporaryDir bobDir;
  PelkClient bob(std::make_shared<Prefs>(PrefStore::open(bobDir.filePath(QStringLiteral("prefs.json")))), std::nullopt,
                 std::make_shared<FakeSecureStorage>());
  auto owned = std::make_unique<ChatsModel>(bob);
  ChatsModel& bobChats = *owned;
  bob.setChats(std::move(owned));
  EXPECT_FALSE(runTask(bob.login(address(), QStringLiteral("bob_h"), QString::fromLatin1(test::kPassword))).has_value());
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return bob.e2e().ready() && bobChats.loaded(); }, 30000));
  const std::optional<UserPublic> peer = runTask(bob.users().get(alice));
  ASSERT_TRUE(peer);
  const qint64 chat = runTask(bobChats.openDirect(*peer));

  // From here time stands still: no upload timer fires.
  clock.advance(QDateTime::currentMSecsSinceEpoch() - clock.nowMs());
  frozen.emplace(clock);
  runTask(bobChats.sendText(chat, QStringLiteral("Прочти и выходи")));
  auto* chats = dynamic_cast<ChatsModel*>(session()->chats());
  ASSERT_TRUE(chats);
  runTask(chats->openThread(chat));
  ASSERT_TRUE(pelk::testing::waitUntil(
      [&] {
        for (const auto& m : chats->thread(chat).messages)
          if (m->content && m->content->text() == QStringLiteral("Прочти и выходи")) return true;
        return false;
      },
      30000));
  auto recorded = [&] {
    const auto& area = server.area<testserver::Chats>();
    for (const qint64 id : area.idsOf(chat)) {
      if (area.messages.at(id).senderId != alice && area.messages.at(id).history.count(alice)) return true;
    }
    return false;
  };
  EXPECT_FALSE(recorded());
  finishPelk(*program);
  EXPECT_TRUE(recorded());
  runTask(bob.logout(false));
}

// A start on a profile that another copy holds, when that copy does not answer on the
// session bus (here nothing serves it): a screen in desktop words, whose button tries again
// and starts the program once the profile is free.
TEST_F(StartupTest, ASecondStartWhoseFirstCopyDoesNotAnswerSaysSo) {
  QLockFile held(QDir(profile.path()).filePath(QStringLiteral("pelk.lock")));
  ASSERT_TRUE(held.tryLock(0));
  start();
  ASSERT_TRUE(waitPage("otherTab"));
  EXPECT_EQ(find<QLabel>("otherTab.title")->text(), QStringLiteral("Pelk уже запущен с этим профилем"));
  EXPECT_EQ(find<QLabel>("otherTab.text")->text(),
            QStringLiteral("С профилем может работать только одна копия Pelk за раз — иначе шифрование собьётся. "
                           "Запущенная копия не отзывается: закройте её и попробуйте снова."));
  auto* again = find<QAbstractButton>("otherTab.open");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text(), QStringLiteral("Попробовать снова"));
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      window().resize(scale > 1 ? QSize(1000, 720) : QSize(700, 520));
      QApplication::processEvents();
      EXPECT_TRUE(window().grab().save(pelk::testing::shotsDir() + QStringLiteral("/second_start_%1_%2.png")
                                                                       .arg(dark ? "night" : "day")
                                                                       .arg(scale > 1 ? "150" : "100")));
    }
  }
  Theme::current().setScale(1);

  // Still held: the screen stays, ready for another try.
  click("otherTab.open");
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return again->isEnabled(); }));
  EXPECT_EQ(page(), "otherTab");
  held.unlock();
  click("otherTab.open");
  ASSERT_TRUE(waitPage("authPage"));
}
