// The root without page factories: the older sign-in screen and home shell on a real client
// session against the test server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/pelk_app.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "app/workspace.h"
#include "appearance/appearance.h"
#include "auth/auth_screen.h"
#include "bytes.h"
#include "config/config.h"
#include "data/prefs.h"
#include "home/chat_list_pane.h"
#include "home/home_shell.h"
#include "home/menu_drawer.h"
#include "pelk_v2/client_adapters.h"
#include "notify/notifier.h"
#include "platform/pref_store.h"
#include "platform/secure_storage.h"
#include "run_task.h"
#include "server_accounts.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "test_server.h"
#include "theme/theme.h"
#include "vault.h"
#include "widgets/menus.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::spin;
using pelk::testing::waitUntil;

namespace {

// Used both for deriving a seeded account's keys and for typing into the form, so the two have to
// stay the same.
constexpr const char* kShellPassword = "password1";

TEST(HomeShellRules, TitleAndListWidth) {
  struct Title {
    int unread;
    // Zero and negative counts both leave the plain name.
    const char* text;
  } titles[] = {{-1, "Pelk"}, {0, "Pelk"}, {1, "(1) Pelk"}, {3, "(3) Pelk"}};
  for (const auto& c : titles) EXPECT_EQ(HomeShell::titleFor(c.unread), QString::fromUtf8(c.text)) << c.unread;
  EXPECT_EQ(HomeShell::listWidthFor(std::nullopt, 1000), 300);
  // The upper limit shrinks with the space: 1000 − 380 = 620 cuts a stored 700 down. At 500 the
  // same sum gives 120, the limit stops at the floor of 260, and even the default width of 300 has
  // to yield.
  EXPECT_EQ(HomeShell::listWidthFor(700, 1000), 620);
  EXPECT_EQ(HomeShell::listWidthFor(std::nullopt, 500), 260);
}

TEST(AuthScreenRules, ServerLabel) {
  // An empty setting falls back to the built-in server, so the expected host is worked out by the
  // same function instead of being written here.
  const QString host = QUrl(AppConfig::normalizeServer(QString())).host();
  ASSERT_FALSE(host.isEmpty());
  EXPECT_EQ(AuthScreen::serverLabel(QString()), QStringLiteral("Сервер: ") + host);
  // The label keeps the host and drops the scheme, the port and the trailing slash.
  EXPECT_EQ(AuthScreen::serverLabel(QStringLiteral("https://chat.example.org:8443/")), QStringLiteral("Сервер: chat.example.org"));
}

// Runs a real client against the test server inside a real window. PelkApp swaps the window's page
// between the sign-in screen and the home shell as the session changes, and the helpers find the
// current page's widgets by object name.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(server.start());
    Motion::setReduced(true);
    providers.client = &session;
    providers.calls = &calls;
    providers.notifier = &notifier;
    providers.updates = &updates;
    // The client doesn't exist yet when this is set, so the function looks it up at call time and
    // gives null until then.
    providers.prefs = [this] { return client ? client->prefsPtr() : nullptr; };
    window.setProviders(&providers);
    window.resize(1000, 760);
    window.show();
    // The address has to be in the preferences before the client is built from them, so that its
    // requests go to the test server.
    runTask(prefs->setServer(address()));
    app = std::make_unique<PelkApp>(window, session);
    client = std::make_unique<PelkClient>(prefs, std::nullopt, secure);
    session.attach(client.get());
    // Restoring comes last, once the window, the app and the session are connected, so its outcome
    // can decide which page shows.
    runTask(client->restore());
  }
  void TearDown() override {
    // A signed-in client may still be preparing its encryption; waiting here avoids destroying it
    // halfway through.
    if (client && client->status() == AuthStatus::loggedIn) waitUntil([this] { return client->e2e().ready(); });
    // The app goes first, so nothing reacts to what follows. The page is then replaced, which
    // removes the screens that use the client, and after that the client itself can go.
    app.reset();
    window.setPage(new QWidget);
    client.reset();
    spin(20);
    // Theme and motion settings are shared by the whole process, so they are put back for the
    // tests that follow.
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    Motion::setReduced(false);
  }

  QString address() const { return server.baseUrl().toString(); }
  testserver::Accounts& accounts() { return server.area<testserver::Accounts>(); }
  qint64 seedUser(const QString& name) {
    const QByteArray salt = randomBytes(16);
    // The keys come from the same password, salt and iteration count that the client will use at
    // sign-in. The server receives the derived authKey, not the password.
    const LoginKeys keys = LoginKeys::deriveBlocking(kShellPassword, salt, int(PelkClient::kMinIterations));
    return accounts().addUser(name, name, salt, PelkClient::kMinIterations, keys.authKey);
  }
  // Null when another page is showing, so this and shell() also serve as the test for which page
  // is current.
  AuthScreen* screen() const { return qobject_cast<AuthScreen*>(window.page()); }
  HomeShell* shell() const { return qobject_cast<HomeShell*>(window.page()); }
  QLineEdit* edit(const char* key) const { return window.findChild<QLineEdit*>(key); }
  QString error() const {
    auto* l = window.findChild<QLabel*>("auth.error");
    // Visibility is judged relative to the window, and a hidden message counts as no error.
    return l && l->isVisibleTo(&window) ? l->text() : QString();
  }
  void type(const char* key, const QString& value) {
    QLineEdit* e = edit(key);
    ASSERT_TRUE(e) << key;
    e->clear();
    // The characters go in as key events instead of setText(), so the field's own input handling
    // runs as it does for a person typing.
    for (const QChar ch : value) QTest::sendKeyEvent(QTest::Click, e, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
  void click(const char* key) {
    auto* b = window.findChild<QAbstractButton*>(key);
    ASSERT_TRUE(b) << key;
    ASSERT_TRUE(b->isVisibleTo(&window)) << key;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Presses the button and waits until the request is over.
  void submit(const char* key = "auth.submit") {
    click(key);
    ASSERT_TRUE(waitUntil([this] { return !screen() || !screen()->busy(); }, 20000));
  }
  // The shell can appear before the encryption is ready, so both are required.
  bool home() {
    return waitUntil([this] { return shell() && client->e2e().ready(); }, 20000);
  }
  void shots(const QString& name, QSize size = {1000, 760}) {
    QDir().mkpath(QStringLiteral(PELK_UI_SHOTS_DIR));
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        // The window grows with the scale, 1000 × 760 becoming 1500 × 1140 at 1.5, so the larger
        // pictures show the same layout and not a cramped one. Four files result: day and night at
        // both scales.
        window.resize(size * scale);
        QApplication::processEvents();
        const QString file = QStringLiteral(PELK_UI_SHOTS_DIR "/shell_") + name +
                             (dark ? QStringLiteral("_night") : QStringLiteral("_day")) +
                             (scale > 1 ? QStringLiteral("_150") : QStringLiteral("_100")) + QStringLiteral(".png");
        EXPECT_TRUE(window.grab().save(file));
      }
    }
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    window.resize(size);
    QApplication::processEvents();
  }

  // The order of the members matters: preferences and updates use the directory, and the notifier
  // takes the calls. Destruction runs in reverse, so what refers to another member goes before it.
  QTemporaryDir dir;
  testserver::TestServer server;
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  std::shared_ptr<FakeSecureStorage> secure = std::make_shared<FakeSecureStorage>();
  std::unique_ptr<PelkClient> client;
  ClientAdapter session;
  CallManager calls{quietCallDeps()};
  Notifier notifier{nullptr, calls, NotifierDeps::quiet()};
  UpdateModel updates{UpdateDeps{[this] { return server.baseUrl().toString(); }, [] { return DevCa(); },
                                 [this] { return prefs; }, QByteArray(),
                                 UpdatePlace{dir.filePath(QStringLiteral("update")), QString(), {}, {}}}};
  // The release lists the update model asked the server for.
  int listFetches() const {
    int n = 0;
    // Each comparison adds 0 or 1. The path has to match exactly, so other requests under
    // "/releases/" don't count.
    for (const auto& r : server.requests()) n += r.method == "GET" && r.rawPath == "/releases/version.json";
    return n;
  }
  Providers providers;
  RootWindow window;
  std::unique_ptr<PelkApp> app;
};

}  // namespace

