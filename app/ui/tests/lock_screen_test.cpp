// The lock screen over Alice's real workspace on the test server: wrong codes, the forced
// wait on the fake clock, unlocking back into the same page, and the forgotten-code way out.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "home_fixture.h"
#include "lock/lock_screen.h"
#include "media/media_service.h"
#include "media/tests/test_gif.h"
#include "settings/settings_view.h"
#include "widgets/avatar.h"
#include "settings/lock_section.h"
#include "clip_args.h"
#include "chat/chat_view.h"
#include "chat/media_views/video_attachment.h"
#include "media/voice_playback.h"
#include "server_chats.h"
#include "widgets/public_picture.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk::test {
namespace {

using testing::runTask;
using testing::waitUntil;

class LockScreenTest : public HomeFixture {
 protected:
  ScopedClock useClock{clock};

  LockGate* gate() const { return window.findChild<LockGate*>(); }
  QLabel* label(const QString& name) const { return window.findChild<QLabel*>(name); }
  QAbstractButton* button(const QString& name) const { return window.findChild<QAbstractButton*>(name); }
  void enter(const QString& code) {
    QLineEdit* edit = gate()->screen()->field()->edit();
    edit->setText(code);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !gate()->screen() || !gate()->screen()->busy(); }));
  }
  // A public GIF of Alice's: red, then blue.
  QString uploadGif(QSize size) {
    std::vector<QImage> frames;
    for (const QColor c : {QColor(255, 0, 0), QColor(0, 0, 255)}) {
      QImage frame(size, QImage::Format_RGB32);
      frame.fill(c);
      frames.push_back(frame);
    }
    return runTask(a->media->uploadPublic(pelk::testing::writeGif(frames, 10)));
  }
  void lock() {
    runTask(HomeFixture::lock->setCode(QStringLiteral("2468")));
    HomeFixture::lock->lockNow();
    ASSERT_TRUE(waitUntil([&] { return gate() && gate()->showing() && gate()->isVisible(); }));
  }
};

TEST_F(LockScreenTest, WrongCodesThenAWaitThenTheSamePageComesBack) {
  QWidget* page = window.page();
  lock();
  EXPECT_FALSE(window.pages()->isEnabled());
  EXPECT_TRUE(gate()->screen()->field()->edit()->hasFocus() || !window.isActiveWindow());
  shots(QStringLiteral("lock"), QStringLiteral("screen"));

  // Enter on an empty field does nothing.
  enter(QString());
  EXPECT_FALSE(label(QStringLiteral("lock.error"))->isVisible());
  enter(QStringLiteral("1111"));
  EXPECT_EQ(label(QStringLiteral("lock.error"))->text(), QStringLiteral("Неверный код-пароль"));
  EXPECT_TRUE(label(QStringLiteral("lock.error"))->isVisible());
  EXPECT_TRUE(gate()->screen()->field()->text().isEmpty());
  shots(QStringLiteral("lock"), QStringLiteral("wrong"));
  for (int i = 0; i < 4; ++i) enter(QStringLiteral("1111"));
  // The fifth wrong code shows only the wait line.
  EXPECT_FALSE(label(QStringLiteral("lock.error"))->isVisible());
  QLabel* wait = label(QStringLiteral("lock.wait"));
  EXPECT_TRUE(wait->isVisible());
  // Whole seconds left plus one, read again every second: 30 s left reads 31 с, 29 s 30 с.
  EXPECT_EQ(wait->text(), QStringLiteral("Слишком много попыток — подождите 31 с"));
  EXPECT_FALSE(gate()->screen()->field()->isEnabled());
  EXPECT_FALSE(button(QStringLiteral("lock.open"))->isEnabled());
  shots(QStringLiteral("lock"), QStringLiteral("wait"));
  clock.advance(1000);
  EXPECT_EQ(wait->text(), QStringLiteral("Слишком много попыток — подождите 30 с"));
  clock.advance(1000);
  EXPECT_EQ(wait->text(), QStringLiteral("Слишком много попыток — подождите 29 с"));
  clock.advance(28'000);
  EXPECT_FALSE(wait->isVisible());
  EXPECT_TRUE(gate()->screen()->field()->isEnabled());
  EXPECT_TRUE(button(QStringLiteral("lock.open"))->isEnabled());

  gate()->screen()->field()->edit()->setText(QStringLiteral("2468"));
  QTest::mouseClick(button(QStringLiteral("lock.open")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !gate()->showing(); }));
  EXPECT_FALSE(gate()->isVisible());
  EXPECT_TRUE(window.pages()->isEnabled());
  EXPECT_EQ(window.page(), page);
  EXPECT_EQ(a->prefs->lockFails(), 0);
}

