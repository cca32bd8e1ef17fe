// The window on the real client session: sign-in and registration typed into the page against
// the test server on loopback, and the look read from the profile's preferences.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/pelk_app.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "providers/runtime_scope.h"
#include "app/workspace.h"
#include "appearance/appearance.h"
#include "auth/auth_page.h"
#include "bytes.h"
#include "data/prefs.h"
#include "identity.h"
#include "json.h"
#include "release_list.h"
#include "update/update_model.h"
#include "server_releases.h"
#include "pelk_v2/client_media.h"
#include "media/media_service.h"
#include "media/voice_playback.h"
#include "pelk_v2/client_adapters.h"
#include "platform/pref_store.h"
#include "platform/secure_storage.h"
#include "run_task.h"
#include "server_accounts.h"
#include "server_limits.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/runtime_config_model.h"
#include "test_server.h"
#include "theme/theme.h"
#include "vault.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::spin;
using pelk::testing::waitUntil;

namespace {

// Nine characters, so it passes the page's lower bound of eight and reaches the server. seedUser
// derives the stored key from this same text, so signing in through the page with it matches a
// seeded account.
constexpr const char* kSignInPassword = "password1";

// One server, one profile directory and one window per test, while the client can be replaced to
// play a new start of the program. The window looks at the client through the session adapter, so
// it can be up before a client exists and stay up when another is attached.
class SignInTest : public ::testing::Test {
 protected:
  // Leaves the window shown without a page and without a client. The reduced motion set here is
  // process-wide, hence TearDown sets it back.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(server.start());
    Motion::setReduced(true);
    providers.client = &session;
    // Looks the client up at the call, so it gives null before makeClient and the new client's
    // preferences after a restart, without setting the providers again.
    providers.prefs = [this] { return client ? client->prefsPtr() : nullptr; };
    window.setProviders(&providers);
    window.resize(1000, 760);
    window.show();
  }
  void TearDown() override {
    // The key upload of a new sign-in runs on the client: it ends before the client goes.
    if (client && client->status() == AuthStatus::loggedIn) waitUntil([this] { return client->e2e().ready(); });
    // The order matters: the root goes first, then an empty page takes the place of the last one,
    // and then the client goes, so no page is left working over a destroyed client.
    app.reset();
    window.setPage(new QWidget);
    client.reset();
    spin(20);
    // The theme is shared by the whole process. A test that ends dark or at 1.25 would otherwise
    // change the sizes and colours the next one sees.
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    Motion::setReduced(false);
  }

  // The root over the adapter, as start-up makes it.
  void startRoot() {
    // Needs no client: the sign-in page works through the gateway, and the gateway through the
    // session adapter. Tests therefore call this before makeClient and see the splash first.
    app = std::make_unique<PelkApp>(window, session, [this] { return new PelkAuthPage(gateway); },
                                    [] { return new PelkWorkspace; });
  }
  // A client over this profile's files (as after a start of the program), handed to the root.
  void makeClient() {
    // The old client is destroyed before the new one opens the same preferences and secure
    // storage. Those two members live on, which is what lets the new client find the stored
    // session.
    client.reset();
    client = std::make_unique<PelkClient>(prefs, std::nullopt, secure);
    session.attach(client.get());
  }
  void startClient() {
    makeClient();
    // Runs the restore to its end, so on return the root has settled on a page and tests can check
    // page() without a wait.
    runTask(client->restore());
  }

