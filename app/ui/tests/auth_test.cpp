/*
 * Exercises the sign-in controller on its own and then the page built on it, with a fake gateway
 * that records each call as a list of strings and can be told to fail, hold or ask for a code. The
 * controller tests submit a set of fields and read back error, step, busy state and recorded
 * calls. The page tests drive real widgets by object name, so input passes from field to
 * controller to gateway and back to labels. Theme, scale and the replaced clock are shared by the
 * whole process, so tests that change the scale put it back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "auth/auth_controller.h"
#include "auth/auth_page.h"
#include "errors.h"
#include "fake_gateway.h"
#include "json.h"
#include "run_task.h"
#include "theme/theme.h"
#include "widgets/controls.h"

using namespace pelk;
using pelk::testing::FakeGateway;
using pelk::testing::runTask;

namespace {

// Holds the arguments of one submit in the order AuthController::submit takes them, so a row such
// as {"", "", "password1", "", "", "alice"} sets just password and username.
struct Fields {
  QString code, name, password, repeat, server, username;
};

// An ordinary function, not a coroutine: it calls c.submit at once and hands the task on, so the
// caller decides whether to run it to its end (runTask) or leave it in flight (spawn).
QCoro::Task<void> submit(AuthController& c, const Fields& f) {
  return c.submit(f.code, f.name, f.password, f.repeat, f.server, f.username);
}

}  // namespace

// Each row gives one step with its fields and the single text expected; nullptr means the input is
// accepted. The rows also fix the order of the checks: "ab" with a short password and a different
// repeat reports the user name first.
TEST(AuthController, ValidationTexts) {
  struct Case { SignInStep step; Fields f; const char* error; };
  // The rows sit on the limits: 4 and 33 characters for the user name, 7 for the password, 65 for
  // the name, 5 and 7 digits for the code. "ab__cd", "1abcde" and "abcde_" are long enough and
  // fail on their form alone. Eight spaces pass as a password because it isn't trimmed, while "
  // 123456 " passes as a code because it is.
  const Case cases[] = {
      {SignInStep::login, {"", "", "password1", "", "", "abcd"}, "Имя — не короче 5 знаков"},
      {SignInStep::login, {"", "", "password1", "", "", QString(33, 'a')}, "Имя — не длиннее 32 знаков"},
      {SignInStep::login, {"", "", "password1", "", "", "ab__cd"}, "Только латиница, цифры и «_», начинается с буквы"},
      {SignInStep::login, {"", "", "password1", "", "", "1abcde"}, "Только латиница, цифры и «_», начинается с буквы"},
      {SignInStep::login, {"", "", "password1", "", "", "abcde_"}, "Только латиница, цифры и «_», начинается с буквы"},
      {SignInStep::login, {"", "", "1234567", "", "", "alice"}, "Пароль — не короче 8 знаков"},
      {SignInStep::login, {"", "", "        ", "", "", "alice"}, nullptr},
      {SignInStep::register_, {"", "", "short", "x", "", "ab"}, "Имя — не короче 5 знаков"},
      {SignInStep::register_, {"", "   ", "password1", "password1", "", "alice"}, "Укажите имя"},
      {SignInStep::register_, {"", QString(65, 'x'), "password1", "password1", "", "alice"}, "Имя — не длиннее 64 знаков"},
      {SignInStep::register_, {"", "Алиса", "password1", "password2", "", "alice"}, "Пароли не совпадают"},
      {SignInStep::register_, {"", "Алиса", "password1", "password1", "", "alice"}, nullptr},
      {SignInStep::code, {"12345", "", "", "", "", ""}, "Введите шесть цифр из письма"},
      {SignInStep::code, {"1234567", "", "", "", "", ""}, "Введите шесть цифр из письма"},
      {SignInStep::code, {"12a456", "", "", "", "", ""}, "Введите шесть цифр из письма"},
      {SignInStep::code, {" 123456 ", "", "", "", "", ""}, nullptr},
  };
  for (const Case& c : cases) {
    const auto e = AuthController::validate(c.step, c.f.code, c.f.name, c.f.password, c.f.repeat, c.f.username);
    // value_or turns a missing error into a readable mismatch. In the other branch e is
    // dereferenced only when the expectation fails, since gtest evaluates the streamed message
    // just then, and at that point e holds a text.
    if (c.error) EXPECT_EQ(e.value_or("(none)"), QString::fromUtf8(c.error)) << c.f.username.toStdString();
    else EXPECT_FALSE(e) << e->toStdString();
  }
}

// Validation runs before the gateway is touched: a password of seven characters leaves an error,
// no recorded call and the same step.
TEST(AuthController, InvalidInputSendsNothing) {
  FakeGateway gw;
  AuthController c(gw);
  runTask(submit(c, {"", "", "1234567", "", "", "alice"}));
  EXPECT_EQ(c.error(), "Пароль — не короче 8 знаков");
  EXPECT_TRUE(gw.calls.isEmpty());
  EXPECT_EQ(c.step(), SignInStep::login);
}

TEST(AuthController, SendsNormalisedUsernameAndTrimmedName) {
  FakeGateway gw;
  AuthController c(gw);
  // The controller starts at the login step, so registration has to be selected before submit or
  // the name and repeat would play no part.
  c.select(SignInStep::register_);
  runTask(submit(c, {"", "  Алиса  ", "pass word", "pass word", " host:1 ", "  @alice "}));
  ASSERT_EQ(gw.calls.size(), 1);
  // Shows what is cleaned and what is passed on: "  @alice " loses its spaces and the "@", the
  // name loses its outer spaces, but the server keeps its spaces and the password the one inside
  // it.
  EXPECT_EQ(gw.calls[0], QStringList({"register", " host:1 ", "alice", "Алиса", "pass word"}));
  EXPECT_FALSE(c.error());
  EXPECT_FALSE(c.busy());
}

// With codeHint set, the fake answers a login by asking for a code. That is a change of step and
// not a failure, hence no error and busy already cleared.
TEST(AuthController, CodeRequiredMovesToCodeStepAndBackDropsIt) {
  FakeGateway gw;
  gw.codeHint = "a***@mail.example";
  AuthController c(gw);
  runTask(submit(c, {"", "", "password1", "", "", "alice"}));
  EXPECT_EQ(c.step(), SignInStep::code);
  EXPECT_FALSE(c.error());
  EXPECT_FALSE(c.busy());
  runTask(submit(c, {" 654321 ", "", "", "", "", ""}));
  EXPECT_EQ(gw.calls.last(), QStringList({"confirm", "654321"}));
  // Going back from the code step also tells the gateway to drop the waiting sign-in, so nothing
  // stays pending there.
  c.back();
  EXPECT_EQ(gw.calls.last(), QStringList({"cancelCode"}));
  EXPECT_FALSE(gw.pending);
  EXPECT_EQ(c.step(), SignInStep::login);
}

// An ApiError carries a text meant for the user and is shown as it is, even with status 0 for a
// network failure. Other exceptions, StateError included, are replaced by the general kFailed
// text, so their own wording doesn't reach the screen.
TEST(AuthController, FailureTexts) {
  struct Case { std::function<void()> fail; QString shown; };
  const Case cases[] = {
      {[] { throw ApiError(401, "bad_credentials", "Неверное имя или пароль"); }, "Неверное имя или пароль"},
      {[] { throw ApiError(0, "network", "Сервер не отвечает"); }, "Сервер не отвечает"},
      {[] { throw StateError("Нет соединения с сервером"); }, AuthController::kFailed},
      {[] { throw std::runtime_error("boom"); }, AuthController::kFailed},
  };
  for (const Case& k : cases) {
    FakeGateway gw;
    gw.fail = k.fail;
    AuthController c(gw);
    c.select(SignInStep::register_);
    runTask(submit(c, {"", "Алиса", "password1", "password1", "", "alice"}));
    EXPECT_EQ(c.error(), k.shown);
    // A failure keeps the user on the registration step and clears busy, so the same form can be
    // sent again.
    EXPECT_EQ(c.step(), SignInStep::register_);
    EXPECT_FALSE(c.busy());
  }
}

// While one submit is held by the gateway, select, back and a second submit must all do nothing.
TEST(AuthController, BusyBlocksSelectBackAndSubmit) {
  // The clock is declared before the scope that installs it, so it is destroyed after it. The held
  // call ends only when advance moves this clock.
  FakeClock clock;
  ScopedClock scoped(clock);
  FakeGateway gw;
  gw.holdMs = 1000;
  AuthController c(gw);
  // The first submit is spawned because it can't finish until the clock moves. The second can go
  // through runTask, since a busy controller refuses it without waiting.
  spawn(submit(c, {"", "", "password1", "", "", "alice"}), "test");
  EXPECT_TRUE(c.busy());
  c.select(SignInStep::register_);
  c.back();
  runTask(submit(c, {"", "", "password1", "", "", "alice"}));
  EXPECT_EQ(c.step(), SignInStep::login);
  EXPECT_EQ(gw.calls.size(), 1);
  clock.advance(1000);
  EXPECT_FALSE(c.busy());
}

// Gives every page test a new gateway. As a member it outlives the page, a local of the test body
// that holds on to it.
class AuthPageTest : public ::testing::Test {
 protected:
  // Starts each test from the light theme. The scale isn't set here, so a test that changes it
  // must set it back to 1.
  void SetUp() override { Theme::current().apply(PelkTheme::light(), false); }
  // Looks a field up by object name and returns null when no line edit has it. Callers use the
  // result directly, so renaming a field in the page means changing the keys here.
  QLineEdit* edit(PelkAuthPage& p, const char* key) { return p.findChild<QLineEdit*>(key); }
  // isVisibleTo asks whether w would be seen if p were, so it also works out hidden parents
  // between the two. A null w counts as not shown.
  bool shown(PelkAuthPage& p, QWidget* w) { return w && w->isVisibleTo(&p); }
  FakeGateway gw;
};

// The switch falls exactly between 939 and 940 px of width, and the side padding changes with it
// from 20 to 40.
TEST_F(AuthPageTest, WideLayoutFromNineHundredForty) {
  PelkAuthPage page(gw);
  page.resize(939, 700);
  page.show();
  QWidget* panel = page.findChild<QWidget*>("auth.panel");
  EXPECT_FALSE(shown(page, panel));
  EXPECT_FALSE(page.wide());
  page.resize(940, 700);
  EXPECT_TRUE(page.wide());
  EXPECT_TRUE(shown(page, panel));
  EXPECT_EQ(page.formSidePadding(), 40);
  page.resize(390, 700);
  // A window can't be resized below the minimum of its layout. A width still above 390 here means
  // some content is too wide, and the hint printed on failure tells by how much.
  EXPECT_EQ(page.width(), 390) << page.minimumSizeHint().width();
  EXPECT_EQ(page.formSidePadding(), 20);
}

TEST_F(AuthPageTest, FieldsFollowTheStep) {
  // Set before the page is built, since the page fills the user name from it.
  gw.last = "bob_smith";
  PelkAuthPage page(gw);
  page.resize(600, 900);
  page.show();
  // QApplication::focusWidget reports a widget only in the active window, and the focus check at
  // the end relies on it.
  QApplication::setActiveWindow(&page);
  EXPECT_EQ(edit(page, "auth.username")->text(), "bob_smith");
  EXPECT_EQ(edit(page, "auth.server")->text(), "https://pelk.example");
  EXPECT_EQ(page.findChild<QLabel*>("auth.title")->text(), "С возвращением");
  EXPECT_FALSE(shown(page, edit(page, "auth.name")));
  QTest::mouseClick(page.findChild<QPushButton*>("auth.link"), Qt::LeftButton);
  EXPECT_EQ(page.findChild<QLabel*>("auth.title")->text(), "Добро пожаловать");
  EXPECT_TRUE(shown(page, edit(page, "auth.name")));
  EXPECT_TRUE(shown(page, edit(page, "auth.repeat")));
  EXPECT_EQ(page.findChild<QPushButton*>("auth.submit")->text(), "Создать аккаунт");
  // Enter in the password field moves on in registration.
  edit(page, "auth.password")->setFocus();
  QTest::keyClicks(edit(page, "auth.password"), "password1");
  QTest::keyClick(edit(page, "auth.password"), Qt::Key_Return);
  // In registration Enter moves to the repeat field and sends nothing, while in login the same key
  // submits.
  EXPECT_TRUE(gw.calls.isEmpty());
  EXPECT_EQ(QApplication::focusWidget(), edit(page, "auth.repeat"));
}

// The user-name field shows its "@" once, as the icon before the name, in both forms.
TEST_F(AuthPageTest, TheUserNameFieldShowsOneAt) {
  gw.last = "alice";
  PelkAuthPage page(gw);
  page.resize(600, 900);
  page.show();
  // Counts "@" as text only: visible labels beside the field, plus characters in the field itself.
  // An icon isn't text, so the right count is 0, and a second "@" written by either would raise
  // it.
  const auto ats = [&] {
    int n = 0;
    for (auto* label : edit(page, "auth.username")->parentWidget()->findChildren<QLabel*>()) {
      if (label->isVisibleTo(&page) && label->text().contains(u'@')) ++n;
    }
    return n + int(edit(page, "auth.username")->text().count(u'@'));
  };
  EXPECT_EQ(ats(), 0);
  QTest::mouseClick(page.findChild<QPushButton*>("auth.link"), Qt::LeftButton);
  ASSERT_TRUE(shown(page, edit(page, "auth.name")));
  EXPECT_EQ(ats(), 0);
  EXPECT_EQ(edit(page, "auth.username")->text(), "alice");
}

TEST_F(AuthPageTest, EnterSubmitsLoginAndShowsServerErrorUnchanged) {
  gw.fail = [] { throw ApiError(403, "blocked", "Аккаунт заблокирован <b>навсегда</b>"); };
  PelkAuthPage page(gw);
  page.resize(600, 900);
  page.show();
  QTest::keyClicks(edit(page, "auth.username"), "@alice");
  QTest::keyClicks(edit(page, "auth.password"), "password1");
  QTest::keyClick(edit(page, "auth.password"), Qt::Key_Return);
  // Both conditions are needed: before the submit starts the model isn't busy either, so the first
  // alone could hold too early.
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return !page.model().busy() && !gw.calls.isEmpty(); }));
  EXPECT_EQ(gw.calls[0], QStringList({"login", "https://pelk.example", "alice", "password1"}));
  auto* error = page.findChild<QLabel*>("auth.error");
  EXPECT_TRUE(shown(page, error));
  EXPECT_EQ(error->text(), "Аккаунт заблокирован <b>навсегда</b>");
  // With its default format a QLabel would take the tags for markup. Plain text keeps the server's
  // words, "<b>" included, as they were sent.
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
}

TEST_F(AuthPageTest, CodeStepTakesSixDigitsOnly) {
  // An empty hint still leads to the code step, but the sentence then speaks of the user's mail
  // without an address.
  gw.codeHint = "";
  PelkAuthPage page(gw);
  page.resize(600, 900);
  page.show();
  QTest::keyClicks(edit(page, "auth.username"), "alice");
  QTest::keyClicks(edit(page, "auth.password"), "password1");
  QTest::mouseClick(page.findChild<QPushButton*>("auth.submit"), Qt::LeftButton);
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return page.model().step() == SignInStep::code; }));
  EXPECT_EQ(page.findChild<QLabel*>("auth.sentence")->text(), "Введите код, отправленный на вашу почту");
  EXPECT_TRUE(shown(page, edit(page, "auth.code")));
  EXPECT_FALSE(shown(page, edit(page, "auth.password")));
  // The letter is dropped and doesn't use up a place, so 1 2 3 4 5 6 go in and the 7 is refused.
  QTest::keyClicks(edit(page, "auth.code"), "12a34567");
  EXPECT_EQ(edit(page, "auth.code")->text(), "123456");
  EXPECT_EQ(page.findChild<QPushButton*>("auth.link")->text(), "Вернуться ко входу");
}

TEST_F(AuthPageTest, BusyDisablesEverything) {
  FakeClock clock;
  ScopedClock scoped(clock);
  gw.holdMs = 500;
  PelkAuthPage page(gw);
  page.resize(600, 900);
  page.show();
  QTest::keyClicks(edit(page, "auth.username"), "alice");
  QTest::keyClicks(edit(page, "auth.password"), "password1");
  QTest::mouseClick(page.findChild<QPushButton*>("auth.submit"), Qt::LeftButton);
  // No waiting is needed: the click starts the submit directly, and the gateway then holds it
  // until the clock moves 500 ms.
  ASSERT_TRUE(page.model().busy());
  for (const char* key : {"auth.username", "auth.password", "auth.server"}) EXPECT_FALSE(edit(page, key)->isEnabled()) << key;
  EXPECT_FALSE(page.findChild<QPushButton*>("auth.submit")->isEnabled());
  EXPECT_TRUE(page.findChild<FilledButton*>("auth.submit")->busy());
  EXPECT_FALSE(page.findChild<QPushButton*>("auth.link")->isEnabled());
  clock.advance(500);
  EXPECT_TRUE(edit(page, "auth.username")->isEnabled());
}

// The page on screen must follow a new scale without being rebuilt: 54 px of height become 81 at
// 1.5, and the 24 px font is 16 times 1.5. The same button pointer is read throughout.
TEST_F(AuthPageTest, ScaleChangesAtRunTime) {
  PelkAuthPage page(gw);
  page.resize(600, 900);
  page.show();
  auto* submit = page.findChild<QPushButton*>("auth.submit");
  EXPECT_EQ(submit->height(), 54);
  Theme::current().setScale(1.5);
  EXPECT_EQ(submit->height(), 81);
  EXPECT_EQ(edit(page, "auth.username")->font().pixelSize(), 24);
  Theme::current().setScale(1);
  EXPECT_EQ(submit->height(), 54);
}

// Milliseconds are rounded up to whole seconds first and split into minutes after that. So 59999
// becomes 60 s and reads as one minute, 60001 becomes 61 s, and 125000 is 2 minutes and 5 seconds.
// A part equal to zero is left out.
TEST(AuthController, TheWaitTextNamesTheWholeTimeLeft) {
  const struct {
    qint64 leftMs;
    const char* shown;
  } rows[] = {
      {1, "1 с"}, {1000, "1 с"}, {1001, "2 с"}, {38000, "38 с"}, {59999, "1 мин"}, {60000, "1 мин"},
      {60001, "1 мин 1 с"}, {125000, "2 мин 5 с"}, {900000, "15 мин"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AuthController::waitError(row.leftMs),
              QStringLiteral("Слишком много попыток, повторите через ") + QString::fromUtf8(row.shown))
        << row.leftMs;
  }
}

// The server's refusal names a wait: the page counts it down on the clock, whole seconds up,
// and the error goes when the wait is over; another step or a new try ends the count. Its
// pictures: day and night, 100 % and 150 %.
TEST_F(AuthPageTest, TheWaitOfTooManyTriesCountsDownAndEnds) {
  FakeClock clock;
  ScopedClock scoped(clock);
  gw.fail = [] {
    throw ApiError(429, "too_many", "Слишком много попыток, повторите через 38 с", Json{{"retryAfterMs", 37400}});
  };
  const QString wait = QStringLiteral("Слишком много попыток, повторите через ");
  // setText replaces the old contents, so this can run again on the same page. The ASSERT inside
  // leaves only the lambda, not the test.
  const auto tryOnce = [&](PelkAuthPage& page) {
    edit(page, "auth.username")->setText("alice");
    edit(page, "auth.password")->setText("password1");
    QTest::mouseClick(page.findChild<QPushButton*>("auth.submit"), Qt::LeftButton);
    ASSERT_TRUE(pelk::testing::waitUntil([&] { return !page.model().busy() && page.model().error(); }));
  };
  {
    PelkAuthPage page(gw);
    page.resize(600, 900);
    page.show();
    tryOnce(page);
    auto* error = page.findChild<QLabel*>("auth.error");
    // The advances add up. From 37400 ms left, 399 leaves 37001 (still 38 s) and 1 more leaves
    // 37000 (37 s). Then 36000 leaves 1000, 999 leaves 1 ms, still shown as 1 s, and the last
    // millisecond removes the error.
    const struct {
      qint64 advance;
      std::optional<QString> shown;
    } rows[] = {
        {0, wait + "38 с"}, {399, wait + "38 с"}, {1, wait + "37 с"}, {36000, wait + "1 с"}, {999, wait + "1 с"},
        {1, std::nullopt}, {60000, std::nullopt},
    };
    for (const auto& row : rows) {
      clock.advance(row.advance);
      SCOPED_TRACE(clock.nowMs());
      EXPECT_EQ(page.model().error(), row.shown);
      EXPECT_EQ(shown(page, error), row.shown.has_value());
      if (row.shown) {
        EXPECT_EQ(error->text(), *row.shown);
      }
    }
    // Another step ends the count: nothing comes back later.
    tryOnce(page);
    EXPECT_EQ(error->text(), wait + "38 с");
    QTest::mouseClick(page.findChild<QPushButton*>("auth.link"), Qt::LeftButton);
    EXPECT_FALSE(page.model().error());
    clock.advance(5000);
    EXPECT_FALSE(page.model().error());
    EXPECT_FALSE(shown(page, error));
    // A new try that fails otherwise shows its own error, which stays.
    QTest::mouseClick(page.findChild<QPushButton*>("auth.link"), Qt::LeftButton);
    tryOnce(page);
    gw.fail = [] { throw ApiError(401, "bad_credentials", "Неверное имя или пароль"); };
    tryOnce(page);
    // Longer than the 37.4 s of the earlier wait, so a countdown still running would have cleared
    // or replaced the new error by now.
    clock.advance(60000);
    EXPECT_EQ(page.model().error(), QStringLiteral("Неверное имя или пароль"));
  }

  // The fake is shared by all pages of this test and was last set to refuse with 401, so the wait
  // has to be put back.
  gw.fail = [] {
    throw ApiError(429, "too_many", "Слишком много попыток, повторите через 38 с", Json{{"retryAfterMs", 37400}});
  };
  const QString dir = QStringLiteral(PELK_UI_SHOTS_DIR);
  QDir().mkpath(dir);
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      PelkAuthPage page(gw);
      page.resize(QSize(1200, 760) * scale);
      page.show();
      tryOnce(page);
      // 37400 less 12400 leaves 25000 ms, the 25 s expected in the picture.
      clock.advance(12400);
      QApplication::processEvents();
      EXPECT_EQ(page.findChild<QLabel*>("auth.error")->text(), wait + "25 с");
      const QString name = QStringLiteral("auth_page_wait_%1_%2.png").arg(dark ? "night" : "day").arg(int(scale * 100));
      ASSERT_TRUE(page.grab().save(dir + "/" + name)) << name.toStdString();
      // Runs past the remaining 25 s, so the count is over before this page is destroyed.
      clock.advance(30000);
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

// The subtitle is the bare host: scheme, port and closing slash go. Text without a scheme gives an
// empty subtitle, even when it looks like a host.
TEST(AuthPage, ServerSubtitle) {
  EXPECT_EQ(PelkAuthPage::serverSubtitle("https://chat.example.org/"), "chat.example.org");
  EXPECT_EQ(PelkAuthPage::serverSubtitle("chat.example.org"), "");
  EXPECT_EQ(PelkAuthPage::serverSubtitle("http://127.0.0.1:18080"), "127.0.0.1");
}

TEST_F(AuthPageTest, Screenshot) {
  const QString dir = QStringLiteral(PELK_UI_SHOTS_DIR);
  QDir().mkpath(dir);
  gw.last = "alice";
  struct Shot { const char* name; QSize size; bool dark; bool error; double scale = 1; bool registration = false; };
  for (const Shot& s : {Shot{"auth_page_wide.png", {1200, 760}, false, false},
                        Shot{"auth_page_narrow_error.png", {480, 860}, false, true},
                        Shot{"auth_page_wide_night.png", {1200, 760}, true, false},
                        Shot{"auth_page_narrow_150.png", {720, 1290}, false, false, 1.5},
                        Shot{"auth_page_narrow_night_150.png", {720, 1290}, true, false, 1.5},
                        Shot{"auth_page_register_150.png", {720, 1500}, false, false, 1.5, true},
                        Shot{"auth_page_register_night.png", {480, 1000}, true, false, 1, true}}) {
    Theme::current().apply(s.dark ? PelkTheme::dark() : PelkTheme::light(), false);
    Theme::current().setScale(s.scale);
    PelkAuthPage page(gw);
    page.resize(s.size);
    page.show();
    if (s.registration) QTest::mouseClick(page.findChild<QPushButton*>("auth.link"), Qt::LeftButton);
    // Five characters are too few for a password, so validation alone produces the error and the
    // gateway isn't called.
    if (s.error) runTask(page.model().submit("", "", "short", "", "", "alice"));
    QApplication::processEvents();
    const QImage shot = page.grab().toImage();
    ASSERT_TRUE(shot.save(dir + "/" + s.name)) << s.name;
    // The picture has the requested size only if the layout fits in it, since a larger minimum
    // would have stopped the resize.
    EXPECT_EQ(shot.size(), s.size);
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}