// Under the lock screen the interface is neither drawn nor moves: a played avatar's picture
// and frame stop, no paint reaches the pages while the clock runs, and everything moves again
// once the lock opens.
TEST_F(LockScreenTest, NothingMovesOrIsDrawnUnderTheLock) {
  Motion::setReduced(false);
  const QString gif = uploadGif(QSize(24, 24));
  AvatarSpec spec(AvatarKind::user, 5, QStringLiteral("Движение"));
  spec.animated = gif;
  ProfileStyle neon;
  neon.frame = QStringLiteral("neon");
  spec.style = neon;
  auto* avatar = new Avatar(spec, 64, ws);
  avatar->move(400, 300);
  avatar->setPlay(true);
  avatar->show();
  avatar->raise();
  ASSERT_TRUE(waitUntil([&] { return avatar->moving() && avatar->decorationAnimating() && AvatarMovies::instance().playing(gif); }));

  // Paints of anything under the lock screen.
  struct Paints : QObject {
    QWidget* under[2];
    int count = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint)
        for (QWidget* layer : under)
          if (auto* w = qobject_cast<QWidget*>(o); w && (w == layer || layer->isAncestorOf(w))) ++count;
      return false;
    }
  } paints;
  paints.under[0] = window.pages();
  paints.under[1] = window.overlays();
  lock();
  QApplication::processEvents();
  qApp->installEventFilter(&paints);
  for (int i = 0; i < 10; ++i) {
    clock.advance(100);
    QApplication::processEvents();
  }
  qApp->removeEventFilter(&paints);
  EXPECT_EQ(paints.count, 0);
  EXPECT_FALSE(avatar->moving());
  EXPECT_FALSE(avatar->decorationAnimating());
  EXPECT_FALSE(AvatarMovies::instance().playing(gif));

  enter(QStringLiteral("2468"));
  ASSERT_TRUE(waitUntil([&] { return !gate()->showing(); }));
  EXPECT_TRUE(waitUntil([&] { return avatar->moving() && avatar->decorationAnimating(); }));
  qApp->installEventFilter(&paints);
  clock.advance(100);
  QApplication::processEvents();
  qApp->removeEventFilter(&paints);
  EXPECT_GT(paints.count, 0);
  delete avatar;
  Motion::setReduced(true);
}