  QString address() const { return server.baseUrl().toString(); }
  testserver::Accounts& accounts() { return server.area<testserver::Accounts>(); }
  // An account whose password derivation is cheap.
  qint64 seedUser(const QString& name) {
    // Goes through the same derivation as a real password, at the lowest iteration count the
    // client accepts. The server is given the salt, the count and the derived auth key, not the
    // password. The name serves as the display name too; the result is the new account's id.
    const QByteArray salt = randomBytes(16);
    const qint64 iterations = PelkClient::kMinIterations;
    const LoginKeys keys = LoginKeys::deriveBlocking(kSignInPassword, salt, int(iterations));
    return accounts().addUser(name, name, salt, iterations, keys.authKey);
  }
  // Counts what the server received under /api/auth/, whatever the method or the answer, so zero
  // means that no such request left the program.
  int authRequests() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path().startsWith(QLatin1String("/api/auth/"));
    return n;
  }

  // An empty string stands for no page, so a comparison fails with a readable value instead of a
  // crash.
  QString page() const { return window.page() ? window.page()->objectName() : QString(); }
  QLineEdit* edit(const char* key) const { return window.findChild<QLineEdit*>(key); }
  // A missing label and a hidden one both give an empty string, so comparing error() with "" means
  // that no error is on view. isVisibleTo asks about the label within the window and does not
  // depend on the window itself being on screen.
  QString text(const char* key) const {
    auto* l = window.findChild<QLabel*>(key);
    return l && l->isVisibleTo(&window) ? l->text() : QString();
  }
  QString error() const { return text("auth.error"); }
  void type(const char* key, const QString& value) {
    // An ASSERT in a helper leaves the helper, not the test: the failure is recorded and the test
    // goes on with its next line.
    QLineEdit* e = edit(key);
    ASSERT_TRUE(e) << key;
    // Fields may come filled in, with the last name or the server, so the old text goes before the
    // keys are sent.
    e->clear();
    // Key by key, with the text each key gives (Cyrillic included).
    for (const QChar ch : value) QTest::sendKeyEvent(QTest::Click, e, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
  void click(const char* key) {
    auto* b = window.findChild<QAbstractButton*>(key);
    ASSERT_TRUE(b) << key;
    // A real mouse click, unlike a call of click(), goes through the widget's event handling at
    // its centre.
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Null once another page has taken over, which submit() uses as the sign of a finished sign-in.
  PelkAuthPage* authPage() const { return qobject_cast<PelkAuthPage*>(window.page()); }
  // Submits and waits until the request is over.
  void submit() {
    click("auth.submit");
    ASSERT_TRUE(authPage());
    // Asks for the page anew at each poll, because a successful sign-in replaces it and a kept
    // pointer would dangle. The wait ends on success and on refusal alike; telling them apart is
    // left to the caller.
    ASSERT_TRUE(waitUntil([this] { return !authPage() || !authPage()->model().busy(); }, 20000));
  }
  void openServerField() {
    // Clicks the toggle only while the field is hidden, as a click with the field open would close
    // it again.
    if (!edit("auth.server")->isVisibleTo(&window)) click("auth.serverToggle");
    ASSERT_TRUE(edit("auth.server")->isVisibleTo(&window));
  }
  // The home shows and the end-to-end engine runs.
  bool home() {
    // The page alone is not enough: the engine is still getting ready when home appears, and tests
    // that go on to use or replace the client need it finished. The client must exist before this
    // is called.
    return waitUntil([this] { return page() == "home" && client->e2e().ready(); }, 20000);
  }
  void signIn(const QString& name) {
    // Does not check the outcome, so tests use it for sign-ins that are refused as well as for
    // those that succeed.
    type("auth.username", name);
    type("auth.password", kSignInPassword);
    submit();
  }
  // An account that asks for an e-mail code, signed in through the page up to the code step.
  qint64 toCodeStep(const QString& name) {
    const qint64 id = seedUser(name);
    // Set on the server's account before the sign-in, since the login answer decides whether the
    // page moves to the code step.
    accounts().users.at(id).loginCodes = true;
    // Stored before the client is made, so the page opens with the test server's address filled in
    // and the tests need not type it.
    runTask(prefs->setServer(address()));
    startRoot();
    startClient();
    signIn(name);
    return id;
  }

  // Members go in reverse order, so the directory outlives the preferences file kept in it, the
  // server outlives the client, and the session outlives the gateway that refers to it.
  QTemporaryDir dir;
  testserver::TestServer server;
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  std::shared_ptr<FakeSecureStorage> secure = std::make_shared<FakeSecureStorage>();
  std::unique_ptr<PelkClient> client;
  ClientAdapter session;
  ClientGateway gateway{session};
  Providers providers;
  RootWindow window;
  std::unique_ptr<PelkApp> app;
};

}  // namespace

// Walks one account through its whole life on a profile: registration, logout, sign-in and a
// restart. No step after the registration types the server again.
TEST_F(SignInTest, RegisterThroughThePageThenLogOutAndRestore) {
  startRoot();
  EXPECT_EQ(page(), "splash");
  makeClient();
  EXPECT_EQ(page(), "splash");  // still restoring
  runTask(client->restore());
  ASSERT_EQ(page(), "authPage");
  EXPECT_EQ(edit("auth.username")->text(), "");

  // The link under the form switches between sign-in and registration; the title tells which one
  // is shown.
  click("auth.link");
  EXPECT_EQ(text("auth.title"), "Добро пожаловать");
  openServerField();
  type("auth.server", address());
  // The spaces and the @ are typed on purpose: the account is found below as alice_w, and the
  // display name arrives without its spaces.
  type("auth.username", " @alice_w ");
  type("auth.name", "  Алиса  ");
  type("auth.password", kSignInPassword);
  type("auth.repeat", kSignInPassword);
  submit();
  ASSERT_TRUE(home()) << error().toStdString();
  // Read from the server's own table, so it shows what was stored rather than what the page holds.
  // The pointer is used until the end of the test; no account is added in between.
  const testserver::Accounts::User* alice = accounts().byName("alice_w");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->displayName, "Алиса");
  EXPECT_EQ(client->server(), address());
  EXPECT_EQ(prefs->lastUsername().value_or(""), "alice_w");

  // A logout brings the page back with the last name and the server filled in.
  runTask(client->logout());
  ASSERT_EQ(page(), "authPage");
  EXPECT_EQ(edit("auth.username")->text(), "alice_w");
  EXPECT_EQ(edit("auth.server")->text(), address());
  signIn("alice_w");
  ASSERT_TRUE(home()) << error().toStdString();

  // The next start restores the session: splash, then home without the page.
  makeClient();
  // The new client exists but has not restored yet, so neither the sign-in page nor home may flash
  // up here.
  EXPECT_EQ(page(), "splash");
  runTask(client->restore());
  EXPECT_EQ(page(), "home");
  EXPECT_EQ(client->ownId(), alice->id);
}