// Registration, a refused login with its update check, a code login typed with letters, then
// the shell.
TEST_F(ShellTest, SignInThroughTheOlderScreenThenTheShell) {
  ASSERT_TRUE(screen());
  EXPECT_EQ(window.findChild<QAbstractButton*>("auth.serverButton")->text(),
            QStringLiteral("Сервер: ") + server.baseUrl().host());
  shots(QStringLiteral("auth_login"));

  // Validation comes before any request, in the sign-in page's order.
  click("auth.register");
  type("auth.username", QStringLiteral("ab"));
  type("auth.password", QStringLiteral("short"));
  // Both the name and the password are too short here, and the message about the name must win.
  submit();
  EXPECT_EQ(error(), QStringLiteral("Имя — не короче 5 знаков"));
  // The leading "@" may be typed but is not part of the name: the account is later found as
  // "dora_x".
  type("auth.username", QStringLiteral("@dora_x"));
  type("auth.name", QStringLiteral("Дора"));
  type("auth.password", QString::fromLatin1(kShellPassword));
  type("auth.repeat", QStringLiteral("password2"));
  submit();
  EXPECT_EQ(error(), QStringLiteral("Пароли не совпадают"));
  // Mistakes caught in the form must not start an update check; that is left to refusals from the
  // server.
  EXPECT_EQ(listFetches(), 0);
  type("auth.repeat", QString::fromLatin1(kShellPassword));
  shots(QStringLiteral("auth_registration"));
  submit();
  ASSERT_TRUE(home()) << error().toStdString();
  EXPECT_TRUE(accounts().byName("dora_x"));
  runTask(client->logout());
  ASSERT_TRUE(waitUntil([this] { return screen() != nullptr; }));
  // After signing out, the form comes back with the last name filled in.
  EXPECT_EQ(edit("auth.username")->text(), QStringLiteral("dora_x"));

  // A refusal shows its message as the server sent it, and asks for one silent update check.
  seedUser("carol_k");
  accounts().users.at(accounts().byName("carol_k")->id).loginCodes = true;
  // The refusal is prepared for one request, so submitting the same form again reaches the real
  // login and its code step. The tags in the message must show as plain text and not as
  // formatting.
  server.answerOn("POST", "/api/auth/login", 403, Json{{"code", "blocked"}, {"message", "Вход <b>закрыт</b> до утра"}}, 1);
  type("auth.username", QStringLiteral("carol_k"));
  type("auth.password", QString::fromLatin1(kShellPassword));
  submit();
  EXPECT_EQ(error(), QStringLiteral("Вход <b>закрыт</b> до утра"));
  // The check runs on its own after the refusal, so its request may arrive later than the message.
  EXPECT_TRUE(waitUntil([this] { return listFetches() == 1; }));
  shots(QStringLiteral("auth_error"));

  // The code step: the code goes as typed, letters included; "Назад" drops the challenge.
  submit();
  ASSERT_TRUE(waitUntil([this] { return screen() && screen()->codeStep(); }));
  EXPECT_EQ(error(), QString());
  EXPECT_TRUE(window.findChild<QLabel*>("auth.subtitle")->text().startsWith(QStringLiteral("Код отправлен на ")));
  shots(QStringLiteral("auth_code"));
  click("auth.back");
  ASSERT_TRUE(waitUntil([this] { return screen() && !screen()->codeStep(); }));
  submit();
  ASSERT_TRUE(waitUntil([this] { return screen() && screen()->codeStep(); }));
  type("auth.code", QStringLiteral("12ab56"));
  // Marks where the requests of this attempt begin, so the search below ignores earlier ones.
  const int before = int(server.requests().size());
  submit("auth.confirm");
  EXPECT_FALSE(error().isEmpty());
  // A wrong code is a refusal too and asks for a second update check.
  EXPECT_TRUE(waitUntil([this] { return listFetches() == 2; }));
  bool sentAsTyped = false;
  for (qsizetype i = before; i < server.requests().size(); ++i) {
    sentAsTyped |= server.requests()[i].body.contains("12ab56");
  }
  EXPECT_TRUE(sentAsTyped);
  // Going back and submitting again started a new challenge, so the latest code is the one that
  // fits.
  type("auth.code", accounts().lastCode);
  submit("auth.confirm");
  ASSERT_TRUE(home()) << error().toStdString();
  // The successful sign-in adds no further check.
  EXPECT_EQ(listFetches(), 2);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Pelk"));
}