// Read marks only for what someone could see: under the lock a message arriving in the open
// chat of the window in front, a return to the front, and a chat opened under it (a tapped
// notification) leave the server's read mark where it was; when the lock opens onto the open
// chat, that chat is read. With "1 minute away" the lock comes after a minute in the
// background, without a return.
TEST_F(LockScreenTest, NothingIsReadUnderTheLock) {
  const qint64 chat = openChatWithBob();
  runTask(b->chats->openThread(chat));
  auto serverMark = [&] { return server.area<testserver::Chats>().chats.at(chat).lastRead[a->id()]; };
  auto unread = [&] { return a->chats->byId(chat)->unread; };
  auto newest = [&] { return b->chats->thread(chat).messages.back()->id; };
  // Alice's read mark on the server reaches the newest message.
  auto readUpToNewest = [&] {
    const qint64 last = newest();
    return waitUntil([&] { return serverMark() == last && unread() == 0; });
  };
  ws->controller().open(ChatPage{chat}, true);
  ASSERT_TRUE(waitUntil([&] { return a->chats->visibleChatId() == chat; }));

  lock();
  EXPECT_FALSE(a->chats->visibleChatId().has_value());
  runTask(b->chats->sendText(chat, QStringLiteral("пока заперто")));
  ASSERT_TRUE(waitUntil([&] { return unread() == 1; }));
  EXPECT_LT(serverMark(), newest());
  ws->setApplicationState(Qt::ApplicationInactive);
  ws->setApplicationState(Qt::ApplicationActive);
  EXPECT_FALSE(a->chats->visibleChatId().has_value());
  QApplication::processEvents();
  EXPECT_EQ(unread(), 1) << "a return under the lock read the chat";
  enter(QStringLiteral("2468"));
  ASSERT_TRUE(waitUntil([&] { return !gate()->showing(); }));
  EXPECT_EQ(a->chats->visibleChatId(), chat);
  EXPECT_TRUE(readUpToNewest());
  // Bob sees it read only now.
  EXPECT_TRUE(waitUntil([&] { return b->chats->byId(chat)->peerLastReadId == newest(); }));

  // A chat opened under the lock (a tapped notification) is read once the lock opens.
  ws->controller().home();
  runTask(b->chats->sendText(chat, QStringLiteral("откроют под замком")));
  ASSERT_TRUE(waitUntil([&] { return unread() == 1; }));
  HomeFixture::lock->lockNow();
  ASSERT_TRUE(waitUntil([&] { return gate()->showing(); }));
  ws->controller().open(ChatPage{chat}, true);
  ASSERT_TRUE(page<ChatView>());
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).loaded; }));
  QApplication::processEvents();
  EXPECT_EQ(unread(), 1) << "a chat opened under the lock was read";
  enter(QStringLiteral("2468"));
  ASSERT_TRUE(waitUntil([&] { return !gate()->showing(); }));
  EXPECT_TRUE(readUpToNewest());

  // A minute in the background locks without a return; the return then reads nothing. (The
  // minute on the test's clock also ends the realtime channels: what follows is over HTTP.)
  runTask(HomeFixture::lock->setAutoLock(60));
  ws->setApplicationState(Qt::ApplicationInactive);
  runTask(b->chats->sendText(chat, QStringLiteral("пока в фоне")));
  ASSERT_TRUE(waitUntil([&] { return unread() == 1; }));
  clock.advance(59'000);
  QApplication::processEvents();
  EXPECT_FALSE(gate()->showing());
  clock.advance(1'000);
  ASSERT_TRUE(waitUntil([&] { return gate()->showing(); }));
  ws->setApplicationState(Qt::ApplicationActive);
  EXPECT_FALSE(a->chats->visibleChatId().has_value());
  QApplication::processEvents();
  EXPECT_EQ(unread(), 1) << "the return read what the lock hides";
  EXPECT_LT(serverMark(), newest());
  enter(QStringLiteral("2468"));
  ASSERT_TRUE(waitUntil([&] { return !gate()->showing(); }));
  EXPECT_TRUE(readUpToNewest());
}

// GIF and video covers (the picture of profile headers, mini cards and group banners) and the
// videos of messages stand still under the lock and move again once it opens.
TEST_F(LockScreenTest, CoversAndVideosPauseUnderTheLock) {
  Motion::setReduced(false);
  const QByteArray clip = pelk::testing::makeClip(pelk::testing::twoColours(160, 90), 2.0);
  ASSERT_FALSE(clip.isEmpty());
  const QString gif = uploadGif(QSize(48, 24));
  const QString video = runTask(a->media->uploadPublic(clip));
  std::vector<PublicPicture*> covers;
  for (const QString& id : {gif, video}) {
    auto* cover = new PublicPicture(id, PictureFit::cover, true, nullptr, ws);
    cover->setGeometry(400, 100 + 140 * int(covers.size()), 320, 128);
    cover->show();
    cover->raise();
    covers.push_back(cover);
  }
  ASSERT_TRUE(waitUntil([&] { return covers[0]->moving() && covers[1]->moving(); }, 30000));

  // A video message of Bob's plays in the open chat.
  const qint64 chat = openChatWithBob();
  b->withMedia();
  runTask(b->chats->sendMedia(chat, clipArgs(clip, "video", 160, 90, 2.0)));
  ws->controller().open(ChatPage{chat}, true);
  VideoAttachment* tile = nullptr;
  auto tilePlays = [&] { return tile && tile->player() && tile->player()->playing(); };
  ASSERT_TRUE(waitUntil([&] {
    for (auto* t : window.findChildren<VideoAttachment*>())
      if (t->isVisible()) tile = t;
    // The autoplay delay runs on the test's clock; once it is over the clock stands, so that the
    // video's download (timed on the same clock) is not timed out by a busy machine.
    if (!tile || !tile->onScreen()) clock.advance(50);
    return tilePlays();
  }, 30000)) << "tile " << (tile != nullptr) << " starting " << (tile && tile->starting()) << " player "
             << (tile && tile->player()) << " allowed " << (tile && tile->allowed()) << " on screen "
             << (tile && tile->onScreen()) << " messages " << a->chats->thread(chat).messages.size();

  lock();
  EXPECT_TRUE(waitUntil([&] { return !covers[0]->moving() && !covers[1]->moving() && !tilePlays(); }, 20000))
      << "gif " << covers[0]->moving() << ", video cover " << covers[1]->moving() << ", message " << tilePlays();
  enter(QStringLiteral("2468"));
  ASSERT_TRUE(waitUntil([&] { return !gate()->showing(); }));
  EXPECT_TRUE(waitUntil([&] { return covers[0]->moving() && covers[1]->moving() && tilePlays(); }, 20000));
  for (PublicPicture* cover : covers) delete cover;
  Motion::setReduced(true);
}

TEST_F(LockScreenTest, NobodySignedInShowsNoLockScreen) {
  lock();
  session.attach(nullptr);
  ASSERT_TRUE(waitUntil([&] { return !gate()->showing(); }));
  EXPECT_TRUE(HomeFixture::lock->locked());
  session.attach(a->client.get());
  ASSERT_TRUE(waitUntil([&] { return gate()->showing(); }));
}

TEST_F(LockScreenTest, AForgottenCodeSignsOutAndSwitchesTheLockOff) {
  lock();
  QTest::mouseClick(button(QStringLiteral("lock.forgot")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] {
    auto* yes = button(QStringLiteral("dialog.yes"));
    return yes && yes->isVisible();
  }));
  // The question stands over the lock screen, in its own layer.
  EXPECT_TRUE(gate()->isAncestorOf(button(QStringLiteral("dialog.yes"))));
  shots(QStringLiteral("lock"), QStringLiteral("forgot"));
  QTest::mouseClick(button(QStringLiteral("dialog.no")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !button(QStringLiteral("dialog.no")); }));
  EXPECT_TRUE(HomeFixture::lock->locked());

  QTest::mouseClick(button(QStringLiteral("lock.forgot")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return button(QStringLiteral("dialog.yes")) != nullptr; }));
  QTest::mouseClick(button(QStringLiteral("dialog.yes")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return session.status() == AuthStatus::loggedOut; }, 20000));
  EXPECT_FALSE(HomeFixture::lock->enabled());
  EXPECT_FALSE(HomeFixture::lock->locked());
  EXPECT_FALSE(gate()->showing());
}