// Runs three refusals on one page, then one in markup, and signs in at the end on that same page,
// so an earlier error must not block a later try.
TEST_F(SignInTest, ServerRefusalsShowTheirMessageUnchanged) {
  seedUser("bob_smith");
  runTask(prefs->setServer(address()));
  startRoot();
  startClient();
  ASSERT_EQ(page(), "authPage");
  EXPECT_EQ(edit("auth.server")->text(), address());

  struct Case {
    bool registration;
    const char* username;
    const char* password;
    const char* shown;
  };
  const Case cases[] = {
      {false, "bob_smith", "password2", "Неверное имя или пароль"},
      {false, "nobody_here", kSignInPassword, "Пользователь не найден"},
      {true, "bob_smith", kSignInPassword, "Имя уже занято"},
  };
  for (const Case& c : cases) {
    // Clicks the link only when the shown form is not the one the case needs. The first two cases
    // stay on sign-in without a click; the third wants registration while the title still greets a
    // returning user, so it clicks once.
    if ((text("auth.title") == "Добро пожаловать") != c.registration) click("auth.link");
    type("auth.username", c.username);
    if (c.registration) type("auth.name", "Боб");
    type("auth.password", c.password);
    if (c.registration) type("auth.repeat", c.password);
    submit();
    EXPECT_EQ(error(), QString::fromUtf8(c.shown)) << c.username;
    EXPECT_EQ(page(), "authPage");
    EXPECT_EQ(text("auth.title"), c.registration ? "Добро пожаловать" : "С возвращением");
  }
  // A refusal in markup stays plain text.
  server.answerOn("POST", "/api/auth/login", 403,
                  Json{{"code", "blocked"}, {"message", "Вход <b>закрыт</b> до утра"}}, 1);
  // The last case left the page on registration, so one click leads back to sign-in.
  click("auth.link");
  signIn("bob_smith");
  EXPECT_EQ(error(), "Вход <b>закрыт</b> до утра");
  // Checked apart from the text, because text() gives back the same string with its tags even when
  // a label renders them as rich text.
  EXPECT_EQ(window.findChild<QLabel*>("auth.error")->textFormat(), Qt::PlainText);
  // Saving a pixmap does not create folders, so the folder has to be there first.
  QDir().mkpath(PELK_UI_SHOTS_DIR);
  EXPECT_TRUE(window.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/auth_page_server_error.png")));

  // The same page then signs in.
  signIn("bob_smith");
  // The made-up 403 was set for a single request, so this sign-in is answered by the account
  // itself.
  EXPECT_TRUE(home()) << error().toStdString();
}

// Wrong passwords make the server ask for a wait: the page counts the server's wait down on
// the clock (the server's clock too), drops it when it is over, and the next try signs in.
struct SignInClock {
  FakeClock clock;
  // Declared after the clock it refers to, so it is built later and taken down earlier than the
  // clock.
  ScopedClock scoped{clock};
};
// The window on virtual time: the clock outlives the client and the window.
class TimedSignInTest : public SignInClock, public SignInTest {};

TEST_F(TimedSignInTest, TheServersWaitCountsDownOnThePage) {
  // As the program's server counts wrong passwords.
  server.area<testserver::Limits>().failedSignIns = testserver::Limits::forService().failedSignIns;
  seedUser("bob_smith");
  runTask(prefs->setServer(address()));
  startRoot();
  startClient();
  ASSERT_EQ(page(), "authPage");
  // Typed once: the name stays in its field through the refusals below, and only the password is
  // typed anew.
  type("auth.username", "bob_smith");
  // Six wrong passwords are answered as wrong, without a wait. The submission after them is the
  // first to be held back.
  for (int n = 0; n < 6; ++n) {
    type("auth.password", "password2");
    submit();
    ASSERT_EQ(error(), "Неверное имя или пароль") << n;
  }
  // Each wrong one makes the next wait twice as long: two seconds after a seventh.
  type("auth.password", kSignInPassword);
  // The password is right this time, yet the answer is still a wait: being held back does not
  // depend on what was typed.
  submit();
  EXPECT_EQ(error(), "Слишком много попыток, повторите через 1 с");
  // Lets the whole first wait of one second pass, so the next wrong password is judged again and
  // starts the doubled wait.
  clock.advance(1000);
  type("auth.password", "password2");
  submit();
  EXPECT_EQ(error(), "Неверное имя или пароль");
  type("auth.password", kSignInPassword);
  submit();
  // The advances add up to 0, 999, 1000 and 1999 ms of a 2000 ms wait. That leaves 2000, 1001,
  // 1000 and 1 ms, which rounded up to whole seconds read 2, 2, 1 and 1.
  const struct {
    qint64 advance;
    const char* shown;
  } rows[] = {{0, "2 с"}, {999, "2 с"}, {1, "1 с"}, {999, "1 с"}};
  for (const auto& row : rows) {
    clock.advance(row.advance);
    // Read straight after the advance, without waiting, so the label has to follow the clock at
    // once.
    EXPECT_EQ(error(), QStringLiteral("Слишком много попыток, повторите через ") + QString::fromUtf8(row.shown))
        << clock.nowMs();
  }
  // The last millisecond of the two seconds: the message goes by itself and the form stays.
  clock.advance(1);
  EXPECT_EQ(error(), "");
  EXPECT_EQ(page(), "authPage");
  // The right password still stands in its field from before the countdown, so submitting is
  // enough.
  submit();
  // Waiting for the page is enough here, as TearDown waits for the engine before the client goes.
  EXPECT_TRUE(waitUntil([this] { return page() == "home"; }, 20000)) << error().toStdString();
}

TEST_F(SignInTest, BadInputIsRefusedBeforeTheServer) {
  runTask(prefs->setServer(address()));
  startRoot();
  startClient();
  ASSERT_EQ(page(), "authPage");
  struct Case {
    bool registration;
    const char* username;
    const char* name;
    const char* password;
    const char* repeat;
    const char* shown;
  };
  // The values sit just past the limits: 4 and 33 characters for a name of 5 to 32, and 7 for a
  // password of at least 8. The row with "ab" breaks several rules at once and expects the name's
  // message, so the name is checked first. Three spaces count as no display name.
  const Case cases[] = {
      {false, "abcd", "", kSignInPassword, "", "Имя — не короче 5 знаков"},
      {false, "abcdefghijklmnopqrstuvwxyz0123456", "", kSignInPassword, "", "Имя — не длиннее 32 знаков"},
      {false, "ab__cd", "", kSignInPassword, "", "Только латиница, цифры и «_», начинается с буквы"},
      {false, "1abcde", "", kSignInPassword, "", "Только латиница, цифры и «_», начинается с буквы"},
      {false, "alice", "", "1234567", "", "Пароль — не короче 8 знаков"},
      {true, "ab", "Алиса", "short", "x", "Имя — не короче 5 знаков"},
      {true, "alice", "   ", kSignInPassword, kSignInPassword, "Укажите имя"},
      {true, "alice", "Алиса", kSignInPassword, "password2", "Пароли не совпадают"},
  };
  for (const Case& c : cases) {
    // The sign-in rows stand before the registration rows, so over the whole table the link is
    // clicked once.
    if ((text("auth.title") == "Добро пожаловать") != c.registration) click("auth.link");
    type("auth.username", c.username);
    if (c.registration) type("auth.name", QString::fromUtf8(c.name));
    type("auth.password", c.password);
    if (c.registration) type("auth.repeat", c.repeat);
    submit();
    EXPECT_EQ(error(), QString::fromUtf8(c.shown)) << c.username;
  }
  // This is what shows that the page itself refuses: neither the restore nor any of the eight
  // submissions made a request under /api/auth/.
  EXPECT_EQ(authRequests(), 0);
  EXPECT_EQ(page(), "authPage");
}

TEST_F(SignInTest, EmailCodeStep) {
  const qint64 id = toCodeStep("carol_k");
  ASSERT_EQ(authPage()->model().step(), SignInStep::code);
  // Being asked for a code is a next step, not a failure, so no error may show.
  EXPECT_EQ(error(), "");
  EXPECT_EQ(text("auth.title"), "Проверьте почту");
  EXPECT_EQ(text("auth.sentence"), "Введите код, отправленный на a***@example.org");
  EXPECT_TRUE(edit("auth.code")->isVisibleTo(&window));

  // Five digits, one short of the six that a code has.
  type("auth.code", "00000");
  submit();
  EXPECT_EQ(error(), "Введите шесть цифр из письма");
  // A wrong code must differ from the real one. It is 000000, unless the server happened to draw
  // exactly that; then it is 111111.
  const QString wrong = accounts().lastCode == "000000" ? QStringLiteral("111111") : QStringLiteral("000000");
  type("auth.code", wrong);
  submit();
  EXPECT_EQ(error(), "Неверный код");
  // A wrong code leaves the step open, so the right one can be typed without the password again.
  EXPECT_EQ(authPage()->model().step(), SignInStep::code);

  type("auth.code", accounts().lastCode);
  submit();
  ASSERT_TRUE(home()) << error().toStdString();
  EXPECT_EQ(client->ownId(), id);
  // The finished sign-in has used up the pending challenge.
  EXPECT_FALSE(client->pendingCode());
}

TEST_F(SignInTest, BackFromTheCodeStepDropsTheChallenge) {
  toCodeStep("carol_k");
  ASSERT_EQ(authPage()->model().step(), SignInStep::code);
  ASSERT_TRUE(client->pendingCode());
  // On the code step the same link leads back to the form instead of switching to registration.
  click("auth.link");
  // No wait stands between the click and this check, so the challenge has to be dropped within the
  // click.
  EXPECT_FALSE(client->pendingCode());
  EXPECT_EQ(text("auth.title"), "С возвращением");
  EXPECT_EQ(edit("auth.username")->text(), "carol_k");
  EXPECT_EQ(client->status(), AuthStatus::loggedOut);
}

TEST_F(SignInTest, TheLookComesFromThePreferences) {
  // Both values go into the preferences before the root and the client exist, as if an earlier run
  // had left them.
  runTask(prefs->setThemeMode("dark"));
  runTask(prefs->setUiScale(1.25));
  startRoot();
  EXPECT_EQ(Theme::current().scale(), 1);  // nothing read before the client is made
  startClient();
  ASSERT_EQ(page(), "authPage");
  EXPECT_TRUE(Theme::current().dark());
  EXPECT_DOUBLE_EQ(Theme::current().scale(), 1.25);
  auto* submitButton = window.findChild<QPushButton*>("auth.submit");
  // 54 × 1.25 is 67.5, which comes out as 68 whole pixels.
  EXPECT_EQ(submitButton->height(), 68);  // 54 × 1.25

  // A change of the look model reaches the window at once.
  providers.appearance()->setUiScale(1);
  EXPECT_EQ(Theme::current().scale(), 1);
  EXPECT_EQ(submitButton->height(), 54);
  EXPECT_EQ(prefs->uiScale(), 1);
  // The second way to change the look, through the client rather than the look model; the theme
  // must follow this one as well.
  client->setThemeMode(ThemeMode::light);
  EXPECT_FALSE(Theme::current().dark());
  // Waits until the store has written its changes, before the profile directory is removed.
  runTask(prefs->store().flush());
}

TEST_F(SignInTest, TreeProvidesItsOwnObjects) {
  Providers* tree = Providers::of(&window);
  ASSERT_EQ(tree, &providers);
  // Before the client is made there is nothing to make them over; the round-video focus
  // needs nothing.
  EXPECT_EQ(tree->appearance(), nullptr);
  EXPECT_EQ(tree->voicePlayback(), nullptr);
  // Taken before the client exists and compared again further down, to show that a client's
  // arrival does not replace it.
  CircleFocus* focus = tree->circleFocus();
  ASSERT_TRUE(focus);
  EXPECT_FALSE(focus->value());
  EXPECT_EQ(tree->client->client(), nullptr);
  // No root is started in this test, so the window has no page and the objects come from the
  // providers alone.
  startClient();
  // The client and its models reach every screen through the tree.
  EXPECT_EQ(tree->client->client(), client.get());
  // Compares addresses: the tree must hand out the client's own model, not one made beside it.
  EXPECT_EQ(&tree->client->client()->users(), &client->users());
  EXPECT_EQ(tree->voicePlayback(), nullptr);  // no media service yet

  // The client's own media service, as start-up makes it.
  MediaService& media = installMedia(*client, dir.filePath("media"));
  providers.media = [&media] { return &media; };

  // A plain child of the window that was told nothing about the providers; it has to find them
  // through its parents.
  auto* inner = new QLabel(&window);
  Providers* seen = Providers::of(inner);
  ASSERT_EQ(seen, tree);
  VoicePlayback* voice = seen->voicePlayback();
  ASSERT_TRUE(voice);
  EXPECT_EQ(seen->voicePlayback(), voice);  // made once
  EXPECT_FALSE(voice->currentId());
  EXPECT_EQ(voice->rate(), 1);
  Appearance* look = seen->appearance();
  ASSERT_TRUE(look);
  EXPECT_EQ(seen->appearance(), look);
  EXPECT_EQ(seen->circleFocus(), focus);
  int notified = 0;
  QObject::connect(focus, &CircleFocus::changed, [&] { ++notified; });
  focus->set(QStringLiteral("c-1"));
  EXPECT_EQ(focus->value().value_or(""), "c-1");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(Providers::of(nullptr), nullptr);
}

TEST_F(SignInTest, WindowScopeFollowsTheServersConfiguration) {
  // The revision stands both in the JSON and in the server's own field, and the two are kept the
  // same here.
  accounts().clientConfig = QByteArray(R"({"schema":1,"revision":3,"values":{"searchHint":"Кого ищем?"}})");
  accounts().clientConfigRevision = 3;
  runTask(prefs->setServer(address()));
  ClientRuntimeSource source(session);
  RuntimeScope scope(&source);
  providers.runtime = &scope;
  startRoot();
  // Without a client there is no configuration to read, so the built-in text shows.
  EXPECT_EQ(RuntimeScope::text(&window, "searchHint"), "Найти человека или чат");
  makeClient();
  // Started by hand with the server's address, since this test runs no restore and signs nobody
  // in.
  client->runtime().start(client->server());
  EXPECT_TRUE(waitUntil([&] { return RuntimeScope::text(&window, "searchHint") == "Кого ищем?"; }));
  EXPECT_EQ(RuntimeScope::configOf(window.page()).revision(), 3);
}


// The sign-in page offers a newer version the update model knows, above the form, boxed.
TEST_F(SignInTest, ANewerVersionIsOfferedAboveTheForm) {
  // A fresh key pair for the test: the lists are signed with it and the model is given its public
  // half.
  const SigningKeyPair signer = SigningKeyPair::generate();
  UpdatePlace place;
  place.dir = dir.filePath(QStringLiteral("update"));
  // The address and the preferences are passed as functions, so the model can be made here, before
  // the client exists.
  UpdateModel updates(UpdateDeps{[this] { return address(); }, [] { return DevCa(); },
                                 [this] { return client ? client->prefsPtr() : nullptr; }, signer.publicKey(), place});
  providers.updates = &updates;
  runTask(prefs->setServer(address()));
  startRoot();
  startClient();
  ASSERT_EQ(page(), "authPage");
  auto banner = [this] {
    auto* b = window.findChild<QWidget*>(QStringLiteral("update.banner"));
    // A missing banner and a hidden one both give null, so the checks below need not tell them
    // apart.
    return b && b->isVisibleTo(&window) ? b : nullptr;
  };
  // A list with nothing newer offers nothing.
  auto publish = [&](const char* version) {
    const pelk::testing::ReleaseList list{
        .version = QString::fromLatin1(version), .title = QStringLiteral("Быстрее и светлее"), .size = 1048576};
    // Files are stored by name, so publishing again replaces the files of the same names from the
    // earlier list.
    for (auto& [name, bytes] : list.files(signer)) server.area<testserver::ReleasesArea>().files[name] = bytes;
  };
  publish("2.0.11");
  runTask(updates.check());
  EXPECT_EQ(updates.stage(), UpdateStage::upToDate);
  EXPECT_FALSE(banner());

  publish("2.1.0");
  runTask(updates.check());
  // Looked up right after the check has finished, with no further wait.
  QWidget* shown = banner();
  ASSERT_TRUE(shown);
  EXPECT_EQ(text("update.title"), "Вышла версия 2.1.0");
  EXPECT_EQ(text("update.status"), "Быстрее и светлее");
  // Above the title, the whole width of the form, and no close button: it stays while signed out.
  auto* title = window.findChild<QLabel*>(QStringLiteral("auth.title"));
  // Both points are turned into window coordinates first, as y values of widgets with different
  // parents cannot be compared.
  EXPECT_LT(shown->mapTo(&window, QPoint()).y(), title->mapTo(&window, QPoint()).y());
  EXPECT_EQ(shown->width(), title->width());
  auto* close = shown->findChild<QWidget*>(QStringLiteral("update.dismiss"));
  EXPECT_TRUE(!close || !close->isVisibleTo(&window));
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      // Lets the layout take the new scale before the picture is taken.
      QApplication::processEvents();
      QDir().mkpath(PELK_UI_SHOTS_DIR);
      // The scale goes into the name as a percentage: dark at 1.5 gives
      // sign_in_update_night_150.png.
      const QString name = QStringLiteral(PELK_UI_SHOTS_DIR "/sign_in_update_%1_%2.png").arg(dark ? "night" : "day").arg(int(scale * 100));
      EXPECT_TRUE(window.grab().save(name));
    }
  }
  // The model is a local of this test and the window lives on into TearDown, so the pointer is
  // cleared before the model goes.
  providers.updates = nullptr;
}