// The shell's layout: the breakpoint, the splitter, the title and the drawer.
TEST_F(ShellTest, ShellLayoutTitleAndDrawer) {
  seedUser("erin_m");
  type("auth.username", QStringLiteral("erin_m"));
  type("auth.password", QString::fromLatin1(kShellPassword));
  submit();
  ASSERT_TRUE(home()) << error().toStdString();
  HomeShell* s = shell();

  // 819 is the last narrow width and 820 the first wide one, so the pair pins the breakpoint from
  // both sides.
  window.resize(819, 700);
  QApplication::processEvents();
  // If the window system did not grant this width, the layout checks below would mean nothing, so
  // the test stops here.
  ASSERT_EQ(s->width(), 819);
  EXPECT_FALSE(s->wide());
  EXPECT_TRUE(s->bottomTabs()->isVisible());
  EXPECT_EQ(s->bottomTabs()->height(), 64);
  EXPECT_TRUE(s->pane()->isVisible());
  shots(QStringLiteral("narrow"), {819, 700});
  window.resize(820, 700);
  QApplication::processEvents();
  EXPECT_TRUE(s->wide());
  EXPECT_FALSE(s->bottomTabs()->isVisible());
  EXPECT_TRUE(s->rail()->isVisible());
  EXPECT_EQ(s->rail()->selected(), HomeShellRail::chats);

  // The list card: listWidthFor(none, 1200 − 112) = clamp(293.8, 300, 360) = 300.
  window.resize(1200, 760);
  QApplication::processEvents();
  EXPECT_EQ(s->listCard()->width(), 300);
  // The card starts at 84 and is 300 wide, so the splitter begins at 383, one pixel over the
  // card's edge.
  EXPECT_EQ(s->splitter()->x(), 84 + 300 - 1);
  EXPECT_EQ(s->splitter()->width(), 9);
  shots(QStringLiteral("wide"), {1200, 760});

  // Dragging stores whole pixels, within 260 .. clamp(1200 − 492, 260, 640) = 640.
  auto drag = [&](double dx) {
    const QPointF start(4, 300), end(4 + dx, 300);
    QMouseEvent press(QEvent::MouseButtonPress, start, s->splitter()->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(s->splitter(), &press);
    // A move names no button of its own, while the held left button is given separately; that is
    // how Qt reports a drag.
    QMouseEvent move(QEvent::MouseMove, end, s->splitter()->mapToGlobal(end), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(s->splitter(), &move);
    QMouseEvent release(QEvent::MouseButtonRelease, end, s->splitter()->mapToGlobal(end), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(s->splitter(), &release);
  };
  Appearance* look = providers.appearance();
  ASSERT_TRUE(look);
  // 300 + 40.6 = 340.6, stored as 341. Each later drag starts from where the last one ended, and
  // 1000 pixels either way is enough to hit both limits.
  drag(40.6);
  EXPECT_EQ(look->listWidth(), 341);
  EXPECT_EQ(s->listCard()->width(), 341);
  drag(1000);
  EXPECT_EQ(look->listWidth(), 640);
  drag(-1000);
  EXPECT_EQ(look->listWidth(), 260);
  QTest::mouseDClick(s->splitter(), Qt::LeftButton);
  // The double click removes the stored width instead of storing 300, so the list goes back to
  // following the window.
  EXPECT_FALSE(look->listWidth().has_value());
  EXPECT_EQ(s->listCard()->width(), 300);

  // The title follows the unread count.
  notifier.setUnread(3);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("(3) Pelk"));
  // A negative count takes the number out of the title again.
  notifier.setUnread(-1);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Pelk"));

  // The list's menu button opens the shell's drawer.
  QTest::mouseClick(window.findChild<QAbstractButton*>("home.menu"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return window.findChild<MenuDrawer*>() != nullptr; }));
  EXPECT_TRUE(window.findChild<MenuDrawer*>()->isVisible());
  shots(QStringLiteral("drawer"), {1200, 760});
}