TEST(LockSectionText, AutoLockLabels) {
  const std::pair<qint64, const char*> rows[] = {{60, "Через 1 минуту вне Pelk"}, {300, "Через 5 минут вне Pelk"},
                                                 {3600, "Через 1 час вне Pelk"}, {18000, "Через 5 часов вне Pelk"},
                                                 {120, "Через 2 мин вне Pelk"}, {90, "Через 2 мин вне Pelk"},
                                                 {150, "Через 3 мин вне Pelk"}};
  for (const auto& [seconds, text] : rows) EXPECT_EQ(LockSection::afterText(seconds), QString::fromUtf8(text)) << seconds;
}

class LockSectionTest : public LockScreenTest {
 protected:
  void openSecurity() {
    ws->controller().open(SettingsPage{SettingsSection::security}, true);
    ASSERT_TRUE(waitUntil([&] { return window.findChild<LockSection*>() != nullptr; }));
  }
  QStringList rows() const {
    QStringList out;
    for (auto* b : window.findChild<LockSection*>()->findChildren<QAbstractButton*>())
      if (!b->objectName().isEmpty()) out << b->objectName();
    return out;
  }
  void clickWhenShown(const QString& name) {
    QAbstractButton* b = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (b = button(name)) && b->isVisible(); })) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  void typeIn(const QString& name, const QString& text) {
    QLineEdit* edit = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (edit = window.findChild<QLineEdit*>(name)) && edit->isVisible(); }));
    edit->setText(text);
  }
};

