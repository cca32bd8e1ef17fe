/*
 * Drives the main window with a fake session and gateway, and checks what it shows as the session
 * changes. PelkApp listens to the session's one signal and chooses both the page and the theme
 * from it; dialogs, bars and the lock layer lie above the page in the same window. Dialog results
 * come back through coroutines, so those tests start a task, act on the window and then wait for
 * the result. The last tests need no main window: they cover the profile lock that keeps a second
 * copy out, and the page offering another try.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <sys/stat.h>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "providers/client_session.h"
#include "providers/providers.h"
#include "app/other_tab.h"
#include "app/pelk_app.h"
#include "app/root_window.h"
#include "app/workspace.h"
#include "auth/auth_page.h"
#include "fake_gateway.h"
#include "pelk_v2/tab_guard.h"
#include "run_task.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

using namespace pelk;
using pelk::testing::FakeGateway;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// A session whose state the test sets by hand. The value is stored before the signal goes out, so
// a listener that reads it back sees the new one. Status and mode share the signal, which does not
// say what has changed.
class FakeSession : public ClientSession {
 public:
  AuthStatus status() const override { return _status; }
  QString themeMode() const override { return _mode; }
  void set(AuthStatus s) {
    _status = s;
    emit changed();
  }
  void setMode(const QString& m) {
    _mode = m;
    emit changed();
  }

 private:
  AuthStatus _status = AuthStatus::starting;
  QString _mode = QStringLiteral("light");
};

// Members are destroyed in reverse order: the window goes first, with the pages in it, while the
// gateway they were given still exists.
class RootTest : public ::testing::Test {
 protected:
  RootTest() {
    window.resize(1000, 700);
    window.show();
  }
  QString page() const { return window.page() ? window.page()->objectName() : QString(); }
  FakeSession session;
  FakeGateway gateway;
  RootWindow window;
};

}  // namespace

TEST_F(RootTest, PageFollowsTheSignInStatus) {
  // The pages are passed as functions, so they can be built when the status calls for them.
  PelkApp app(window, session, [this] { return new PelkAuthPage(gateway); }, [] { return new PelkWorkspace; });
  EXPECT_EQ(window.windowTitle(), "Pelk");
  EXPECT_EQ(page(), "splash");
  session.set(AuthStatus::loggedOut);
  EXPECT_EQ(page(), "authPage");
  QWidget* auth = window.page();
  // The mode is already light, so this signal brings no change. Comparing pointers shows that the
  // page was not rebuilt, which would lose what the user had typed.
  session.setMode("light");  // another notification keeps the page
  EXPECT_EQ(window.page(), auth);
  session.set(AuthStatus::loggedIn);
  EXPECT_EQ(page(), "home");
  session.set(AuthStatus::loggedOut);
  EXPECT_EQ(page(), "authPage");
}

TEST_F(RootTest, ThemeModeChoosesTheTheme) {
  PelkApp app(window, session, [this] { return new PelkAuthPage(gateway); }, [] { return new PelkWorkspace; });
  Motion::setReduced(true);
  session.setMode("dark");
  EXPECT_TRUE(Theme::current().dark());
  session.setMode("light");
  EXPECT_FALSE(Theme::current().dark());
  Motion::setReduced(false);
  const ThemeData light = PelkTheme::light(), dark = PelkTheme::dark();
  // themeFor returns a reference to one of its arguments, so the addresses tell which was chosen.
  // For "system" the flag decides.
  EXPECT_EQ(&PelkApp::themeFor("system", true, light, dark), &dark);
  EXPECT_EQ(&PelkApp::themeFor("whatever", false, light, dark), &light);
}

TEST_F(RootTest, EscapeClosesTheTopDialogOnly) {
  window.setPage(new QWidget);
  QApplication::processEvents();
  // The outer optional is set once the dialog has ended, the inner one when it gave a value.
  // Escape must end it without a value.
  std::optional<std::optional<QVariant>> result;
  // The task reads its captures from this lambda object, so the lambda is kept in a variable that
  // outlives the coroutine.
  auto task = [&]() -> QCoro::Task<void> {
    auto dialog = showPelkDialog(&window, [](PelkDialog&) { return new QLabel("Диалог"); }, true);
    result = co_await std::move(dialog);
  };
  spawn(task(), "test");
  ASSERT_EQ(window.overlays()->count(), 1);
  QTest::keyClick(&window, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 2000));
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(window.overlays()->count(), 0);
  // With nothing open, Escape passes on.
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Sent directly, so that its accepted flag can be read afterwards.
  QApplication::sendEvent(&window, &esc);
  EXPECT_FALSE(esc.isAccepted());
}

TEST_F(RootTest, DialogGivesItsValueAndLiesUnderTheLockLayer) {
  std::optional<std::optional<QVariant>> result;
  PelkDialog* shown = nullptr;
  auto task = [&]() -> QCoro::Task<void> {
    auto dialog = showPelkDialog(&window, [&](PelkDialog& d) {
      // Kept from the builder, which runs before the task first waits, so the pointer is set as
      // soon as spawn returns.
      shown = &d;
      auto* b = new QPushButton("Да");
      QObject::connect(b, &QPushButton::clicked, &d, [&d] { d.close(5); });
      return b;
    }, true);
    result = co_await std::move(dialog);
  };
  spawn(task(), "test");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->parentWidget(), window.overlays());
  EXPECT_TRUE(window.overlays()->geometry() == window.rect());
  window.lockLayer()->show();
  window.lockLayer()->raise();
  QWidget* top = window.childAt(window.rect().center());
  // childAt gives the deepest widget at the point, which may be something inside the lock layer.
  EXPECT_TRUE(top == window.lockLayer() || window.lockLayer()->isAncestorOf(top));
  window.lockLayer()->hide();
  QTest::mouseClick(shown->findChild<QPushButton*>(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 2000));
  EXPECT_EQ(result->value().toInt(), 5);
}

TEST_F(RootTest, TransientBarShowsPlainText) {
  window.setPage(new QWidget);
  showTransientBar(&window, "<i>ошибка</i>");
  auto* bar = window.overlays()->findChild<TransientBar*>();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->text(), "<i>ошибка</i>");
  // With its default format, a QLabel could take the tags for markup and show italics.
  EXPECT_EQ(bar->findChild<QLabel*>()->textFormat(), Qt::PlainText);
  // Not modal: clicks reach the page beneath.
  EXPECT_TRUE(window.overlays()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

// Before the start-up tears the engines down, every screen goes: the page, one replaced but
// not yet deleted, the overlays, the layers; the providers are forgotten.
TEST_F(RootTest, ClosingTheScreensDeletesEveryScreenAndForgetsTheProviders) {
  Providers providers;
  window.setProviders(&providers);
  // These pointers become null when their widgets are deleted, so the deletions can be observed.
  QPointer<QWidget> replaced = new QWidget;
  window.setPage(replaced);
  QPointer<QWidget> current = new QWidget;
  window.setPage(current);
  showTransientBar(&window, QStringLiteral("сейчас"));
  QPointer<TransientBar> bar = window.overlays()->findChild<TransientBar*>();
  QPointer<QWidget> call = window.callLayer(), lock = window.lockLayer();
  // The replaced page is still alive here, so its deletion is pending and closeScreens has to
  // carry it out.
  ASSERT_TRUE(replaced && current && bar);

  window.closeScreens();
  EXPECT_FALSE(replaced || current || bar || call || lock);
  EXPECT_EQ(window.page(), nullptr);
  EXPECT_EQ(window.providers(), nullptr);
  EXPECT_EQ(Providers::of(&window), nullptr);
  // The old layers are gone, but new hidden ones stand in their place, so callers still get a
  // valid pointer.
  ASSERT_TRUE(window.callLayer() && window.lockLayer());
  EXPECT_FALSE(window.callLayer()->isVisibleTo(&window) || window.lockLayer()->isVisibleTo(&window));
}

TEST(TabGuard, OneCopyPerProfile) {
  QTemporaryDir dir;
  // Held by a pointer so that destroying it releases the profile partway through the test. The
  // holder may ask again and still gets it, and the copy refused earlier succeeds on a later try.
  auto first = std::make_unique<TabGuard>(dir.path());
  TabGuard second(dir.path());
  EXPECT_TRUE(runTask(first->acquire()));
  EXPECT_TRUE(runTask(first->acquire()));
  EXPECT_FALSE(runTask(second.acquire()));
  first.reset();
  EXPECT_TRUE(runTask(second.acquire()));
  QTemporaryDir other;
  TabGuard third(other.path());
  EXPECT_TRUE(runTask(third.acquire()));
}

TEST(TabGuard, TheLockFileIsClosedToOthers) {
  // Under this mask a file asked for with 0666 would come out as 0644. Finding 0600 shows that the
  // guard narrows the mode itself.
  const mode_t before = ::umask(022);
  QTemporaryDir dir;
  TabGuard guard(dir.path());
  EXPECT_TRUE(runTask(guard.acquire()));
  ::umask(before);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("pelk.lock"))).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OtherTab, TheButtonTriesAgain) {
  int asked = 0;
  bool answer = false;
  // The answer is read at each click through the reference, and the coroutine never waits, so the
  // outcome can be checked right after the click.
  OtherTabPage page([&]() -> QCoro::Task<bool> {
    ++asked;
    co_return answer;
  });
  page.show();
  bool granted = false;
  QObject::connect(&page, &OtherTabPage::granted, [&] { granted = true; });
  EXPECT_TRUE(page.findChild<QLabel*>() != nullptr);
  auto* button = page.findChild<QPushButton*>("otherTab.open");
  ASSERT_TRUE(button);
  page.resize(700, 600);
  QDir().mkpath(PELK_UI_SHOTS_DIR);
  EXPECT_TRUE(page.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/other_tab.png")));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(granted);
  // After a refusal the button must work again, or the user could not retry. Once granted, it
  // stays disabled.
  EXPECT_TRUE(button->isEnabled());
  answer = true;
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(granted);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(page.findChild<QLabel*>("otherTab.title")->text(), QStringLiteral("Pelk уже запущен с этим профилем"));
  EXPECT_EQ(button->text(), QStringLiteral("Попробовать снова"));
}