// The night look reaches the controls the style draws: the media page's drop-down and the
// code-password field turn dark with it and light again with the day.
TEST_F(LockSectionTest, ControlsFollowTheNightLook) {
  const auto lightness = [](QWidget* w) {
    const QImage image = w->grab().toImage();
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) sum += image.pixelColor(x, y).lightness();
    return sum / std::max<qint64>(1, qint64(image.width()) * image.height());
  };
  const struct {
    const char* name;
    std::function<QWidget*()> open;
  } cases[] = {
      {"media drop-down",
       [&]() -> QWidget* {
         ws->controller().open(SettingsPage{SettingsSection::media}, true);
         QComboBox* box = nullptr;
         waitUntil([&] {
           for (QComboBox* b : window.findChildren<QComboBox*>())
             if (b->isVisible()) box = b;
           return box != nullptr;
         });
         return box;
       }},
      {"code-password field",
       [&]() -> QWidget* {
         openSecurity();
         clickWhenShown(QStringLiteral("lock.on"));
         QLineEdit* edit = nullptr;
         waitUntil([&] { return (edit = window.findChild<QLineEdit*>(QStringLiteral("lock.newCode"))) && edit->isVisible(); });
         return edit;
       }},
  };
  for (const auto& c : cases) {
    QWidget* control = c.open();
    ASSERT_TRUE(control) << c.name;
    for (const bool dark : {true, false}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      QApplication::processEvents();
      if (dark) {
        EXPECT_LT(lightness(control), 100) << c.name;
      } else {
        EXPECT_GT(lightness(control), 160) << c.name;
      }
    }
    shots(QStringLiteral("lock"), QStringLiteral("controls_") + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
  }
}

TEST_F(LockSectionTest, SwitchOnChangeAndSwitchOff) {
  openSecurity();
  EXPECT_EQ(rows(), QStringList{QStringLiteral("lock.on")});
  shots(QStringLiteral("lock"), QStringLiteral("settings_off"));
  // Each look builds the rows again; the old ones leave at once, not on a later turn.
  EXPECT_EQ(rows(), QStringList{QStringLiteral("lock.on")});
  EXPECT_EQ(window.findChild<LockSection*>()->findChildren<QLabel*>(QStringLiteral("lock.note")).size(), 1);

  // Switching on asks for no current code; a short code and unequal codes are refused.
  clickWhenShown(QStringLiteral("lock.on"));
  typeIn(QStringLiteral("lock.newCode"), QStringLiteral("123"));
  typeIn(QStringLiteral("lock.repeatCode"), QStringLiteral("123"));
  clickWhenShown(QStringLiteral("dialog.yes"));
  EXPECT_EQ(label(QStringLiteral("lock.newError"))->text(), QStringLiteral("Не короче 4 знаков"));
  typeIn(QStringLiteral("lock.newCode"), QStringLiteral("1234"));
  typeIn(QStringLiteral("lock.repeatCode"), QStringLiteral("1235"));
  clickWhenShown(QStringLiteral("dialog.yes"));
  EXPECT_EQ(label(QStringLiteral("lock.newError"))->text(), QStringLiteral("Код-пароли не совпадают"));
  EXPECT_FALSE(HomeFixture::lock->enabled());
  typeIn(QStringLiteral("lock.repeatCode"), QStringLiteral("1234"));
  clickWhenShown(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return HomeFixture::lock->enabled(); }));
  EXPECT_FALSE(HomeFixture::lock->locked());
  ASSERT_TRUE(waitUntil([&] { return rows() == QStringList{QStringLiteral("lock.change"), QStringLiteral("lock.after"),
                                                            QStringLiteral("lock.now"), QStringLiteral("lock.off")}; }))
      << rows().join(',').toStdString();
  shots(QStringLiteral("lock"), QStringLiteral("settings_on"));

  // The delay: a stored 120 s selects no choice; picking one stores it.
  runTask(HomeFixture::lock->setAutoLock(120));
  clickWhenShown(QStringLiteral("lock.after"));
  ASSERT_TRUE(waitUntil([&] { return button(QStringLiteral("lock.after:3600")) != nullptr; }));
  for (qint64 s : {60, 300, 3600, 18000}) EXPECT_FALSE(button(QStringLiteral("lock.after:%1").arg(s))->isChecked());
  clickWhenShown(QStringLiteral("lock.after:3600"));
  ASSERT_TRUE(waitUntil([&] { return HomeFixture::lock->autoLockSeconds() == 3600; }));

  // Turning off needs the current code: a wrong one keeps the dialog, cancelling changes nothing.
  clickWhenShown(QStringLiteral("lock.off"));
  typeIn(QStringLiteral("lock.oldCode"), QStringLiteral("9999"));
  clickWhenShown(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return label(QStringLiteral("lock.oldError"))->isVisible(); }));
  EXPECT_EQ(label(QStringLiteral("lock.oldError"))->text(), QStringLiteral("Неверный код-пароль"));
  EXPECT_EQ(a->prefs->lockFails(), 0);
  clickWhenShown(QStringLiteral("dialog.no"));
  ASSERT_TRUE(waitUntil([&] { return !button(QStringLiteral("dialog.no")); }));
  EXPECT_TRUE(HomeFixture::lock->enabled());
  clickWhenShown(QStringLiteral("lock.off"));
  typeIn(QStringLiteral("lock.oldCode"), QStringLiteral("1234"));
  clickWhenShown(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return !HomeFixture::lock->enabled(); }));
  EXPECT_EQ(HomeFixture::lock->autoLockSeconds(), 3600);
  ASSERT_TRUE(waitUntil([&] { return rows() == QStringList{QStringLiteral("lock.on")}; }));

  // "Заблокировать сейчас" brings the lock screen over the settings.
  runTask(HomeFixture::lock->setCode(QStringLiteral("2468")));
  clickWhenShown(QStringLiteral("lock.now"));
  ASSERT_TRUE(waitUntil([&] { return gate()->showing(); }));
}

// A desktop whose agent serves the session: the settings offer the system unlock once a code
// is set, switching it on asks the user, and the lock screen asks by itself and offers it again.
class SystemUnlockTest : public LockSectionTest {
 protected:
  void SetUp() override {
    systemUnlock->name = QStringLiteral("системному паролю");
    LockSectionTest::SetUp();
  }
};

TEST_F(SystemUnlockTest, SwitchedOnInSettingsItOpensTheLockScreen) {
  openSecurity();
  EXPECT_EQ(rows(), QStringList{QStringLiteral("lock.on")});
  runTask(HomeFixture::lock->setCode(QStringLiteral("2468")));
  ASSERT_TRUE(waitUntil([&] { return rows().contains(QStringLiteral("lock.bio")); })) << rows().join(',').toStdString();
  EXPECT_EQ(rows(), (QStringList{QStringLiteral("lock.change"), QStringLiteral("lock.after"), QStringLiteral("lock.bio"),
                                 QStringLiteral("lock.now"), QStringLiteral("lock.off")}));
  auto* row = window.findChild<LockSection*>()->findChild<QAbstractButton*>(QStringLiteral("lock.bio"));
  EXPECT_EQ(row->text(), QStringLiteral("Открывать по системному паролю"));
  EXPECT_FALSE(row->isChecked());

  // The user refuses the prompt: a bar says so and the switch stays off.
  systemUnlock->answer = false;
  clickWhenShown(QStringLiteral("lock.bio"));
  ASSERT_TRUE(waitUntil([&] { return !bars().isEmpty(); }));
  EXPECT_EQ(bars(), QStringList{QStringLiteral("Не получилось включить вход по системному паролю")});
  EXPECT_EQ(systemUnlock->reasons, QStringList{QStringLiteral("Входить в Pelk по системному паролю")});
  EXPECT_FALSE(HomeFixture::lock->bioEnabled());
  clearBars();
  systemUnlock->answer = true;
  clickWhenShown(QStringLiteral("lock.bio"));
  ASSERT_TRUE(waitUntil([&] { return HomeFixture::lock->bioEnabled(); }));
  ASSERT_TRUE(waitUntil([&] {
    auto* r = window.findChild<LockSection*>()->findChild<QAbstractButton*>(QStringLiteral("lock.bio"));
    return r && r->isChecked();
  }));
  shots(QStringLiteral("lock"), QStringLiteral("settings_system"));

  // Locked, the screen asks by itself; refused, it offers the way again beside the code.
  systemUnlock->reasons.clear();
  systemUnlock->answer = false;
  HomeFixture::lock->lockNow();
  ASSERT_TRUE(waitUntil([&] { return gate()->showing() && systemUnlock->reasons.size() == 1; }));
  EXPECT_EQ(systemUnlock->reasons, QStringList{QStringLiteral("Разблокировать Pelk")});
  // The settings row underneath carries the same name: the button is the lock screen's own.
  QAbstractButton* again = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    return (again = gate()->findChild<QAbstractButton*>(QStringLiteral("lock.bio"))) && again->isVisible();
  }));
  EXPECT_EQ(again->text(), QStringLiteral("Открыть по системному паролю"));
  EXPECT_TRUE(HomeFixture::lock->locked());
  shots(QStringLiteral("lock"), QStringLiteral("screen_system"));
  systemUnlock->answer = true;
  QTest::mouseClick(again, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !HomeFixture::lock->locked() && !gate()->showing(); }));
  EXPECT_EQ(systemUnlock->reasons.size(), 2);
}

}  // namespace
}  // namespace pelk::test
